/*
 * Packs a message and its out-of-line regions into one datagram, and unpacks it on the other side.
 * Build lays out a header, a table with one entry per descriptor, the message, then the bytes of
 * pooled regions that fit the inline budget; other regions travel as sealed memfds in the control
 * data. PVWireReceive fetches bytes and descriptors, Parse takes them over and checks the whole
 * datagram, and Deliver, which relies on that check, maps the regions and fills the caller's
 * buffer. Regions are paired with memfds and inline bytes purely by order, so both sides must
 * change together.
 */
#include "platform/ipc/wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/base/bounded_reader.h"
#include "platform/base/byte_order.h"
#include "platform/base/eintr.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"

namespace {

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

uint32_t DescriptorOffset(uint32_t index) {
  return kPVMsgFirstDescriptorOffset + index * kPVMsgDescriptorSize;
}

// The descriptor count of a message, or -1 when its complex bit and count do not fit in it.
// Shared by the sending and the receiving side, so both read a message alike.
inline int DescriptorCount(const pvbase::TBoundedReader& message) {
  uint32_t bits = 0;
  if (!message.ReadAt(0, bits)) return -1;
  if ((bits & kPVMsgBitsComplex) == 0) return 0;
  uint32_t count = 0;
  if (message.Size() < kPVMsgFirstDescriptorOffset ||
      !message.ReadAt(kPVMsgDescriptorCountOffset, count)) {
    return -1;
  }
  // The count is bounded before it is multiplied, so that a huge one cannot wrap the 32-bit offset
  // and seem to fit.
  if (count > kPVMsgMaxDescriptors || DescriptorOffset(count) > message.Size()) return -1;
  return static_cast<int>(count);
}

// The next entry of a region table.
bool ReadRegionEntry(pvbase::TBoundedReader& table, TPVWireRegion* entry) {
  return table.ReadHostStruct(*entry);
}

// Where a descriptor's type byte lies in a message.
constexpr uint32_t kDescriptorTypeOffset = 11;
static_assert(offsetof(TPVOutOfLineDescriptor, type) == kDescriptorTypeOffset);

bool MessageSizeIsValid(uint32_t size) {
  return size >= sizeof(TPVMessageHeader) && size <= kPVIPCMaxMessageSize && size % 4 == 0;
}

}  // namespace

// ---- Sending ----

TPVWireOutgoing::~TPVWireOutgoing() { Finish(); }

void TPVWireOutgoing::ReleaseDeallocated() {
  for (size_t i = 0; i < fReleaseCount; ++i) PVVMDeallocate(fRelease[i].address, fRelease[i].size);
  fReleaseCount = 0;
}

uint64_t TPVWireOutgoing::MemfdBytes() const {
  uint64_t bytes = 0;
  for (uint8_t i = 0; i < fHeader.regionCount && i < kPVMsgMaxDescriptors; ++i) {
    if (fRegions[i].how == static_cast<uint8_t>(EPVWireRegion::kMemfd)) bytes += fRegions[i].size;
  }
  return bytes;
}

// Comes after the send, not before: fIov may still point into the regions released here, and
// fControl holds the numbers of the descriptors closed here. Repeating it does nothing, since both
// counts drop to zero.
void TPVWireOutgoing::Finish() {
  ReleaseDeallocated();
  for (size_t i = 0; i < fFdCount; ++i) fFds[i].Reset();
  fFdCount = 0;
}

int32_t TPVWireOutgoing::Build(EPVWireKind kind, uint64_t sequence, void* message,
                               uint32_t sendSize) {
  return Build(kind, sequence, message, sendSize, nullptr, 0);
}

