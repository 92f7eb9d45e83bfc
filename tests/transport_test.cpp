// The transport between two processes: a scripted peer (transport_peer.h) in a forked process
// on a private runtime directory, ended by its pid.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"
#include "tests/transport_peer.h"

namespace {

using namespace transport_test;

constexpr const char* kService = "org.glyphmill.test";
constexpr uint32_t kBuffer = 4096;

// True when some mapping of the process covers address.
bool Mapped(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && start <= address &&
        address < end)
      return true;
  }
  return false;
}

uint64_t NewRegion(uint64_t size, uint8_t fill) {
  uint64_t address = 0;
  if (PVVMAllocate(&address, size, kPVVMFlagsRegion) != kPVVMSuccess) return 0;
  std::memset(reinterpret_cast<void*>(address), fill, size);
  return address;
}

struct TCall {
  alignas(8) uint8_t message[kBuffer];
  int32_t result = -1;
  const TPVMessageHeader& Header() const {
    return *reinterpret_cast<const TPVMessageHeader*>(message);
  }
  TBody Body() const {
    TBody body;
    std::memcpy(&body, message + BodyOffset(DescriptorCount(message)), sizeof body);
    return body;
  }
};

// One request and its answer on the calling thread's reply port.
void Call(TCall& call, PVPortName server, const std::vector<TRegion>& regions, const TBody& body,
          uint32_t receiveSize = kBuffer, uint32_t options = 0, uint32_t timeout = 0) {
  const PVPortName reply = PVIPCReplyPortGet();
  const uint32_t size = BuildRequest(call.message, server, reply, regions, body);
  call.result = PVIPCMessage(call.message, kPVIPCSendMsg | kPVIPCReceiveMsg | options, size,
                             receiveSize, reply, timeout, kPVPortNull);
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fRuntime.Path().empty()); }
  PVPortName LookUp() {
    PVPortName port = 0;
    std::string reason;
    EXPECT_EQ(PVNamesLookUp(kService, &port, &reason), kPVNamesSuccess) << reason;
    return port;
  }
  TPrivateRuntimeDirectory fRuntime;
};

// Regions leave the sender with the send (the memfd one's mapping is gone from the maps) and
// arrive as regions the receiver owns; the answer brings regions back the same way. The
// descriptors a receiver finds are the transport's: where the region is, the size mapped.
TEST_F(TransportTest, RegionsMoveBothWays) {
  TPeer peer(kService);
  ASSERT_GT(peer.Pid(), 0);
  const PVPortName server = LookUp();
  const uint64_t page = PVVMPageSize();
  const uint64_t largeSize = 1024 * 1024;
  const uint64_t small = NewRegion(page, 0x11);
  const uint64_t large = NewRegion(largeSize, 0x22);
  ASSERT_TRUE(small && large);
  const uint64_t regionsBefore = PVVMRegionCount();

  // Sent first and received after, so that the answer's regions cannot stand where the
  // request's were while the test looks.
  TCall call;
  const PVPortName reply = PVIPCReplyPortGet();
  const uint32_t size = BuildRequest(
      call.message, server, reply,
      {{small, static_cast<uint32_t>(page)}, {large, static_cast<uint32_t>(largeSize)}},
      {kEcho, 0, 1, 2});
  ASSERT_EQ(PVIPCMessage(call.message, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull),
            kPVIPCSuccess);
  EXPECT_FALSE(PVVMRegionFind(small, page, nullptr))
      << "the sender's pages are gone after the send";
  EXPECT_FALSE(Mapped(large)) << "the sender's memfd region is unmapped after the send";
  EXPECT_EQ(PVVMRegionCount(), regionsBefore - 2);
  call.result = PVIPCMessage(call.message, kPVIPCReceiveMsg, 0, kBuffer, reply, 0, kPVPortNull);
  ASSERT_EQ(call.result, kPVIPCSuccess);

  EXPECT_EQ(call.Header().id, kReplyID);
  EXPECT_EQ(call.Header().size, BodyOffset(2) + sizeof(TBody));
  EXPECT_EQ(call.Header().localPort, PVIPCReplyPortGet());
  TPVMessageTrailer trailer;
  std::memcpy(&trailer, call.message + call.Header().size, sizeof trailer);
  EXPECT_EQ(trailer.size, kPVIPCTrailerSize);
  ASSERT_EQ(DescriptorCount(call.message), 2u);
  const uint64_t sizes[2] = {page, largeSize};
  const uint8_t fills[2] = {0x11, 0x22};
  for (uint32_t i = 0; i < 2; ++i) {
    const TPVOutOfLineDescriptor d = Descriptor(call.message, i);
    ASSERT_NE(d.address, 0u);
    EXPECT_EQ(d.size, sizes[i]);
    EXPECT_TRUE(PVVMRegionFind(d.address, d.size, nullptr));
    const auto* bytes = reinterpret_cast<const uint8_t*>(d.address);
    EXPECT_EQ(bytes[0], fills[i] + 1);
    EXPECT_EQ(bytes[1], fills[i]);
    EXPECT_EQ(bytes[d.size - 1], fills[i] + 1);
  }
  EXPECT_EQ(PVVMRegionCount(), regionsBefore) << "two regions left, two arrived";
  ReleaseRegions(call.message);

  // A fresh region of the peer's: its bytes, zeros behind them, whole pages.
  Call(call, server, {}, {kFresh, 5000, 0, 0});
  ASSERT_EQ(call.result, kPVIPCSuccess);
  const TPVOutOfLineDescriptor d = Descriptor(call.message, 0);
  ASSERT_NE(d.address, 0u);
  EXPECT_EQ(d.size, PVVMRoundToPage(5000));
  const auto* bytes = reinterpret_cast<const uint8_t*>(d.address);
  EXPECT_EQ(bytes[4999], static_cast<uint8_t>(4999 * 7));
  EXPECT_EQ(bytes[5000], 0);
  ReleaseRegions(call.message);
  PVIPCPortRelease(server);
}

