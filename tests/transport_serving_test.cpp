// The server side of the transport against raw clients that speak the wire format by hand: a
// connection's requests are served one at a time, a right tells when its client has gone, and
// clients past the service's limit, or that come when the process has no descriptor left, are
// refused without the service spinning.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "tests/raw_client_test_support.h"

namespace {

using transport_test::TRawClient;

constexpr int32_t kRefusedCode = 0x52454655;

uint32_t Refuse(int32_t requestId, void* reply) {
  TPVMessageHeader header{0, 0, 0, 0, 0, requestId + 100};
  std::memcpy(reply, &header, sizeof header);
  std::memcpy(static_cast<uint8_t*>(reply) + 24, kPVIPCDataRepresentation, 8);
  std::memcpy(static_cast<uint8_t*>(reply) + 32, &kRefusedCode, 4);
  return 36;
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    std::string reason;
    ASSERT_EQ(PVNamesCheckIn(kName, &fPort, &reason), kPVNamesSuccess) << reason;
    fSocket = fRuntime.Path() + "/" + kName;
  }
  void TearDown() override {
    PVIPCPortRelease(fPort);
    for (std::thread& thread : fThreads) thread.join();
  }

  // Receiving threads that answer each request after the milliseconds it asks for, noting how
  // many requests of each tag were being answered at once at most.
  void Serve(int threads) {
    for (int i = 0; i < threads; ++i) {
      fThreads.emplace_back([this] {
        alignas(8) uint8_t message[4096];
        for (;;) {
          if (PVIPCMessage(message, kPVIPCReceiveMsg, 0, sizeof message, fPort, 0, kPVPortNull) ==
              kPVIPCReceiveInvalidName) {
            return;
          }
          TPVMessageHeader header;
          std::memcpy(&header, message, sizeof header);
          uint32_t milliseconds = 0, tag = 0;
          std::memcpy(&milliseconds, message + 24, 4);
          std::memcpy(&tag, message + 28, 4);
          {
            std::lock_guard hold(fLock);
            fMost[tag] = std::max(fMost[tag], ++fNow[tag]);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
          {
            std::lock_guard hold(fLock);
            --fNow[tag];
          }
          alignas(8) uint8_t reply[36] = {};
          Refuse(0, reply);  // any 36-byte answer
          TPVMessageHeader out{kPVMsgTypeMoveSendOnce, 0, header.remotePort, 0, 0, header.id + 100};
          std::memcpy(reply, &out, sizeof out);
          std::memset(reply + 32, 0, 4);
          PVIPCMessage(reply, kPVIPCSendMsg, sizeof reply, 0, kPVPortNull, 0, kPVPortNull);
        }
      });
    }
  }

  static constexpr char kName[] = "org.glyphmill.ServingTest";
  TPrivateRuntimeDirectory fRuntime;
  PVPortName fPort = kPVPortNull;
  std::string fSocket;
  std::vector<std::thread> fThreads;
  std::mutex fLock;
  std::map<uint32_t, int> fNow, fMost;
};

TEST_F(ServingTest, AConnectionsRequestsAreServedOneAtATimeAndOthersMeanwhile) {
  Serve(4);
  TRawClient pipelining, other;
  ASSERT_TRUE(pipelining.Connect(fSocket));
  ASSERT_TRUE(other.Connect(fSocket));
  constexpr int kPipelined = 6;
  for (int i = 1; i <= kPipelined; ++i)
    ASSERT_TRUE(pipelining.Send(static_cast<uint64_t>(i), 60, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(other.Send(1, 0, 2));
  EXPECT_EQ(other.Receive().first, 1u);
  // The other client was answered while most of the pipelined requests still waited.
  std::vector<uint64_t> order;
  for (int i = 0; i < kPipelined; ++i) order.push_back(pipelining.Receive().first);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6})) << "in the order sent";
  std::lock_guard hold(fLock);
  EXPECT_EQ(fMost[1], 1) << "one at a time though four threads were free";
}

