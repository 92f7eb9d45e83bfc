// The bounds a server's transport keeps against its clients, lowered through
// ipc_limits_testing.h: reply-right names never stand for two rights however often the name
// counter wraps, and a client that leaves its replies unread is disconnected before it holds
// more than the bound.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/ipc.h"
#include "platform/ipc/ipc_limits_testing.h"
#include "platform/ipc/wire.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "tests/transport_peer.h"

namespace {

using namespace transport_test;

constexpr const char* kService = "org.glyphmill.bounds";
constexpr uint32_t kBuffer = 4096;

struct TMessage {
  alignas(8) uint8_t bytes[kBuffer];
  TPVMessageHeader& Header() { return *reinterpret_cast<TPVMessageHeader*>(bytes); }
  TBody Body() {
    TBody body;
    std::memcpy(&body, bytes + BodyOffset(DescriptorCount(bytes)), sizeof body);
    return body;
  }
};

class TransportBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    ASSERT_EQ(PVNamesCheckIn(kService, &fService), kPVNamesSuccess);
    std::string reason;
    ASSERT_EQ(PVNamesLookUp(kService, &fServer, &reason), kPVNamesSuccess) << reason;
  }
  void TearDown() override {
    PVIPCPortRelease(fServer);
    PVIPCPortRelease(fService);
    PVIPCReplyPortDestroy(PVIPCReplyPortGet());
    PVIPCSetLimitsForTesting(TPVIPCLimits{});
  }

  // One request from the calling thread; the answer (or the notification) in call.
  int32_t Ask(TMessage& call, uint32_t tag, uint32_t timeout = 5000) {
    const PVPortName reply = PVIPCReplyPortGet();
    const uint32_t size = BuildRequest(call.bytes, fServer, reply, {}, {kEcho, 0, tag, 0});
    return PVIPCMessage(call.bytes, kPVIPCSendMsg | kPVIPCReceiveMsg | kPVIPCReceiveTimeout, size,
                        kBuffer, reply, timeout, kPVPortNull);
  }
  // One request received on the service, with its reply right in Header().remotePort.
  int32_t Receive(TMessage& request, uint32_t timeout = 5000) {
    return PVIPCMessage(request.bytes, kPVIPCReceiveMsg | kPVIPCReceiveTimeout, 0, kBuffer,
                        fService, timeout, kPVPortNull);
  }

  TPrivateRuntimeDirectory fRuntime;
  PVPortName fService = kPVPortNull;
  PVPortName fServer = kPVPortNull;
};

// A right held unanswered keeps its name while the counter of a 6-bit name space wraps many
// times over: no later right gets it, and each answer reaches the client that asked.
TEST_F(TransportBounds, AReplyRightInUseIsNeverNamedAgain) {
  PVIPCSetLimitsForTesting(TPVIPCLimits{.portNameBits = 6});
  TMessage held;
  std::atomic<int32_t> victimResult{-1};
  std::atomic<uint32_t> victimTag{0};
  std::thread victim([&] {
    TMessage call;
    victimResult = Ask(call, 1, 20000);
    victimTag = call.Body().tag0;
    PVIPCReplyPortDestroy(PVIPCReplyPortGet());
  });
  ASSERT_EQ(Receive(held), kPVIPCSuccess);
  const PVPortName heldRight = held.Header().remotePort;
  ASSERT_TRUE(PVPortIsValid(heldRight));

  std::atomic<bool> done{false};
  std::set<PVPortName> seen;
  std::thread server([&] {
    TMessage request;
    while (!done) {
      if (Receive(request, 100) != kPVIPCSuccess) continue;
      seen.insert(request.Header().remotePort);
      EXPECT_NE(request.Header().remotePort, heldRight);
      Answer(request.bytes);
    }
  });
  // 64 names, 300 requests: the counter passes the held name several times.
  for (uint32_t tag = 100; tag < 400; ++tag) {
    TMessage call;
    ASSERT_EQ(Ask(call, tag), kPVIPCSuccess) << tag;
    ASSERT_EQ(call.Header().id, kReplyID) << tag;
    EXPECT_EQ(call.Body().tag0, tag);
  }
  done = true;
  server.join();
  EXPECT_GT(seen.size(), 1u);
  Answer(held.bytes);
  victim.join();
  EXPECT_EQ(victimResult, kPVIPCSuccess);
  EXPECT_EQ(victimTag, 1u) << "the held right answered its own client";
}