// However the answer is lost, the waiting client gets the no-reply notification and no hang.
TEST_F(TransportTest, LostAnswersGiveTheNoReplyNotification) {
  const struct {
    EBehaviour behaviour;
    bool killPeer;
    const char* label;
  } cases[] = {
      {kDrop, false, "right dropped"},
      {kExit, false, "peer ends while answering"},
      {kNever, true, "peer killed before it answers"},
  };
  for (const auto& c : cases) {
    TPeer peer(kService);
    ASSERT_GT(peer.Pid(), 0);
    const PVPortName server = LookUp();
    std::thread killer;
    if (c.killPeer) {
      killer = std::thread([&peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.Kill();
      });
    }
    TCall call;
    Call(call, server, {{NewRegion(4096, 1), 4096}}, {c.behaviour, 0, 0, 0});
    if (killer.joinable()) killer.join();
    EXPECT_EQ(call.result, kPVIPCSuccess) << c.label;
    EXPECT_EQ(call.Header().id, kPVIPCNoReplyNotificationID) << c.label;
    EXPECT_EQ(call.Header().size, sizeof(TPVMessageHeader)) << c.label;
    EXPECT_EQ(call.Header().localPort, PVIPCReplyPortGet()) << c.label;
    PVIPCPortRelease(server);
  }
}

// A right kept unanswered is just a wait: the receive's time-out ends it.
TEST_F(TransportTest, KeptRightWaitsUntilTheTimeOut) {
  TPeer peer(kService);
  const PVPortName server = LookUp();
  TCall call;
  Call(call, server, {}, {kNever, 0, 0, 0}, kBuffer, kPVIPCReceiveTimeout, 50);
  EXPECT_EQ(call.result, kPVIPCReceiveTimedOut);
  PVIPCReplyPortDestroy(PVIPCReplyPortGet());
  PVIPCPortRelease(server);
}