TEST_F(ServingTest, ARightSaysWhenItsClientHasGone) {
  TRawClient client;
  ASSERT_TRUE(client.Connect(fSocket));
  ASSERT_TRUE(client.Send(1, 0, 0));
  alignas(8) uint8_t message[4096];
  ASSERT_EQ(PVIPCMessage(message, kPVIPCReceiveMsg | kPVIPCReceiveTimeout, 0, sizeof message, fPort,
                         5000, kPVPortNull),
            kPVIPCSuccess);
  TPVMessageHeader header;
  std::memcpy(&header, message, sizeof header);
  EXPECT_FALSE(PVIPCReplyRightIsAbandoned(header.remotePort));
  client.Close();
  EXPECT_TRUE(PVIPCReplyRightIsAbandoned(header.remotePort));
  PVIPCPortRelease(header.remotePort);
  EXPECT_TRUE(PVIPCReplyRightIsAbandoned(header.remotePort)) << "used up";
  EXPECT_TRUE(PVIPCReplyRightIsAbandoned(kPVPortNull));
}

TEST_F(ServingTest, ClientsPastTheLimitGetTheRefusalAndLaterOnesAreServed) {
  ASSERT_EQ(PVIPCSetServiceLimits(fPort, 2, Refuse), kPVIPCSuccess);
  EXPECT_EQ(PVIPCSetServiceLimits(0x12345, 2, Refuse), kPVIPCReceiveInvalidName);
  TRawClient first, second, third;
  ASSERT_TRUE(first.Connect(fSocket));
  ASSERT_TRUE(second.Connect(fSocket));
  ASSERT_TRUE(first.Send(1, 0, 0));
  ASSERT_TRUE(second.Send(1, 0, 0));
  Serve(2);
  EXPECT_EQ(first.Receive(), (std::pair<uint64_t, int32_t>{1, 0}));
  EXPECT_EQ(second.Receive(), (std::pair<uint64_t, int32_t>{1, 0}));
  ASSERT_TRUE(third.Connect(fSocket));
  ASSERT_TRUE(third.Send(9, 0, 0));
  EXPECT_EQ(third.Receive(), (std::pair<uint64_t, int32_t>{9, kRefusedCode}));
  EXPECT_EQ(third.Receive().first, 0u) << "then closed";
  // Once one has gone, a new client is served.
  first.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TRawClient fourth;
  ASSERT_TRUE(fourth.Connect(fSocket));
  ASSERT_TRUE(fourth.Send(3, 0, 0));
  EXPECT_EQ(fourth.Receive(), (std::pair<uint64_t, int32_t>{3, 0}));
}

// A refused client's first datagram is never parsed: only its frame and the id behind the region
// table are read, as far as they arrived. The refusal answers that id when the whole message
// header is there; a datagram cut short of it, or one that is no request wanting an answer, is
// answered with nothing but the end of the connection.
TEST_F(ServingTest, ARefusedClientsDatagramIsReadOnlyAsFarAsItCame) {
  ASSERT_EQ(PVIPCSetServiceLimits(fPort, 1, Refuse), kPVIPCSuccess);
  TRawClient held;
  ASSERT_TRUE(held.Connect(fSocket));
  ASSERT_TRUE(held.Send(1, 0, 0));
  Serve(2);
  EXPECT_EQ(held.Receive(), (std::pair<uint64_t, int32_t>{1, 0}));

  constexpr size_t kFrame = sizeof(TPVWireHeader);
  constexpr size_t kEntry = sizeof(TPVWireRegion);
  constexpr size_t kMessageHeader = sizeof(TPVMessageHeader);
  struct Case {
    const char* label;
    uint8_t regions;  // entries of the region table the frame claims
    size_t length;    // of the datagram sent
    EPVWireKind kind;
    uint64_t sequence;
    bool answered;
  };
  const Case cases[] = {
      {"a whole request", 0, kFrame + 32, EPVWireKind::kRequest, 5, true},
      {"just its message header", 0, kFrame + kMessageHeader, EPVWireKind::kRequest, 5, true},
      {"behind two region entries", 2, kFrame + 2 * kEntry + 32, EPVWireKind::kRequest, 6, true},
      {"the id cut by a byte", 2, kFrame + 2 * kEntry + kMessageHeader - 1, EPVWireKind::kRequest,
       6, false},
      {"the region table and no message", 2, kFrame + 2 * kEntry, EPVWireKind::kRequest, 6, false},
      {"a table of 16 entries in a short datagram", 16, kFrame + 32, EPVWireKind::kRequest, 6,
       false},
      {"the frame cut", 0, kFrame - 1, EPVWireKind::kRequest, 5, false},
      {"a reply's frame", 0, kFrame + 32, EPVWireKind::kReply, 5, false},
      {"no answer wanted", 0, kFrame + 32, EPVWireKind::kRequest, 0, false},
  };
  int32_t id = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++id;
    std::vector<uint8_t> datagram(kFrame + c.regions * kEntry + 32, 0xEE);
    const TPVWireHeader frame{kPVWireMagic, static_cast<uint8_t>(c.kind), c.regions, 0, c.sequence,
                              32, 0};
    std::memcpy(datagram.data(), &frame, sizeof frame);
    const TPVMessageHeader header{PVMsgBits(kPVMsgTypeCopySend, kPVMsgTypeMakeSendOnce), 32, 1, 1,
                                  0, id};
    std::memcpy(datagram.data() + kFrame + c.regions * kEntry, &header, sizeof header);
    TRawClient refused;
    ASSERT_TRUE(refused.Connect(fSocket));
    ASSERT_EQ(send(refused.Fd(), datagram.data(), c.length, MSG_NOSIGNAL),
              static_cast<ssize_t>(c.length));
    std::vector<uint8_t> reply(kPVWireMaxDatagram);
    pollfd p{refused.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the connection is answered or closed";
    const ssize_t got = recv(refused.Fd(), reply.data(), reply.size(), 0);
    if (!c.answered) {
      EXPECT_EQ(got, 0) << "closed without an answer";
      continue;
    }
    ASSERT_EQ(got, static_cast<ssize_t>(kFrame + 36));
    TPVWireHeader answer;
    std::memcpy(&answer, reply.data(), sizeof answer);
    TPVMessageHeader answered;
    std::memcpy(&answered, reply.data() + kFrame, sizeof answered);
    int32_t code = 0;
    std::memcpy(&code, reply.data() + kFrame + 32, sizeof code);
    EXPECT_EQ(answer.kind, static_cast<uint8_t>(EPVWireKind::kReply));
    EXPECT_EQ(answer.sequence, c.sequence);
    EXPECT_EQ(answered.id, id + 100);
    EXPECT_EQ(code, kRefusedCode);
    EXPECT_EQ(refused.Receive().first, 0u) << "then closed";
  }
}