int32_t TPVWireOutgoing::Build(EPVWireKind kind, uint64_t sequence, void* message,
                               uint32_t sendSize, uint8_t* gather, size_t gatherCapacity) {
  // An object builds one message. Bad arguments are refused before fBuilt is set and release
  // nothing; a later failure uses the object up.
  if (fBuilt || !message || !MessageSizeIsValid(sendSize)) return kPVIPCSendInvalidData;
  fBuilt = true;
  auto* bytes = static_cast<uint8_t*>(message);
  pvbase::StoreHost<uint32_t>(bytes + 4, sendSize);
  const int count = DescriptorCount(pvbase::TBoundedReader(bytes, sendSize));
  if (count < 0) return kPVIPCSendInvalidData;

  // First every region is found, so that a message with one unusable region sends nothing and
  // still gives up every region it was handed.
  EPVVMRegionKind kinds[kPVMsgMaxDescriptors] = {};
  bool unknown = false;
  for (int i = 0; i < count; ++i) {
    const TPVOutOfLineDescriptor d =
        PVIPCLoadDescriptor(bytes + DescriptorOffset(static_cast<uint32_t>(i)));
    fRegions[i] = TPVWireRegion{};
    if (d.type != kPVMsgOutOfLineDescriptor || d.address == 0 || d.size == 0) continue;
    if (!PVVMRegionFind(d.address, d.size, &kinds[i])) {
      unknown = true;
      continue;
    }
    fRegions[i].how = static_cast<uint8_t>(EPVWireRegion::kInline);  // placeholder: "a region"
    // Only noted here, since the bytes are still needed for the copy or the send; Finish or a
    // failure below releases what is still listed.
    if (d.deallocate) fRelease[fReleaseCount++] = TRelease{d.address, d.size};
  }
  if (unknown) {
    ReleaseDeallocated();
    return kPVIPCSendInvalidData;
  }

  size_t iovCount = 0;
  // The iovec holds addresses, so fHeader and fRegions can be filled in further down, as long as
  // that happens before the bytes are gathered or sent.
  fIov[iovCount++] = iovec{&fHeader, sizeof fHeader};
  if (count > 0)
    fIov[iovCount++] = iovec{fRegions, sizeof(TPVWireRegion) * static_cast<size_t>(count)};
  fIov[iovCount++] = iovec{bytes, sendSize};
  uint32_t inlineBytes = 0;
  for (int i = 0; i < count; ++i) {
    if (fRegions[i].how == static_cast<uint8_t>(EPVWireRegion::kNone)) continue;
    const TPVOutOfLineDescriptor d =
        PVIPCLoadDescriptor(bytes + DescriptorOffset(static_cast<uint32_t>(i)));
    // inlineBytes never passes the limit, so the subtraction cannot wrap. Room goes in descriptor
    // order: if the limit were 100, pooled regions of 60, 50 and 30 bytes would go inline, to a
    // memfd, and inline, for a total of 90.
    if (kinds[i] == EPVVMRegionKind::kPooled && d.size <= kPVWireMaxInlineBytes - inlineBytes) {
      fRegions[i] = TPVWireRegion{d.size, static_cast<uint8_t>(EPVWireRegion::kInline), {}};
      fIov[iovCount++] = iovec{reinterpret_cast<void*>(d.address), d.size};
      inlineBytes += d.size;
      continue;
    }
    // Parse wants a memfd entry to be a whole number of pages and equal to the file's size, so the
    // rounded size goes on the wire: 8192 for 5000 bytes with 4096-byte pages.
    const uint64_t rounded = PVVMRoundToPage(d.size);
    pvbase::TUniqueFd fd;
    if (kinds[i] == EPVVMRegionKind::kShared && d.deallocate) {
      // The memfd itself moves: no byte is copied. It is no longer the sender's to release.
      for (size_t r = 0; r < fReleaseCount; ++r) {
        if (fRelease[r].address == d.address) fRelease[r] = fRelease[--fReleaseCount];
      }
      fd = PVVMRegionTakeSealedFd(d.address, d.size);
    } else {
      fd = PVVMCreateSealedCopy(reinterpret_cast<const void*>(d.address), d.size);
    }
    // A shared region whose memfd was taken has left fRelease, so that memfd is let go by closing
    // fFds, not by ReleaseDeallocated.
    if (!fd) {
      ReleaseDeallocated();
      for (size_t f = 0; f < fFdCount; ++f) fFds[f].Reset();
      fFdCount = 0;
      return kPVIPCSendNoBuffer;
    }
    fRegions[i] = TPVWireRegion{
        static_cast<uint32_t>(rounded), static_cast<uint8_t>(EPVWireRegion::kMemfd), {}};
    // Appended in descriptor order; the wire carries no index, and Parse gives the n-th memfd
    // entry the n-th descriptor.
    fFds[fFdCount++] = std::move(fd);
  }

  fHeader = TPVWireHeader{kPVWireMagic,
                          static_cast<uint8_t>(kind),
                          static_cast<uint8_t>(count),
                          0,
                          sequence,
                          sendSize,
                          0};
  size_t total = 0;
  for (size_t i = 0; i < iovCount; ++i) total += fIov[i].iov_len;
  fGatheredSize = 0;
  fGatheredAt = gather && total <= gatherCapacity ? gather
                : total <= kPVWireGatherLimit     ? fGathered
                                                  : nullptr;
  // Descriptors need control data, so a message with any is not gathered. fGatheredAt can then be
  // set while fGatheredSize stays 0: the size tells whether there is a flat copy.
  if (fFdCount == 0 && fGatheredAt) {
    for (size_t i = 0; i < iovCount; ++i) {
      std::memcpy(fGatheredAt + fGatheredSize, fIov[i].iov_base, fIov[i].iov_len);
      fGatheredSize += fIov[i].iov_len;
    }
  }
  fMessage = msghdr{};
  fMessage.msg_iov = fIov;
  fMessage.msg_iovlen = iovCount;
  if (fFdCount > 0) {
    fMessage.msg_control = fControl;
    fMessage.msg_controllen = CMSG_SPACE(sizeof(int) * fFdCount);
    std::memset(fControl, 0, fMessage.msg_controllen);  // no padding byte left unwritten
    if (cmsghdr* c = CMSG_FIRSTHDR(&fMessage)) {  // never null: the control buffer has room
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fFdCount);
      auto* out = reinterpret_cast<int*>(CMSG_DATA(c));
      for (size_t f = 0; f < fFdCount; ++f) out[f] = fFds[f].Get();
    }
  }
  return kPVIPCSuccess;
}