// When every name of a 4-bit name space is in use, a request that would bring a right is
// destroyed (its client hears no answer will come) and the server goes on; a name given back
// is used again.
TEST_F(TransportBounds, ARequestFindingNoFreeNameGetsTheNoReplyNotification) {
  PVIPCSetLimitsForTesting(TPVIPCLimits{.portNameBits = 4});
  std::vector<std::unique_ptr<TMessage>> held;
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      auto request = std::make_unique<TMessage>();
      if (Receive(*request, 50) == kPVIPCSuccess) held.push_back(std::move(request));
    }
  });
  // Each client thread keeps its reply port (a name) while its request's right (another)
  // waits: names run out within eight clients.
  std::vector<std::thread> clients;
  std::atomic<int> notified{0};
  std::atomic<int> sent{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      TMessage call;
      const PVPortName reply = PVIPCReplyPortGet();
      if (!PVPortIsValid(reply)) return;
      ++sent;
      const uint32_t size =
          BuildRequest(call.bytes, fServer, reply, {}, {kEcho, 0, static_cast<uint32_t>(i), 0});
      const int32_t result =
          PVIPCMessage(call.bytes, kPVIPCSendMsg | kPVIPCReceiveMsg | kPVIPCReceiveTimeout, size,
                       kBuffer, reply, 3000, kPVPortNull);
      if (result == kPVIPCSuccess && call.Header().id == kPVIPCNoReplyNotificationID) ++notified;
      PVIPCReplyPortDestroy(reply);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (auto& client : clients) client.join();
  done = true;
  server.join();
  EXPECT_GT(notified, 0) << "names ran out";
  EXPECT_EQ(static_cast<int>(held.size()) + notified, sent) << "every request was held or refused";
  std::set<PVPortName> names;
  for (auto& request : held) names.insert(request->Header().remotePort);
  EXPECT_EQ(names.size(), held.size()) << "no two held rights share a name";
  for (auto& request : held) PVIPCPortRelease(request->Header().remotePort);
  std::thread([&] {
    std::thread serve([&] {
      TMessage request;
      if (Receive(request) == kPVIPCSuccess) Answer(request.bytes);
    });
    TMessage call;
    EXPECT_EQ(Ask(call, 77), kPVIPCSuccess);
    EXPECT_EQ(call.Header().id, kReplyID);
    EXPECT_EQ(call.Body().tag0, 77u);
    PVIPCReplyPortDestroy(PVIPCReplyPortGet());
    serve.join();
  }).join();
}

