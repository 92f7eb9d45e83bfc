// How a message travels on a connection: one SOCK_SEQPACKET datagram per message, and the
// receiving side of it, which plays the kernel's part: everything a receiver learns about
// sizes, regions and ports is the transport's, not the peer's.
//
// A datagram is a frame header, a region entry per descriptor of the message, the message
// bytes, then the bytes of each inline region in order. Regions that travel as memfds come as
// SCM_RIGHTS descriptors, in order. All integers are in host order.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/base/bounded_reader.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/ipc.h"
#include "platform/vm/vm.h"

enum class EPVWireKind : uint8_t {
  kRequest = 1,   // client to server; sequence 0 when no answer is wanted
  kReply = 2,     // server to client, answering the request of the same sequence
  kNoReply = 3,   // server to client: the reply right of that sequence was dropped
};

enum class EPVWireRegion : uint8_t {
  kNone = 0,
  kInline = 1,  // size bytes follow the message
  kMemfd = 2,   // the next descriptor of SCM_RIGHTS, size bytes (whole pages), sealed
};

struct TPVWireHeader {
  uint32_t magic;  // kPVWireMagic
  uint8_t kind;
  uint8_t regionCount;  // entries that follow: the message's descriptor count, or 0
  uint16_t reserved;
  uint64_t sequence;
  uint32_t messageSize;
  uint32_t reserved2;
};
static_assert(sizeof(TPVWireHeader) == 24);

struct TPVWireRegion {
  uint32_t size;
  uint8_t how;
  uint8_t reserved[3];
};
static_assert(sizeof(TPVWireRegion) == 8);

inline constexpr uint32_t kPVWireMagic = 0x31464D47;  // "GMF1"

// Bytes of regions one datagram carries inline at most; the rest travel as memfds. It keeps
// the largest datagram (kPVWireMaxDatagram) below what a socket with the default send buffer
// carries (about 208 KiB on Linux), and it holds any one pooled region.
inline constexpr uint32_t kPVWireMaxInlineBytes = 128 * 1024;
static_assert(kPVWireMaxInlineBytes >= kPVVMPooledRegionLimit);
inline constexpr size_t kPVWireMaxDatagram = sizeof(TPVWireHeader) +
                                             kPVMsgMaxDescriptors * sizeof(TPVWireRegion) +
                                             kPVIPCMaxMessageSize + kPVWireMaxInlineBytes;
static_assert(kPVWireMaxDatagram < 212960, "a datagram must fit the default send buffer");
// Descriptors one datagram may bring (one per region at most).
inline constexpr size_t kPVWireMaxFds = kPVMsgMaxDescriptors;

// ---- Sending ----

// The largest datagram gathered into one buffer for send() (answers and small requests).
inline constexpr size_t kPVWireGatherLimit = 256;

// A message made ready for sendmsg: the frame, the iovecs over the caller's message and the
// inline regions, and the memfds. Build checks the message; the regions with the deallocate
// flag are the outgoing message's from then on, and Finish releases them (after a send, or
// after a failure: either way they have left the sender).
class TPVWireOutgoing {
 public:
  TPVWireOutgoing() = default;
  ~TPVWireOutgoing();
  TPVWireOutgoing(const TPVWireOutgoing&) = delete;
  TPVWireOutgoing& operator=(const TPVWireOutgoing&) = delete;

  // message holds sendSize bytes; its size word is set here. Returns 0 or a send code
  // (kPVIPCSendInvalidData for a bad size, count or region, kPVIPCSendNoBuffer when a memfd
  // cannot be made). On failure the regions with the deallocate flag are released at once.
  int32_t Build(EPVWireKind kind, uint64_t sequence, void* message, uint32_t sendSize);
  // The same, but a datagram without descriptors of up to gatherCapacity bytes is gathered into
  // gather (which must stay untouched until the last send) instead of the message's own small
  // buffer.
  int32_t Build(EPVWireKind kind, uint64_t sequence, void* message, uint32_t sendSize,
                uint8_t* gather, size_t gatherCapacity);

  // The sequence the frame carries (kinds other than kRequest get theirs from Build).
  void SetSequence(uint64_t sequence) {
    fHeader.sequence = sequence;
    if (fGatheredSize > 0) std::memcpy(fGatheredAt, &fHeader, sizeof fHeader);
  }
  msghdr* Message() { return &fMessage; }
  // A small datagram without descriptors is also gathered into one buffer, which send() takes
  // for less than sendmsg() takes for the same bytes (no header or iovecs to copy in): its
  // bytes, or null when it was not gathered.
  const uint8_t* Gathered() const { return fGatheredSize > 0 ? fGatheredAt : nullptr; }
  size_t GatheredSize() const { return fGatheredSize; }
  // Bytes of the regions that travel as memfds: what the datagram holds beyond the socket's
  // own buffer while it waits to be read.
  uint64_t MemfdBytes() const;
  // Releases what the message took over; called once, after the last send attempt.
  void Finish();