// ---- Receiving ----

int32_t TPVWireIncoming::Parse(const uint8_t* bytes, size_t length, int flags,
                               pvbase::TUniqueFd* fds, size_t fdCount) {
  // Descriptors change hands before any check, so every refusal can close them. Those past
  // kPVWireMaxFds are closed at once, and the count then fails the first test.
  fFdCount = 0;
  for (size_t i = 0; i < fdCount && i < kPVWireMaxFds; ++i) fFds[fFdCount++] = std::move(fds[i]);
  for (size_t i = kPVWireMaxFds; i < fdCount; ++i) fds[i].Reset();
  auto refuse = [this] {
    for (size_t i = 0; i < fFdCount; ++i) fFds[i].Reset();
    fFdCount = 0;
    return kPVIPCReceiveInvalidData;
  };
  if ((flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || fdCount > kPVWireMaxFds) return refuse();
  pvbase::TBoundedReader datagram(bytes, length);
  if (!PVWireReadHeader(datagram, &fHeader)) return refuse();
  if (fHeader.magic != kPVWireMagic || fHeader.kind < 1 || fHeader.kind > 3 ||
      fHeader.regionCount > kPVMsgMaxDescriptors) {
    return refuse();
  }
  if (!MessageSizeIsValid(fHeader.messageSize) ||
      !datagram.ReadRun(fHeader.regionCount, sizeof(TPVWireRegion), fRegionTable) ||
      !datagram.ReadBytes(fHeader.messageSize, fMessageBytes)) {
    return refuse();
  }
  fInline = datagram.Rest();
  const pvbase::TBoundedReader message(fMessageBytes);
  const int count = DescriptorCount(message);
  if (count < 0 || static_cast<uint32_t>(count) != fHeader.regionCount) return refuse();
  if (Kind() == EPVWireKind::kNoReply && count != 0) return refuse();

  pvbase::TBoundedReader entries(fRegionTable);
  // Summed in 64 bits: two entries of 3,000,000,000 bytes make 6,000,000,000, where 32 bits would
  // wrap to 1,705,032,704 and might match a shorter tail.
  uint64_t inlineBytes = 0;
  size_t memfds = 0;
  for (int i = 0; i < count; ++i) {
    TPVWireRegion r{};
    uint8_t type = 0;
    if (!ReadRegionEntry(entries, &r) ||
        !message.ReadAt(DescriptorOffset(static_cast<uint32_t>(i)) + kDescriptorTypeOffset, type)) {
      return refuse();
    }
    switch (static_cast<EPVWireRegion>(r.how)) {
      case EPVWireRegion::kNone:
        if (r.size != 0) return refuse();
        break;
      case EPVWireRegion::kInline:
        if (type != kPVMsgOutOfLineDescriptor) return refuse();
        inlineBytes += r.size;
        break;
      case EPVWireRegion::kMemfd: {
        if (type != kPVMsgOutOfLineDescriptor || r.size == 0 || r.size % PVVMPageSize() != 0 ||
            memfds >= fFdCount) {
          return refuse();
        }
        // A memfd that its sender could still shrink would raise SIGBUS in whoever reads the
        // mapping; one that could be written would change under the reader.
        const int fd = fFds[memfds++].Get();
        struct stat info;
        // Seals are read before the size: once shrinking and growing are sealed, the size fstat
        // reports can no longer change. A descriptor that supports no seals gives a negative
        // result and is refused.
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals || fstat(fd, &info) != 0 ||
            !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != r.size) {
          return refuse();
        }
        break;
      }
      default:
        return refuse();
    }
  }
  if (memfds != fFdCount || inlineBytes != fInline.size()) return refuse();
  return kPVIPCSuccess;
}

