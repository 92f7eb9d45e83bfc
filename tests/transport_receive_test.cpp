// The receiving side of the transport against a scripted raw server of this process, which
// answers each request with a datagram made by hand: everything a receiver learns of sizes,
// regions and ports is the transport's, and every datagram that does not add up is refused
// with every descriptor it brought closed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/byte_order.h"
#include "platform/base/open_descriptors_testing.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/wire.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"

namespace {

using pvbase::OpenDescriptors;

// Returns a memfd of size bytes carrying the given seals. Where sizing or sealing fails, the
// descriptor is reset, so the caller gets an empty one.
pvbase::TUniqueFd Memfd(uint64_t size, unsigned seals) {
  // Without MFD_ALLOW_SEALING the kernel refuses to add seals later, and the sealed cases could
  // not be built.
  pvbase::TUniqueFd fd(memfd_create("receive-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) fd.Reset();
  // Sealing comes after ftruncate, since F_SEAL_GROW would forbid giving the file its size.
  if (seals && fcntl(fd.Get(), F_ADD_SEALS, seals) != 0) fd.Reset();
  return fd;
}

// The full set of seals: the length is fixed and the contents can no longer be written. The tests
// accept a memfd with all three and expect a refusal when F_SEAL_WRITE is absent.
constexpr unsigned kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// What the scripted server sends back.
struct TCrafted {
  // The defaults here and below describe a well-formed reply frame, so a test states just the
  // field it wants wrong.
  uint32_t magic = kPVWireMagic;
  uint8_t kind = static_cast<uint8_t>(EPVWireKind::kReply);
  // Signed, so that -1 makes the answer name the sequence before the one asked: a request numbered
  // 5 is answered as 4.
  int64_t sequenceDelta = 0;  // added to the request's sequence
  // Normally one entry for each descriptor in message. The refusal tests break that match on
  // purpose.
  std::vector<TPVWireRegion> regions;
  std::vector<uint8_t> message;  // the message bytes
  std::vector<uint8_t> trailing;  // inline region bytes
  // The kernel gives the receiver duplicates, so the test's own descriptors stay open and can be
  // sent again in a later exchange.
  std::vector<int> fds;           // sent, not owned
};

// A reply message: header, count and descriptors (address and size as the peer claims them).
std::vector<uint8_t> ReplyMessage(uint32_t descriptors, uint64_t claimedAddress = 0,
                                  uint32_t claimedSize = 0, uint32_t claimedMessageSize = 0) {
  // One body word follows the descriptors; without descriptors the result is a 24-byte header plus
  // that word, 28 bytes. Both lengths are meant to be whole words, because a message that is not a
  // multiple of 4 is refused.
  const uint32_t size =
      descriptors ? kPVMsgFirstDescriptorOffset + descriptors * kPVMsgDescriptorSize + 4 : 28;
  std::vector<uint8_t> m(size, 0);
  // The size word and the two port names are claims of the peer, placed here so that a test can
  // see them replaced on arrival.
  TPVMessageHeader h{
      descriptors ? kPVMsgBitsComplex : 0, claimedMessageSize, 0xAAAA, 0xBBBB, 0, 200};
  std::memcpy(m.data(), &h, sizeof h);
  if (descriptors) {
    pvbase::StoreHost<uint32_t>(m.data() + kPVMsgDescriptorCountOffset, descriptors);
    for (uint32_t i = 0; i < descriptors; ++i) {
      PVIPCStoreDescriptor(
          m.data() + kPVMsgFirstDescriptorOffset + i * kPVMsgDescriptorSize,
          TPVOutOfLineDescriptor{claimedAddress, 1, 1, 0, kPVMsgOutOfLineDescriptor, claimedSize});
    }
  }
  return m;
}

// Lays out one datagram as wire header, region entries, message, then inline region bytes, with
// any descriptors as ancillary data. Nothing is checked here, so contradictory values in c reach
// the receiver unchanged.
void SendCrafted(int fd, uint64_t sequence, const TCrafted& c) {
  // Entry count and message length are taken from the vectors, so resizing c.message also changes
  // the declared length. The sequence is added as a signed number to let a negative delta work.
  TPVWireHeader header{c.magic, c.kind, static_cast<uint8_t>(c.regions.size()), 0,
                       static_cast<uint64_t>(static_cast<int64_t>(sequence) + c.sequenceDelta),
                       static_cast<uint32_t>(c.message.size()), 0};
  std::vector<uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  for (const auto& r : c.regions) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    bytes.insert(bytes.end(), p, p + sizeof r);
  }
  bytes.insert(bytes.end(), c.message.begin(), c.message.end());
  bytes.insert(bytes.end(), c.trailing.begin(), c.trailing.end());
  iovec iov{bytes.data(), bytes.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // CMSG_SPACE includes the padding after the data, while CMSG_LEN below leaves it out. The buffer
  // is attached to the message only if there are descriptors to send.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * c.fds.size()));
  if (!c.fds.empty()) {
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    if (cmsghdr* h = CMSG_FIRSTHDR(&m)) {
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * c.fds.size());
      std::memcpy(CMSG_DATA(h), c.fds.data(), sizeof(int) * c.fds.size());
    }
  }
  // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole test
  // process. This runs on the server thread, where a failed ASSERT records the failure and leaves
  // this function only.
  ASSERT_GE(sendmsg(fd, &m, MSG_NOSIGNAL), 0) << std::strerror(errno);
}

// Puts the real client side of the transport in front of a listening socket owned by the test.
// SetUp binds the socket at the address the transport derives for the service "raw" and makes a
// send right for the same address, so a message sent to fPort arrives at fListener, where Exchange
// answers it by hand.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDirectory = fRuntime.Path();
    ASSERT_FALSE(fDirectory.empty());
    auto address = std::make_shared<TPVServiceAddress>();
    address->directory.Reset(open(fDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    address->directoryPath = fDirectory;
    address->name = "raw";
    fListener.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un where;
    socklen_t length;
    // The address is computed by the transport's own function, so the listener and the send right
    // cannot disagree about the path.
    ASSERT_EQ(PVIPCServiceSocketAddress(*address, &where, &length), 0);
    ASSERT_EQ(bind(fListener.Get(), reinterpret_cast<sockaddr*>(&where), length), 0);
    ASSERT_EQ(listen(fListener.Get(), 8), 0);
    // Moving the address comes last because the socket address above is computed from it.
    fPort = PVIPCInsertSendRight(std::move(address), pvbase::TUniqueFd());
  }
  void TearDown() override {
    PVIPCPortRelease(fPort);
    PVIPCReplyPortDestroy(PVIPCReplyPortGet());
  }

  // Sends a request on a fresh connection; the scripted server answers with crafted. Returns
  // the result of the send-and-receive call, and the message in fMessage.
  int32_t Exchange(const TCrafted& crafted, uint32_t receiveSize = sizeof(TReply::bytes),
                   uint32_t timeout = 2000) {
    // The server thread accepts one new connection. A reply port left from before could bring its
    // old connection along, and accept4 would then wait with nobody connecting.
    PVIPCReplyPortDestroy(PVIPCReplyPortGet());
    // The thread captures crafted and this by reference, which holds because Exchange joins it
    // before returning.
    std::thread server([&] {
      pvbase::TUniqueFd connection(accept4(fListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      auto buffer = std::make_unique<uint8_t[]>(kPVWireMaxDatagram);
      pvbase::TUniqueFd fds[kPVWireMaxFds];
      size_t count = 0;
      int flags = 0;
      // Of the request just the sequence is used, since an answer must carry it to be matched with
      // the waiting call.
      if (PVWireReceive(connection.Get(), buffer.get(), 0, &flags, fds, &count) < 0) return;
      TPVWireHeader request;
      std::memcpy(&request, buffer.get(), sizeof request);
      SendCrafted(connection.Get(), request.sequence, crafted);
      char byte;
      // Holding the connection open matters when the answer is ignored: the client then runs into
      // its time-out, where a closed connection would show it an end-of-file.
      recv(connection.Get(), &byte, 1, 0);  // until the client closes
    });
    const PVPortName reply = PVIPCReplyPortGet();
    // The same buffer carries the request out and the answer in, so a test must read fMessage
    // before its next Exchange.
    auto* header = reinterpret_cast<TPVMessageHeader*>(fMessage.bytes);
    *header = TPVMessageHeader{
        PVMsgBits(kPVMsgTypeCopySend, kPVMsgTypeMakeSendOnce), 0, fPort, reply, 0, 100};
    const int32_t result =
        PVIPCMessage(fMessage.bytes, kPVIPCSendMsg | kPVIPCReceiveMsg | kPVIPCReceiveTimeout,
                     sizeof *header, receiveSize, reply, timeout, 0);
    PVIPCReplyPortDestroy(reply);  // closes the connection: the server thread ends
    // Joining before the reply port is destroyed would hang, as the thread sits in recv until the
    // client's end closes.
    server.join();
    return result;
  }

  // Aligned to 8 because the bytes are accessed through a TPVMessageHeader pointer. Exchange can
  // name this type in a default argument above its declaration, since default arguments are
  // resolved in the complete class.
  struct TReply {
    alignas(8) uint8_t bytes[1024];
  } fMessage;
  TPrivateRuntimeDirectory fRuntime;
  std::string fDirectory;
  pvbase::TUniqueFd fListener;
  PVPortName fPort = 0;
};

TEST_F(ReceiveTest, WhatTheReceiverLearnsIsTheTransports) {
  // The peer claims a size word of 9999 and a descriptor at 0xDEAD0000 of 99999 bytes, and
  // sends 5000 bytes inline.
  TCrafted c;
  // None of these three claims may survive: the checks below compare the delivered size, address
  // and region size with what was really sent.
  c.message = ReplyMessage(1, 0xDEAD0000, 99999, 9999);
  c.regions = {TPVWireRegion{5000, static_cast<uint8_t>(EPVWireRegion::kInline), {}}};
  c.trailing.assign(5000, 0x5A);
  ASSERT_EQ(Exchange(c), kPVIPCSuccess);
  const auto& h = *reinterpret_cast<const TPVMessageHeader*>(fMessage.bytes);
  // The size counts the message bytes alone; the 5000 region bytes are not part of it.
  EXPECT_EQ(h.size, c.message.size());
  EXPECT_EQ(h.remotePort, kPVPortNull);
  EXPECT_NE(h.localPort, 0xBBBBu);
  const TPVOutOfLineDescriptor d =
      PVIPCLoadDescriptor(fMessage.bytes + kPVMsgFirstDescriptorOffset);
  EXPECT_NE(d.address, 0xDEAD0000u);
  // The size is given in whole pages: with 4096-byte pages, 5000 becomes 8192.
  EXPECT_EQ(d.size, PVVMRoundToPage(5000));
  // An ASSERT, because the next lines read through the address.
  ASSERT_TRUE(PVVMRegionFind(d.address, d.size, nullptr));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(d.address)[4999], 0x5A);
  // Offset 4999 is the last byte sent and 5000 the first of the padding, which must read as zero
  // and show nothing left over in the page.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(d.address)[5000], 0);
  // A delivered region belongs to the receiver, which has to give it back.
  PVVMDeallocate(d.address, d.size);

  // No region: address and size 0 whatever the peer wrote.
  c.regions = {TPVWireRegion{0, 0, {}}};
  // The old 5000 bytes must go, or the datagram would be refused for carrying inline bytes that no
  // entry declares.
  c.trailing.clear();
  ASSERT_EQ(Exchange(c), kPVIPCSuccess);
  const TPVOutOfLineDescriptor none =
      PVIPCLoadDescriptor(fMessage.bytes + kPVMsgFirstDescriptorOffset);
  EXPECT_EQ(none.address, 0u);
  EXPECT_EQ(none.size, 0u);

  // A sealed memfd of the declared size arrives mapped, private to the receiver.
  pvbase::TUniqueFd fd(memfd_create("receive-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(ftruncate(fd.Get(), 65536), 0);
  // Written before the seals are added, because F_SEAL_WRITE makes later writes fail. That is why
  // the Memfd helper, which seals at once, is not used here.
  ASSERT_EQ(pwrite(fd.Get(), "xyz", 3, 100), 3);
  ASSERT_EQ(fcntl(fd.Get(), F_ADD_SEALS, kSealed), 0);
  c.regions = {TPVWireRegion{65536, static_cast<uint8_t>(EPVWireRegion::kMemfd), {}}};
  c.fds = {fd.Get()};
  ASSERT_EQ(Exchange(c), kPVIPCSuccess);
  const TPVOutOfLineDescriptor mapped =
      PVIPCLoadDescriptor(fMessage.bytes + kPVMsgFirstDescriptorOffset);
  ASSERT_TRUE(PVVMRegionFind(mapped.address, 65536, nullptr));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(mapped.address) + 100, "xyz", 3), 0);
  // Would fault if the region were mapped read-only. The file itself is sealed against writing, so
  // the change has to land in a private copy of the page.
  reinterpret_cast<char*>(mapped.address)[0] = 1;  // the receiver's own pages
  PVVMDeallocate(mapped.address, mapped.size);
}

// Each case takes a reply with one descriptor and adds one inconsistency, which must yield
// kPVIPCReceiveInvalidData. The descriptor and region counts, taken before and after the whole
// table, then show whether a refusal left anything behind.
TEST_F(ReceiveTest, DatagramsThatDoNotAddUpAreRefused) {
  // Counted before the memfds below exist; they are closed again before the comparison.
  const size_t descriptorsBefore = OpenDescriptors();
  const uint64_t regionsBefore = PVVMRegionCount();
  pvbase::TUniqueFd unsealed = Memfd(65536, 0);
  pvbase::TUniqueFd halfSealed = Memfd(65536, F_SEAL_SHRINK | F_SEAL_GROW);
  pvbase::TUniqueFd sealed = Memfd(65536, kSealed);
  pvbase::TUniqueFd sealedSmall = Memfd(4096, kSealed);
  pvbase::TUniqueFd plainFile(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  const uint8_t kInline = static_cast<uint8_t>(EPVWireRegion::kInline);
  const uint8_t kMemfd = static_cast<uint8_t>(EPVWireRegion::kMemfd);
  // Declares exactly the size of the 64 KiB memfds, so the sealing cases cannot be refused over a
  // size mismatch.
  const TPVWireRegion memfd64k{65536, kMemfd, {}};
  // One descriptor repeated is enough: the kernel installs a separate descriptor in the receiver
  // for each position in the list.
  std::vector<int> many(kPVWireMaxFds + 1, sealed.Get());

  const struct {
    const char* label;
    std::function<void(TCrafted&)> make;
  } cases[] = {
      {"memfd not sealed",
       [&](TCrafted& c) {
         // Without the shrink seal a sender could truncate the file after it is mapped, and the
         // receiver's reads would fault.
         c.regions = {memfd64k};
         c.fds = {unsealed.Get()};
       }},
      {"memfd writable",
       [&](TCrafted& c) {
         c.regions = {memfd64k};
         // The length is fixed here, but the sender could still change the bytes after they were
         // accepted.
         c.fds = {halfSealed.Get()};
       }},
      {"memfd smaller than declared",
       [&](TCrafted& c) {
         c.regions = {memfd64k};
         // The file has 4096 bytes and the entry says 65536: touching a mapped page beyond the end
         // of the file would raise SIGBUS.
         c.fds = {sealedSmall.Get()};
       }},
      {"a file that is no memfd",
       [&](TCrafted& c) {
         c.regions = {TPVWireRegion{4096, kMemfd, {}}};
         c.fds = {plainFile.Get()};
       }},
      {"memfd declared, none sent", [&](TCrafted& c) { c.regions = {memfd64k}; }},
      {"memfd of a size not whole pages",
       [&](TCrafted& c) {
         // The memfd holds 65536 bytes, enough for the declared 65535, which leaves the odd size
         // as the reason for refusal.
         c.regions = {TPVWireRegion{65535, kMemfd, {}}};
         c.fds = {sealed.Get()};
       }},
      {"descriptor sent without its entry",
       [&](TCrafted& c) {
         // The empty entry matches the message's one descriptor, so the counts agree and the
         // unannounced memfd is what is wrong. Several cases below use the same empty entry for
         // that purpose.
         c.regions = {TPVWireRegion{}};
         c.fds = {sealed.Get()};
       }},
      {"more descriptors than a message carries",
       [&](TCrafted& c) {
         c.regions = {TPVWireRegion{}};
         c.fds = many;
       }},
      {"inline bytes beyond the entries",
       [&](TCrafted& c) {
         c.regions = {TPVWireRegion{}};
         c.trailing.assign(10, 1);
       }},
      {"inline bytes short of the entries",
       [&](TCrafted& c) {
         c.regions = {TPVWireRegion{100, kInline, {}}};
         c.trailing.assign(99, 1);
       }},
      {"no-region entry with a size",
       [&](TCrafted& c) {
         c.regions = {TPVWireRegion{4096, 0, {}}};
       }},
      {"unknown region kind",
       [&](TCrafted& c) {
         c.regions = {TPVWireRegion{0, 9, {}}};
       }},
      {"entries and descriptors disagree",
       [&](TCrafted& c) {
         c.regions = {TPVWireRegion{}, TPVWireRegion{}};
       }},
      {"descriptor count past the message",
       [&](TCrafted& c) {
         // The entries are raised to 5 as well, so they agree with the count; what fails is that
         // the message has room for one descriptor.
         pvbase::StoreHost<uint32_t>(c.message.data() + kPVMsgDescriptorCountOffset, 5);
         c.regions.resize(5);
       }},
      {"message size not a multiple of 4",
       [&](TCrafted& c) {
         c.message.push_back(0);
         c.regions = {TPVWireRegion{}};
       }},
      {"message shorter than a header",
       [&](TCrafted& c) {
         // 20 bytes cannot hold the 24-byte header. The entries are cleared because no descriptor
         // count could match them.
         c.message.resize(20);
         c.regions.clear();
       }},
      {"bad magic",
       [&](TCrafted& c) {
         c.magic = 0x12345678;
         c.regions = {TPVWireRegion{}};
       }},
      {"a request from the server",
       [&](TCrafted& c) {
         // A kind that is valid on the wire, but in the other direction.
         c.kind = static_cast<uint8_t>(EPVWireKind::kRequest);
         c.regions = {TPVWireRegion{}};
       }},
      {"unknown frame kind",
       [&](TCrafted& c) {
         c.kind = 7;
         c.regions = {TPVWireRegion{}};
       }},
      {"datagram cut short",
       [&](TCrafted& c) {
         // The inline bytes alone fill the largest datagram, so with header, entry and message in
         // front the end is cut off. The entry declares the true length, leaving the truncation as
         // the fault.
         c.trailing.assign(kPVWireMaxDatagram, 1);
         c.regions = {TPVWireRegion{static_cast<uint32_t>(kPVWireMaxDatagram), kInline, {}}};
       }},
  };
  for (const auto& c : cases) {
    TCrafted crafted;
    crafted.message = ReplyMessage(1);
    c.make(crafted);
    // EXPECT lets the remaining cases run, and the label tells which one failed.
    EXPECT_EQ(Exchange(crafted), kPVIPCReceiveInvalidData) << c.label;
  }
  // The test's own descriptors must be closed before the count is compared. The vector many holds
  // plain numbers and owns nothing.
  unsealed.Reset();
  halfSealed.Reset();
  sealed.Reset();
  sealedSmall.Reset();
  plainFile.Reset();
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "every descriptor that came was closed";
  EXPECT_EQ(PVVMRegionCount(), regionsBefore) << "no region was left mapped";
}

TEST_F(ReceiveTest, AnswerThatDoesNotFitIsDestroyedWithItsRegions) {
  const uint64_t regionsBefore = PVVMRegionCount();
  pvbase::TUniqueFd sealed = Memfd(65536, kSealed);
  TCrafted c;
  // Two descriptors, one backed by a memfd and one by inline bytes, so that cleanup is checked for
  // both ways a region arrives.
  c.message = ReplyMessage(2);
  c.regions = {TPVWireRegion{65536, static_cast<uint8_t>(EPVWireRegion::kMemfd), {}},
               TPVWireRegion{4096, static_cast<uint8_t>(EPVWireRegion::kInline), {}}};
  c.trailing.assign(4096, 1);
  c.fds = {sealed.Get()};
  // Room for the message plus 4 bytes: the message itself would fit, but the trailer that follows
  // it would not.
  EXPECT_EQ(Exchange(c, static_cast<uint32_t>(c.message.size()) + 4), kPVIPCReceiveTooLarge)
      << "no room for the trailer";
  EXPECT_EQ(PVVMRegionCount(), regionsBefore);
  // The smallest sufficient buffer, message plus trailer. The same crafted answer can be sent
  // again because the memfd is still open here.
  EXPECT_EQ(Exchange(c, static_cast<uint32_t>(c.message.size()) + kPVIPCTrailerSize),
            kPVIPCSuccess);
  const auto* m = fMessage.bytes;
  for (uint32_t i = 0; i < 2; ++i) {
    const TPVOutOfLineDescriptor d =
        PVIPCLoadDescriptor(m + kPVMsgFirstDescriptorOffset + i * kPVMsgDescriptorSize);
    PVVMDeallocate(d.address, d.size);
  }
  EXPECT_EQ(PVVMRegionCount(), regionsBefore);
}

TEST_F(ReceiveTest, NoReplyFrameBecomesTheNotification) {
  TCrafted c;
  c.kind = static_cast<uint8_t>(EPVWireKind::kNoReply);
  c.message = ReplyMessage(0);
  // Cuts the 28-byte message to a bare 24-byte header.
  c.message.resize(24);
  ASSERT_EQ(Exchange(c), kPVIPCSuccess);
  const auto& h = *reinterpret_cast<const TPVMessageHeader*>(fMessage.bytes);
  // The peer wrote id 200, so this value can only have been set by the receiving transport.
  EXPECT_EQ(h.id, kPVIPCNoReplyNotificationID);
  EXPECT_EQ(h.size, sizeof(TPVMessageHeader));
  // An answer for another sequence is not this request's: the wait goes on (to the time-out).
  c.kind = static_cast<uint8_t>(EPVWireKind::kReply);
  // The frame is otherwise an acceptable reply, and the short 200 ms time-out keeps the expected
  // wait brief.
  c.sequenceDelta = -1;
  EXPECT_EQ(Exchange(c, sizeof(TReply::bytes), 200), kPVIPCReceiveTimedOut);
}

}  // namespace

namespace {

// The bytes sendmsg would send for an outgoing datagram: its iovecs, one after the other.
std::vector<uint8_t> IovecBytes(const msghdr& m) {
  // This copy is the reference for the gathered form, and it stays valid after Finish and after
  // the region is released.
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < m.msg_iovlen; ++i) {
    const auto* at = static_cast<const uint8_t*>(m.msg_iov[i].iov_base);
    bytes.insert(bytes.end(), at, at + m.msg_iov[i].iov_len);
  }
  return bytes;
}

// Makes message a request with one region of regionSize bytes (filled with fill), returned
// in *region, or a simple message when regionSize is 0.
void MakeTestMessage(uint8_t* message, uint64_t regionSize, uint8_t (*fill)(uint64_t),
                     uint64_t* region) {
  *region = 0;
  // Only the header is written for a simple message; the pattern the caller put in the remaining
  // bytes stays.
  if (regionSize == 0) {
    *reinterpret_cast<TPVMessageHeader*>(message) = TPVMessageHeader{0, 0, 0, 0, 0, 200};
    return;
  }
  // A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_EQ(PVVMAllocate(region, regionSize, kPVVMFlagsRegion), kPVVMSuccess);
  for (uint64_t i = 0; i < regionSize; ++i) reinterpret_cast<uint8_t*>(*region)[i] = fill(i);
  *reinterpret_cast<TPVMessageHeader*>(message) =
      TPVMessageHeader{kPVMsgBitsComplex, 0, 0, 0, 0, 14006};
  pvbase::StoreHost<uint32_t>(message + kPVMsgDescriptorCountOffset, 1);
  // The deallocate field is 0, so sending does not take the region away and the test releases it
  // itself.
  PVIPCStoreDescriptor(message + kPVMsgFirstDescriptorOffset,
                       TPVOutOfLineDescriptor{*region, 0, 1, 0, kPVMsgOutOfLineDescriptor,
                                              static_cast<uint32_t>(regionSize)});
}

// A small datagram without descriptors is also gathered into one buffer for send(): exactly
// the bytes of its iovecs, the sequence set after Build included; a larger one, or one that
// carries a memfd, is not gathered.
TEST(WireOutgoing, GatheredBytesAreTheIovecBytes) {
  // The limit applies to the whole datagram, wire header included, hence the subtraction in the
  // two boundary rows. With an inline region the sum is 24 + 8 + 56 + 100 = 188 bytes, which is
  // gathered; with a page it is 4184, which is not.
  struct TCase {
    const char* label;
    uint32_t sendSize;
    uint64_t regionSize;  // 0: a simple message
    bool gathered;
  };
  const TCase cases[] = {
      {"bare header", 24, 0, true},
      {"simple answer", 48, 0, true},
      {"bookmark answer", 128, 0, true},
      {"at the limit", kPVWireGatherLimit - sizeof(TPVWireHeader), 0, true},
      {"one word past the limit", kPVWireGatherLimit - sizeof(TPVWireHeader) + 4, 0, false},
      {"a small inline region", 56, 100, true},
      {"a one-page inline region", 56, 4096, false},
      {"a memfd region", 56, 2 * kPVVMPooledRegionLimit, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Must be able to hold the longest sendSize in the table, one word past the limit, so a larger
    // kPVWireGatherLimit may need a larger array.
    alignas(8) uint8_t message[512] = {};
    // A varying pattern makes shifted or missing bytes visible in the comparison.
    for (uint32_t i = 0; i < c.sendSize; ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
    uint64_t region = 0;
    ASSERT_NO_FATAL_FAILURE(MakeTestMessage(
        message, c.regionSize, [](uint64_t) -> uint8_t { return 0x5A; }, &region));
    TPVWireOutgoing outgoing;
    ASSERT_EQ(outgoing.Build(EPVWireKind::kRequest, 0, message, c.sendSize), kPVIPCSuccess);
    // Set after Build, when a gathered copy may already exist, so both forms must be updated.
    // Eight different bytes reveal a partial or misplaced write.
    outgoing.SetSequence(0x1122334455667788);
    const std::vector<uint8_t> expected = IovecBytes(*outgoing.Message());
    // An ASSERT, since the comparison below reads through the pointer.
    ASSERT_EQ(outgoing.Gathered() != nullptr, c.gathered);
    if (c.gathered) {
      EXPECT_EQ(
          std::vector<uint8_t>(outgoing.Gathered(), outgoing.Gathered() + outgoing.GatheredSize()),
          expected);
    }
    // The datagram is finished before its region goes away, as the iovecs may still refer to that
    // memory.
    outgoing.Finish();
    // For a simple message this is a call with address 0 and size 0, which is expected to succeed
    // too.
    EXPECT_EQ(PVVMDeallocate(region, c.regionSize), kPVVMSuccess);
  }
}

// Gathered into the caller's buffer, a datagram is the same bytes as its iovecs while it fits
// and has no descriptor; otherwise it is gathered as without that buffer, or not at all.
TEST(WireOutgoing, GatheredIntoTheCallersBufferAreTheIovecBytes) {
  struct TCase {
    const char* label;
    uint64_t regionSize;  // 0: a simple message
    size_t capacity;
    bool intoCallers;  // false: into the message's own buffer, or not gathered (regionSize > 0)
  };
  // Two pages make a datagram of 24 + 8 + 56 + 8192 = 8280 bytes: it fits in 8704 and misses a
  // capacity of 8279 by one. The memfd row offers ample room, yet a plain send() cannot carry a
  // descriptor.
  const TCase cases[] = {
      {"a one-page inline region", 4096, 8192 + 512, true},
      {"two pages", 8192, 8192 + 512, true},
      {"one byte past the capacity", 8192, 24 + 8 + 56 + 8192 - 1, false},
      {"a simple message", 0, 8192 + 512, true},
      {"a simple message, no room", 0, 0, false},
      {"a memfd region", 2 * kPVVMPooledRegionLimit, kPVWireMaxDatagram, false},
  };
  // Allocated at full size for all cases; the limit under test is the capacity passed to Build,
  // not this allocation.
  auto buffer = std::make_unique<uint8_t[]>(kPVWireMaxDatagram);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    alignas(8) uint8_t message[64] = {};
    for (uint32_t i = 0; i < 56; ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
    uint64_t region = 0;
    ASSERT_NO_FATAL_FAILURE(MakeTestMessage(
        message, c.regionSize, [](uint64_t i) { return static_cast<uint8_t>(i * 13); }, &region));
    TPVWireOutgoing outgoing;
    ASSERT_EQ(outgoing.Build(EPVWireKind::kRequest, 0, message, 56, buffer.get(), c.capacity),
              kPVIPCSuccess);
    outgoing.SetSequence(0x1122334455667788);
    const std::vector<uint8_t> expected = IovecBytes(*outgoing.Message());
    // Compares addresses, which tells the caller's buffer from the message's own.
    EXPECT_EQ(outgoing.Gathered() == buffer.get(), c.intoCallers);
    if (outgoing.Gathered()) {
      EXPECT_EQ(
          std::vector<uint8_t>(outgoing.Gathered(), outgoing.Gathered() + outgoing.GatheredSize()),
          expected);
    }
    // A simple message is gathered in either case: with capacity 0 it falls back to the message's
    // own buffer. A region that misses the caller's buffer is not gathered at all, so the pointer
    // is null.
    EXPECT_EQ(outgoing.Gathered() != nullptr, c.intoCallers || c.regionSize == 0);
    outgoing.Finish();
    EXPECT_EQ(PVVMDeallocate(region, c.regionSize), kPVVMSuccess);
  }
}

}  // namespace