// A raw client sends requests for 256 KiB answers (each a memfd) and reads none. The server
// answers up to the bound, then closes the connection: what waits unread in the client's
// queue is within the bound, then end-of-file.
TEST_F(TransportBounds, AClientThatReadsNoReplyIsClosedPastTheBound) {
  constexpr uint32_t kAnswerBytes = 256 * 1024;
  constexpr int kMaxUnread = 4;
  PVIPCSetLimitsForTesting(
      TPVIPCLimits{.unreadReplies = 100, .unreadReplyBytes = kMaxUnread * kAnswerBytes});
  pvbase::TUniqueFd raw(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string path = fRuntime.Path() + "/" + kService;
  ASSERT_LT(path.size(), sizeof where.sun_path);
  std::memcpy(where.sun_path, path.c_str(), path.size());
  ASSERT_EQ(connect(raw.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0)
      << std::strerror(errno);

  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::thread server([&] {
    TMessage request;
    while (!done) {
      if (Receive(request, 50) != kPVIPCSuccess) continue;
      const PVPortName right = request.Header().remotePort;
      alignas(8) uint8_t reply[256] = {};
      uint64_t address = 0;
      ASSERT_EQ(PVVMAllocate(&address, kAnswerBytes, kPVVMFlagsRegion), kPVVMSuccess);
      *reinterpret_cast<TPVMessageHeader*>(reply) = TPVMessageHeader{
          kPVMsgBitsComplex | kPVMsgTypeMoveSendOnce, 0, right, kPVPortNull, 0, kReplyID};
      pvbase::StoreHost<uint32_t>(reply + kPVMsgDescriptorCountOffset, 1);
      PVIPCStoreDescriptor(
          reply + kPVMsgFirstDescriptorOffset,
          TPVOutOfLineDescriptor{address, 1, 1, 0, kPVMsgOutOfLineDescriptor, kAnswerBytes});
      const int32_t sent =
          PVIPCMessage(reply, kPVIPCSendMsg, BodyOffset(1), 0, kPVPortNull, 0, kPVPortNull);
      (sent == kPVIPCSuccess ? answered : refused)++;
    }
  });
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    alignas(8) uint8_t message[64] = {};
    *reinterpret_cast<TPVMessageHeader*>(message) = TPVMessageHeader{
        kPVMsgTypeCopySend | (kPVMsgTypeMakeSendOnce << 8), 0, 0, 0, 0, kRequestID};
    TPVWireOutgoing outgoing;
    ASSERT_EQ(outgoing.Build(EPVWireKind::kRequest, static_cast<uint64_t>(i + 1), message, 40),
              kPVIPCSuccess);
    if (sendmsg(raw.Get(), outgoing.Message(), MSG_NOSIGNAL) < 0) break;  // closed already
    outgoing.Finish();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered + refused < kMaxUnread + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  server.join();
  EXPECT_EQ(answered, kMaxUnread);
  EXPECT_EQ(refused, 1) << "the connection was closed at the first reply past the bound";

  // What the client's queue holds: the answers within the bound, then end-of-file.
  auto buffer = std::make_unique<uint8_t[]>(kPVWireMaxDatagram);
  int replies = 0;
  uint64_t memfdBytes = 0;
  bool reset = false;
  for (;;) {
    pvbase::TUniqueFd fds[kPVWireMaxFds];
    size_t fdCount = 0;
    int flags = 0;
    const ssize_t got = PVWireReceive(raw.Get(), buffer.get(), MSG_DONTWAIT, &flags, fds, &fdCount);
    // The server closed it with requests still unread: the reset is reported once, before the
    // datagrams queued.
    if (got < 0 && errno == ECONNRESET && !reset) {
      reset = true;
      continue;
    }
    ASSERT_GE(got, 0) << "end-of-file, not a connection left open: " << std::strerror(errno);
    if (got == 0) break;
    TPVWireHeader header;
    std::memcpy(&header, buffer.get(), sizeof header);
    if (header.kind != static_cast<uint8_t>(EPVWireKind::kReply)) continue;
    ++replies;
    for (size_t f = 0; f < fdCount; ++f)
      memfdBytes += static_cast<uint64_t>(lseek(fds[f].Get(), 0, SEEK_END));
  }
  EXPECT_EQ(replies, kMaxUnread);
  EXPECT_LE(memfdBytes, uint64_t{kMaxUnread} * kAnswerBytes);
}

// A client that reads each answer before it asks again is never disconnected, however many it
// asks for.
TEST_F(TransportBounds, AClientThatReadsItsRepliesStaysConnected) {
  PVIPCSetLimitsForTesting(TPVIPCLimits{.unreadReplies = 2, .unreadReplyBytes = 4096});
  std::thread server([&] {
    TMessage request;
    for (int i = 0; i < 50; ++i) {
      if (Receive(request) != kPVIPCSuccess) return;
      Answer(request.bytes);
    }
  });
  for (uint32_t tag = 0; tag < 50; ++tag) {
    const uint64_t address = [] {
      uint64_t made = 0;
      PVVMAllocate(&made, 256 * 1024, kPVVMFlagsRegion);
      return made;
    }();
    TMessage call;
    const PVPortName reply = PVIPCReplyPortGet();
    const uint32_t size =
        BuildRequest(call.bytes, fServer, reply, {{address, 256 * 1024}}, {kEcho, 0, tag, 0});
    ASSERT_EQ(PVIPCMessage(call.bytes, kPVIPCSendMsg | kPVIPCReceiveMsg | kPVIPCReceiveTimeout,
                           size, kBuffer, reply, 5000, kPVPortNull),
              kPVIPCSuccess);
    ASSERT_EQ(call.Header().id, kReplyID) << tag;
    EXPECT_EQ(call.Body().tag0, tag);
    ReleaseRegions(call.bytes);
  }
  server.join();
}

}  // namespace