 private:
  void ReleaseDeallocated();

  TPVWireHeader fHeader{};
  TPVWireRegion fRegions[kPVMsgMaxDescriptors];  // the first count are written by Build
  iovec fIov[3 + kPVMsgMaxDescriptors];  // as many as fMessage names, written by Build
  pvbase::TUniqueFd fFds[kPVWireMaxFds];
  size_t fFdCount = 0;
  alignas(cmsghdr) char fControl[CMSG_SPACE(sizeof(int) * kPVWireMaxFds)];
  msghdr fMessage{};
  // Regions to release when the message is done with them.
  struct TRelease {
    uint64_t address;
    uint64_t size;
  } fRelease[kPVMsgMaxDescriptors];  // the first fReleaseCount
  size_t fReleaseCount = 0;
  bool fBuilt = false;
  size_t fGatheredSize = 0;
  uint8_t* fGatheredAt = nullptr;  // fGathered or the caller's buffer
  uint8_t fGathered[kPVWireGatherLimit];
};

// ---- Receiving ----

// One datagram as it arrived, with the descriptors that came with it (which it owns and closes
// unless a region took them).
class TPVWireIncoming {
 public:
  TPVWireIncoming() = default;
  ~TPVWireIncoming() = default;
  TPVWireIncoming(const TPVWireIncoming&) = delete;
  TPVWireIncoming& operator=(const TPVWireIncoming&) = delete;

  // Checks a datagram of length bytes (flags: recvmsg's msg_flags; fds: what SCM_RIGHTS
  // brought, taken over here). Returns 0 or kPVIPCReceiveInvalidData: a cut datagram
  // (MSG_TRUNC, MSG_CTRUNC), a frame that does not add up, a region entry that disagrees with
  // the message's descriptors, a memfd that is not sealed against shrinking, growing and
  // writing or whose size is not the size declared. Nothing is mapped yet. bytes must stay
  // valid until Deliver.
  int32_t Parse(const uint8_t* bytes, size_t length, int flags, pvbase::TUniqueFd* fds,
                size_t fdCount);

  EPVWireKind Kind() const { return static_cast<EPVWireKind>(fHeader.kind); }
  uint64_t Sequence() const { return fHeader.sequence; }
  uint32_t MessageSize() const { return fHeader.messageSize; }

  // Writes the message into buffer (receiveSize bytes): the message bytes, each descriptor's
  // address and size replaced by where its region now is in this process (0 and 0 for none),
  // the size word, and the trailer behind it. The header's bits keep only kPVMsgBitsComplex
  // and the port words are 0: the caller fills them. Returns 0, kPVIPCReceiveTooLarge (message
  // and trailer do not fit; nothing is mapped) or kPVIPCReceiveFailed (a region could not be
  // mapped; none is left mapped). Only after a successful Parse, once.
  int32_t Deliver(void* buffer, uint32_t receiveSize);

 private:
  TPVWireHeader fHeader{};
  // Within the datagram: the region table, the message, the inline regions' bytes.
  std::span<const uint8_t> fRegionTable;
  std::span<const uint8_t> fMessageBytes;
  std::span<const uint8_t> fInline;
  pvbase::TUniqueFd fFds[kPVWireMaxFds];
  size_t fFdCount = 0;
};

// Reads a frame header from datagram's offset, which moves past it; false, with nothing read,
// when fewer bytes than a header remain. Its fields are not checked (Parse checks them): for a
// look at a datagram before it is parsed, or one that is never parsed.
[[nodiscard]] inline bool PVWireReadHeader(pvbase::TBoundedReader& datagram,
                                           TPVWireHeader* header) {
  return datagram.ReadHostStruct(*header);
}

// Receives one datagram from fd into buffer (kPVWireMaxDatagram bytes) with its descriptors
// (close-on-exec). Returns the byte count, 0 at end-of-file, or -1 with errno; *flags gets
// msg_flags. Descriptors that came are placed in fds (count in *fdCount) even when the
// datagram was cut, so that the caller closes them.
ssize_t PVWireReceive(int fd, uint8_t* buffer, int recvFlags, int* flags, pvbase::TUniqueFd* fds,
                      size_t* fdCount);