// An answer that arrives after its client gave up is never taken for the client's next
// answer: neither when the thread destroyed its reply port nor when it kept it.
TEST_F(TransportTest, LateAnswerIsNeverTakenForALaterOne) {
  TPeer peer(kService);
  const PVPortName server = LookUp();
  for (bool destroy : {true, false}) {
    const PVPortName before = PVIPCReplyPortGet();
    TCall call;
    Call(call, server, {}, {kLate, 100, 1, 0}, kBuffer, kPVIPCReceiveTimeout, 10);
    ASSERT_EQ(call.result, kPVIPCReceiveTimedOut);
    if (destroy) PVIPCReplyPortDestroy(before);
    EXPECT_EQ(PVIPCReplyPortGet() != before, destroy);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the late answer is there now
    Call(call, server, {}, {kEcho, 0, 2, 0});
    ASSERT_EQ(call.result, kPVIPCSuccess);
    EXPECT_EQ(call.Header().id, kReplyID);
    EXPECT_EQ(call.Body().tag0, 2u) << (destroy ? "destroyed" : "kept") << " reply port";
  }
  PVIPCPortRelease(server);
}

TEST_F(TransportTest, ReplyPortNames) {
  const PVPortName first = PVIPCReplyPortGet();
  EXPECT_TRUE(PVPortIsValid(first));
  EXPECT_EQ(PVIPCReplyPortGet(), first);
  PVIPCReplyPortHandBack(first);
  EXPECT_EQ(PVIPCReplyPortGet(), first);
  PVIPCReplyPortDestroy(first);
  const PVPortName second = PVIPCReplyPortGet();
  EXPECT_NE(second, first);
  PVPortName other = 0;
  std::thread([&other] { other = PVIPCReplyPortGet(); }).join();
  EXPECT_NE(other, second) << "each thread has its own";
  PVIPCReplyPortDestroy(other);  // another thread's port: ignored
  EXPECT_EQ(PVIPCReplyPortGet(), second);
}

// A send that fails gives up its regions all the same, and says why.
TEST_F(TransportTest, FailedSendsReleaseTheirRegions) {
  TPeer peer(kService);
  const PVPortName server = LookUp();
  const PVPortName reply = PVIPCReplyPortGet();
  enum EBreak { kNone, kSize, kBits, kLocal, kNotify };
  const struct {
    PVPortName port;
    EBreak broken;
    int32_t result;
    const char* label;
  } cases[] = {
      {kPVPortNull, kNone, kPVIPCSendInvalidDestination, "port 0"},
      {kPVPortDead, kNone, kPVIPCSendInvalidDestination, "dead port"},
      {0x7FFFFFF0, kNone, kPVIPCSendInvalidDestination, "a name nobody gave"},
      {server, kSize, kPVIPCSendInvalidData, "size not a multiple of 4"},
      {server, kBits, kPVIPCSendInvalidHeader, "unknown disposition"},
      {server, kLocal, kPVIPCSendInvalidReply, "another thread's reply port"},
      {server, kNotify, kPVIPCSendInvalidNotify, "a notification port"},
  };
  for (const auto& c : cases) {
    const uint64_t small = NewRegion(4096, 3), large = NewRegion(512 * 1024, 4);
    alignas(8) uint8_t message[kBuffer];
    uint32_t size = BuildRequest(message, c.port, reply, {{small, 4096}, {large, 512 * 1024}},
                                 {kEcho, 0, 0, 0});
    auto* header = reinterpret_cast<TPVMessageHeader*>(message);
    if (c.broken == kSize) size -= 2;
    if (c.broken == kBits) header->bits = kPVMsgBitsComplex | PVMsgBits(kPVMsgTypeCopySend, 22);
    if (c.broken == kLocal) header->localPort = reply + 1000;
    const int32_t result = PVIPCMessage(message, kPVIPCSendMsg | kPVIPCReceiveMsg, size, kBuffer,
                                        reply, 0, c.broken == kNotify ? reply : kPVPortNull);
    EXPECT_EQ(result, c.result) << c.label;
    const bool sizeIsReadable = c.broken != kSize && c.broken != kNotify;
    if (sizeIsReadable) {
      EXPECT_FALSE(PVVMRegionFind(small, 4096, nullptr)) << c.label;
      EXPECT_FALSE(Mapped(large)) << c.label;
    } else {
      PVVMDeallocate(small, 4096);
      PVVMDeallocate(large, 512 * 1024);
    }
  }
  // A region the layer never handed out is refused; the message's own regions still go.
  const uint64_t small = NewRegion(4096, 5);
  void* foreign = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  alignas(8) uint8_t message[kBuffer];
  const uint32_t size =
      BuildRequest(message, server, reply,
                   {{small, 4096}, {reinterpret_cast<uint64_t>(foreign), 4096}}, {kEcho, 0, 0, 0});
  EXPECT_EQ(PVIPCMessage(message, kPVIPCSendMsg, size, 0, 0, 0, 0), kPVIPCSendInvalidData);
  EXPECT_FALSE(PVVMRegionFind(small, 4096, nullptr));
  EXPECT_TRUE(Mapped(reinterpret_cast<uint64_t>(foreign)))
      << "memory the layer did not hand out is left alone";
  munmap(foreign, 4096);
  PVIPCPortRelease(server);
}