double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(ServingTest, WithoutDescriptorsAClientIsRefusedThroughTheReserveAndTheServiceDoesNotSpin) {
  ASSERT_EQ(PVIPCSetServiceLimits(fPort, 0, Refuse), kPVIPCSuccess);
  TRawClient refused, waiting, served;
  ASSERT_TRUE(served.Connect(fSocket));
  ASSERT_TRUE(served.Send(1, 0, 0));
  Serve(4);
  EXPECT_EQ(served.Receive(), (std::pair<uint64_t, int32_t>{1, 0}));

  // Every descriptor the process may open is taken.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds))
      highest = std::max(highest, std::atoi(entry->d_name));
    closedir(fds);
  }
  rlimit lowered = old;
  lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<pvbase::TUniqueFd> fillers;
  for (;;) {
    pvbase::TUniqueFd fd(dup(STDERR_FILENO));
    if (!fd) break;
    fillers.push_back(std::move(fd));
  }
  const bool connected =
      refused.Connect(fSocket) && refused.Send(4, 0, 0) && waiting.Connect(fSocket);
  const int connectError = errno;
  const std::pair<uint64_t, int32_t> refusal = refused.Receive();
  // The waiting client is refused at the end of a pause, not at once and not again and again.
  const double before = ProcessCPUSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double spent = ProcessCPUSeconds() - before;
  // The client already connected is still served.
  const bool sent = served.Send(2, 0, 0);
  const std::pair<uint64_t, int32_t> answer = served.Receive();
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(connected) << std::strerror(connectError);
  EXPECT_EQ(refusal, (std::pair<uint64_t, int32_t>{4, kRefusedCode}));
  EXPECT_LT(spent, 0.2)
      << "seconds of CPU in half a second with a client waiting and no descriptor";
  EXPECT_TRUE(sent);
  EXPECT_EQ(answer, (std::pair<uint64_t, int32_t>{2, 0}));
  EXPECT_EQ(waiting.Receive().first, 0u) << "closed: it sent nothing while the reserve waited";
  // With descriptors back, a new client is taken at the end of a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPVIPCAcceptPauseMilliseconds));
  TRawClient later;
  ASSERT_TRUE(later.Connect(fSocket));
  ASSERT_TRUE(later.Send(5, 0, 0));
  EXPECT_EQ(later.Receive(), (std::pair<uint64_t, int32_t>{5, 0}));
}

}  // namespace