int32_t TPVWireIncoming::Deliver(void* buffer, uint32_t receiveSize) {
  const uint32_t size = fHeader.messageSize;
  // Comparing with the remainder avoids an overflow of size plus trailer, and the first test keeps
  // the subtraction from wrapping. Nothing has been consumed yet, so the parsed message stays
  // whole for a call with a larger buffer.
  if (receiveSize < kPVIPCTrailerSize || size > receiveSize - kPVIPCTrailerSize)
    return kPVIPCReceiveTooLarge;
  const uint32_t count = fHeader.regionCount;
  uint64_t addresses[kPVMsgMaxDescriptors] = {};
  uint64_t sizes[kPVMsgMaxDescriptors] = {};
  pvbase::TBoundedReader entries(fRegionTable);
  pvbase::TBoundedReader inlineBytes(fInline);
  size_t memfd = 0;
  for (uint32_t i = 0; i < count; ++i) {
    TPVWireRegion r{};
    // Parse has checked the table and the inline bytes: a read that fails here fails the receipt.
    bool mapped = ReadRegionEntry(entries, &r);
    if (mapped && r.how == static_cast<uint8_t>(EPVWireRegion::kInline) && r.size > 0) {
      std::span<const uint8_t> bytes;
      mapped = inlineBytes.ReadBytes(r.size, bytes) &&
               PVVMAllocateCopy(&addresses[i], bytes.data(), r.size) == kPVVMSuccess;
      if (mapped) sizes[i] = PVVMRoundToPage(r.size);
    } else if (mapped && r.how == static_cast<uint8_t>(EPVWireRegion::kMemfd)) {
      mapped = PVVMRegionAdoptFd(fFds[memfd].Get(), r.size, &addresses[i]) == kPVVMSuccess;
      fFds[memfd++].Reset();
      if (mapped) sizes[i] = r.size;
    }
    if (!mapped) {
      // Undoes the entries before i, so a failed receipt keeps none of their regions; the caller's
      // buffer is still untouched.
      for (uint32_t k = 0; k < i; ++k) PVVMDeallocate(addresses[k], sizes[k]);
      return kPVIPCReceiveFailed;
    }
  }

  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, fMessageBytes.data(), size);
  auto* header = static_cast<TPVMessageHeader*>(buffer);
  header->bits &= kPVMsgBitsComplex;
  header->size = size;
  header->remotePort = kPVPortNull;
  header->localPort = kPVPortNull;
  // The sender's addresses mean nothing in this process and are overwritten with the new ones; an
  // entry that carried no bytes gets null and size 0. Parse has checked that these offsets lie
  // within the message.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* at = out + DescriptorOffset(i);
    pvbase::StoreHost<uint64_t>(at, addresses[i]);
    pvbase::StoreHost<uint32_t>(at + 12, static_cast<uint32_t>(sizes[i]));
  }
  const TPVMessageTrailer trailer{0, kPVIPCTrailerSize};
  std::memcpy(out + size, &trailer, sizeof trailer);
  return kPVIPCSuccess;
}

// buffer must hold kPVWireMaxDatagram bytes and fds kPVWireMaxFds entries. On failure *flags is
// left alone and *fdCount is 0. MSG_CMSG_CLOEXEC marks descriptors on arrival, so a fork and exec
// in another thread cannot pass them on in between.
ssize_t PVWireReceive(int fd, uint8_t* buffer, int recvFlags, int* flags, pvbase::TUniqueFd* fds,
                      size_t* fdCount) {
  iovec iov{buffer, kPVWireMaxDatagram};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPVWireMaxFds)];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  *fdCount = 0;
  const ssize_t got =
      pvbase::RetryOnEINTR([&] { return recvmsg(fd, &m, recvFlags | MSG_CMSG_CLOEXEC); });
  if (got < 0) return got;
  *flags = m.msg_flags;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // For three descriptors on 64-bit Linux cmsg_len is 28 and the header takes 16, so n is 12 / 4
    // = 3.
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* in = reinterpret_cast<const int*>(CMSG_DATA(c));
    for (size_t i = 0; i < n; ++i) {
      int received;
      std::memcpy(&received, in + i, sizeof received);
      // The padding in CMSG_SPACE can leave room for one descriptor more than the maximum. It is
      // closed rather than leaked, and the flag makes Parse refuse the datagram.
      if (*fdCount < kPVWireMaxFds) {
        fds[(*fdCount)++].Reset(received);
      } else {
        ::close(received);
        *flags |= MSG_CTRUNC;
      }
    }
  }
  return got;
}