// A send right kept across a restart of its server reaches the new server; while nobody
// serves the name, a send fails with the invalid-destination code.
TEST_F(TransportTest, SendRightSurvivesARestartOfItsServer) {
  auto peer = std::make_unique<TPeer>(kService);
  const PVPortName server = LookUp();
  TCall call;
  Call(call, server, {}, {kEcho, 0, 1, 0});
  ASSERT_EQ(call.result, kPVIPCSuccess);
  peer->Kill();
  Call(call, server, {}, {kEcho, 0, 2, 0});
  EXPECT_EQ(call.result, kPVIPCSendInvalidDestination) << "the socket is stale";
  peer = std::make_unique<TPeer>(kService);
  ASSERT_GT(peer->Pid(), 0) << "a stale socket is replaced at check-in";
  Call(call, server, {}, {kEcho, 0, 3, 0});
  ASSERT_EQ(call.result, kPVIPCSuccess);
  EXPECT_EQ(call.Body().tag0, 3u);
  PVIPCPortRelease(server);
}

// An answer that does not fit the receive size is destroyed with its regions.
TEST_F(TransportTest, AnswerTooLargeIsDestroyed) {
  TPeer peer(kService);
  const PVPortName server = LookUp();
  const uint64_t before = PVVMRegionCount();
  TCall call;
  Call(call, server, {{NewRegion(4096, 1), 4096}}, {kEcho, 0, 0, 0},
       BodyOffset(1) + sizeof(TBody) + 4);
  EXPECT_EQ(call.result, kPVIPCReceiveTooLarge);
  EXPECT_EQ(PVVMRegionCount(), before);
  PVIPCReplyPortDestroy(PVIPCReplyPortGet());
  PVIPCPortRelease(server);
}

// Threads sharing one send right, served by several threads of one service port: each gets
// its own answers.
TEST_F(TransportTest, EachThreadGetsItsOwnAnswers) {
  TPeer peer(kService, 4);
  const PVPortName server = LookUp();
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TCall call;
      for (uint32_t i = 0; i < 200; ++i) {
        const uint64_t region = NewRegion(4096, static_cast<uint8_t>(t));
        Call(call, server, {{region, 4096}}, {kEcho, 0, t, i});
        if (call.result != kPVIPCSuccess || call.Header().id != kReplyID) {
          ++failed;
          continue;
        }
        const TBody body = call.Body();
        const auto* bytes = reinterpret_cast<const uint8_t*>(Descriptor(call.message, 0).address);
        if (body.tag0 != t || body.tag1 != i || bytes[1] != t) ++wrong;
        ReleaseRegions(call.message);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  PVIPCPortRelease(server);
}

// A serving thread may wait on a service's one connection alone while another waits on the
// whole service. Whatever the number of serving threads, a second client is answered while
// the first one is quiet, the first is answered again beside it and after it left, and a
// third is answered after the first client's thread ended.
TEST_F(TransportTest, EveryClientIsAnsweredWhateverTheServingThreads) {
  for (const int servingThreads : {1, 2, 4}) {
    SCOPED_TRACE(servingThreads);
    TPeer peer(kService, servingThreads);
    const PVPortName server = LookUp();
    // Answered within the time-out, or the call fails.
    auto answered = [server](uint32_t tag) {
      TCall call;
      Call(call, server, {}, {kEcho, 0, tag, 0}, kBuffer, kPVIPCReceiveTimeout, 5000);
      return call.result == kPVIPCSuccess && call.Header().id == kReplyID &&
             call.Body().tag0 == tag;
    };
    for (uint32_t i = 0; i < 20; ++i)
      EXPECT_TRUE(answered(i)) << "first client alone, request " << i;
    std::thread([&] {
      EXPECT_TRUE(answered(100)) << "second client while the first is quiet";
    }).join();
    EXPECT_TRUE(answered(1)) << "first client after the second left";
    std::thread second([&] {
      for (uint32_t i = 0; i < 50; ++i)
        EXPECT_TRUE(answered(200 + i)) << "second client beside the first";
    });
    for (uint32_t i = 0; i < 50; ++i)
      EXPECT_TRUE(answered(300 + i)) << "first client beside the second";
    second.join();
    std::thread([&] {
      for (uint32_t i = 0; i < 5; ++i)
        EXPECT_TRUE(answered(400 + i)) << "a client whose thread then ends";
    }).join();
    std::thread([&] { EXPECT_TRUE(answered(500)) << "a third client after that"; }).join();
    EXPECT_TRUE(answered(2)) << "first client at the end";
    PVIPCReplyPortDestroy(PVIPCReplyPortGet());
    PVIPCPortRelease(server);
  }
}

// Closing a service ends every receive on it, that of a thread waiting on the one connection
// alone included.
TEST_F(TransportTest, ClosingAServiceEndsEveryReceive) {
  PVPortName service = kPVPortNull;
  ASSERT_EQ(PVNamesCheckIn(kService, &service), kPVNamesSuccess);
  std::atomic<int> ended{0};
  auto serve = [&] {
    Serve(service);
    ++ended;
  };
  std::thread first(serve), second(serve);
  const PVPortName server = LookUp();
  for (uint32_t i = 0; i < 20; ++i) {
    TCall call;
    Call(call, server, {}, {kEcho, 0, i, 0}, kBuffer, kPVIPCReceiveTimeout, 5000);
    EXPECT_EQ(call.result, kPVIPCSuccess);
  }
  PVIPCPortRelease(service);
  first.join();
  second.join();
  EXPECT_EQ(ended, 2);
  PVIPCPortRelease(server);
}

// A child made by fork talks on connections of its own, and a server's child never keeps a
// client's connection open: the client sees its server's death at once.
TEST_F(TransportTest, ForkedChildrenShareNoConnection) {
  TPeer peer(kService);
  const PVPortName server = LookUp();
  TCall call;
  Call(call, server, {}, {kEcho, 0, 1, 0});
  ASSERT_EQ(call.result, kPVIPCSuccess);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TCall mine;
    Call(mine, server, {}, {kEcho, 0, 7, 0});
    _exit(mine.result == kPVIPCSuccess && mine.Body().tag0 == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Call(call, server, {}, {kEcho, 0, 2, 0});
  ASSERT_EQ(call.result, kPVIPCSuccess);
  EXPECT_EQ(call.Body().tag0, 2u);
  PVIPCPortRelease(server);
}

// A server's child (a parser, say) holds none of the server's connections: when the server
// dies the client hears of it although the child lives on.
TEST_F(TransportTest, ServersChildHoldsNoClientConnection) {
  TPeer peer(kService);
  const PVPortName server = LookUp();
  const std::string pidPath = fRuntime.Path() + "/grandchild.pid";
  const uint64_t region = NewRegion(4096, 0);
  std::memcpy(reinterpret_cast<void*>(region), pidPath.c_str(), pidPath.size() + 1);
  const PVPortName reply = PVIPCReplyPortGet();
  TCall call;
  const uint32_t size =
      BuildRequest(call.message, server, reply, {{region, 4096}}, {kForkNever, 0, 0, 0});
  ASSERT_EQ(PVIPCMessage(call.message, kPVIPCSendMsg, size, 0, 0, 0, 0), kPVIPCSuccess);
  pid_t grandchild = -1;
  for (int i = 0; i < 200 && grandchild <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(pidPath);
    in >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  peer.Kill();
  call.result = PVIPCMessage(call.message, kPVIPCReceiveMsg | kPVIPCReceiveTimeout, 0, kBuffer,
                             reply, 2000, 0);
  kill(grandchild, SIGKILL);
  EXPECT_EQ(call.result, kPVIPCSuccess) << "the server's death is seen while its child lives";
  EXPECT_EQ(call.Header().id, kPVIPCNoReplyNotificationID);
  PVIPCPortRelease(server);
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Every descriptor the transport opens is close-on-exec, and a thread's connections go with
// the thread.
TEST_F(TransportTest, DescriptorsAreCloseOnExecAndEndWithTheirThread) {
  TPeer peer(kService);
  const std::set<int> before = OpenDescriptors();
  PVPortName service = 0;
  ASSERT_EQ(PVNamesCheckIn("org.glyphmill.other", &service), kPVNamesSuccess);
  const PVPortName server = LookUp();
  std::set<int> during;
  std::thread([&] {
    TCall call;
    Call(call, server, {{NewRegion(512 * 1024, 1), 512 * 1024}}, {kEcho, 0, 0, 0});
    EXPECT_EQ(call.result, kPVIPCSuccess);
    during = OpenDescriptors();
    ReleaseRegions(call.message);
  }).join();
  size_t opened = 0;
  for (int fd : during) {
    if (before.count(fd)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor
    ++opened;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " is not close-on-exec";
  }
  EXPECT_GT(opened, 2u);
  PVIPCPortRelease(server);
  PVIPCPortRelease(service);
  EXPECT_EQ(OpenDescriptors(), before) << "the thread's connection went with it";
}

constexpr uid_t kOtherUid = 65534;

// A server that runs under another uid is not talked to, and its socket is not taken over.
TEST_F(TransportTest, ServerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "running a peer under another uid needs root";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const std::string path = fRuntime.Path() + "/" + kService;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound while still root (the directory is root's), listening as the other user: the
    // listener's credentials are taken when it starts to listen.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0 || listen(fd, 8) != 0) _exit(3);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  PVPortName port = 0;
  std::string reason;
  const int32_t lookedUp = started ? PVNamesLookUp(kService, &port, &reason) : -1;
  const int32_t checkedIn = started ? PVNamesCheckIn(kService, &port) : -1;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(lookedUp, kPVNamesNotPermitted);
  EXPECT_NE(reason.find("another user"), std::string::npos) << reason;
  EXPECT_EQ(checkedIn, kPVNamesServiceActive) << "someone listens: the socket is not taken over";
}

// A client that runs under another uid is refused by the server before any request of it is
// received: it sees its connection closed.
TEST_F(TransportTest, ClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "running a peer under another uid needs root";
  PVPortName service = 0;
  ASSERT_EQ(PVNamesCheckIn(kService, &service), kPVNamesSuccess);
  const std::string path = fRuntime.Path() + "/" + kService;
  // Only so that the other user can reach the socket at all; the uid check is what refuses it.
  ASSERT_EQ(chmod(fRuntime.Path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    alignas(8) uint8_t message[64] = {};
    *reinterpret_cast<TPVMessageHeader*>(message) = TPVMessageHeader{0, 24, 0, 0, 0, 77};
    TPVWireOutgoing request;
    if (request.Build(EPVWireKind::kRequest, 1, message, 24) != kPVIPCSuccess) _exit(4);
    sendmsg(fd, request.Message(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) _exit(5);
    // End-of-file, or a reset when the server closed with the request still unread.
    char byte;
    const ssize_t got = recv(fd, &byte, 1, 0);
    _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 6);
  }
  alignas(8) uint8_t message[256];
  const int32_t received = PVIPCMessage(message, kPVIPCReceiveMsg | kPVIPCReceiveTimeout, 0,
                                        sizeof message, service, 1000, 0);
  int status = 0;
  waitpid(child, &status, 0);
  chmod(fRuntime.Path().c_str(), 0700);
  EXPECT_EQ(received, kPVIPCReceiveTimedOut) << "no request of the other user arrives";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the other user's client sees its connection closed; status " << status;
  PVIPCPortRelease(service);
}

}  // namespace
