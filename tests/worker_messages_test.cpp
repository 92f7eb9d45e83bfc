// The worker message routines against a peer process: a peer killed before it answers, and a
// soak of eight threads whose peer answers, fails, answers late, malforms or drops at random.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"
#include "tests/process_mappings.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_port.h"

namespace {

using transport_test::ProcessMappings;
using transport_test::TProcessMappings;

constexpr char kService[] = "org.glyphmill.test.messages";
constexpr uint32_t kPage = 4096;
constexpr uint32_t kLarge = 256 * 1024;  // travels as a mapping

// What the client asks the peer to do with a request: the first word of the request's region.
enum EBehaviour : uint32_t {
  kAnswer = 1,      // the answer the request deserves, carrying the request's tag back
  kError = 2,       // an error reply with return code 1000 + (tag % 7)
  kMalformed = 3,   // a reply of the wrong form (a region reply with a region: the count past it)
  kLate = 4,        // kAnswer after a millisecond or two
  kDrop = 5,        // the reply right dropped unanswered
  kLargeAnswer = 6, // kAnswer with a large region (region replies)
  kHang = 7,        // tell the test, then wait to be killed
};

// A peer process: checks the service in, serves with `threads` threads until it is killed.
// The test's ready pipe gets one byte when it serves, and one more for each kHang request.
class TPeerProcess {
 public:
  explicit TPeerProcess(int threads) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    pvbase::TUniqueFd readEnd(pipeEnds[0]);
    pvbase::TUniqueFd writeEnd(pipeEnds[1]);
    fPid = fork();
    if (fPid == 0) {
      readEnd.Reset();
      Serve(threads, writeEnd.Get());
      _exit(0);
    }
    writeEnd.Reset();
    fEvents = std::move(readEnd);
    fReady = fPid > 0 && WaitForEvent();
  }
  ~TPeerProcess() { Kill(); }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  bool Ready() const { return fReady; }
  bool WaitForEvent() {
    char byte = 0;
    return read(fEvents.Get(), &byte, 1) == 1;
  }
  void Kill() {
    if (fPid <= 0) return;
    kill(fPid, SIGKILL);
    waitpid(fPid, nullptr, 0);
    fPid = -1;
  }

 private:
  static void Serve(int threads, int events) {
    PVPortName service = kPVPortNull;
    if (PVNamesCheckIn(kService, &service) != 0) _exit(1);
    Signal(events);
    std::vector<std::thread> servers;
    for (int t = 0; t < threads; ++t)
      servers.emplace_back([=] { ServeRequests(service, events, t); });
    for (std::thread& server : servers) server.join();
  }

  static void Signal(int events) {
    const char byte = 1;
    if (write(events, &byte, 1) != 1) _exit(1);
  }

  static void ServeRequests(PVPortName service, int events, int seed) {
    alignas(8) static thread_local uint8_t buffer[kPVIPCMaxMessageSize + kPVIPCTrailerSize];
    std::minstd_rand random(static_cast<unsigned>(seed + 1));
    const auto pageSize = static_cast<uint32_t>(PVVMPageSize());
    for (;;) {
      if (PVIPCMessage(buffer, kPVIPCReceiveMsg, 0, sizeof buffer, service, 0, kPVPortNull) != 0)
        continue;
      const PVPortName right = pvbase::LoadHost<uint32_t>(buffer + kGMRemotePortOffset);
      TGMRequest request;
      if (GMParseRequest(buffer, pageSize, &request) != 0 || request.regions[0].address == 0) {
        PVIPCPortRelease(right);
        continue;
      }
      const auto* words = reinterpret_cast<const uint32_t*>(request.regions[0].address);
      const uint32_t behaviour = words[0];
      const uint32_t tag = words[1];
      PVVMDeallocate(request.regions[0].address, request.regions[0].size);
      if (behaviour == kHang) {
        Signal(events);
        pause();
      }
      if (behaviour == kDrop) {
        PVIPCPortRelease(right);
        continue;
      }
      if (behaviour == kLate)
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 1000));
      const uint32_t replyId = request.id + kGMReplyIdOffset;
      uint32_t size = 0;
      if (behaviour == kError) {
        size = GMBuildErrorReply(buffer, replyId, static_cast<int32_t>(1000 + tag % 7));
      } else if (request.id == kGMResolveBookmarkRequestId) {
        size = GMBuildBookmarkReply(buffer, 0, ("file:///" + std::to_string(tag)).c_str());
        if (behaviour == kMalformed)
          pvbase::StoreHost<uint32_t>(buffer + kGMBookmarkReplyStringCountOffset, 0);
      } else {
        const uint32_t regionSize = behaviour == kLargeAnswer ? kLarge : kPage;
        uint64_t region = 0;
        PVVMAllocate(&region, regionSize, kPVVMFlagsRegion);
        std::memcpy(reinterpret_cast<void*>(region), &tag, sizeof tag);
        const uint32_t count = behaviour == kMalformed ? regionSize + 1 : regionSize - 3;
        size = GMBuildRegionReply(buffer, replyId, TGMRegion{region, count});
        pvbase::StoreHost<uint32_t>(buffer + kGMFirstDescriptorOffset + 12, regionSize);
      }
      pvbase::StoreHost(buffer + kGMRemotePortOffset, right);
      PVIPCMessage(buffer, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
    }
  }

  pid_t fPid = -1;
  pvbase::TUniqueFd fEvents;
  bool fReady = false;
};

// A request region whose first words tell the peer what to do.
uint64_t Request(uint32_t behaviour, uint32_t tag) {
  uint64_t region = 0;
  if (PVVMAllocate(&region, kPage, kPVVMFlagsRegion) != kPVVMSuccess) return 0;
  auto* words = reinterpret_cast<uint32_t*>(region);
  words[0] = behaviour;
  words[1] = tag;
  return region;
}

int CountEntries(const char* directory) {
  DIR* d = opendir(directory);
  if (d == nullptr) return -1;
  int count = 0;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

class WorkerMessages : public testing::Test {
 protected:
  TPrivateRuntimeDirectory fDirectory;
};

TEST_F(WorkerMessages, APeerKilledBeforeItAnswersGivesServerDied) {
  TPeerProcess peer(1);
  ASSERT_TRUE(peer.Ready());
  PVPortName port = kPVPortNull;
  ASSERT_EQ(PVNamesLookUp(kService, &port), 0);
  std::thread killer([&] {
    if (peer.WaitForEvent()) peer.Kill();  // the peer holds the request: end it now
  });
  OOLMemory reply;
  EXPECT_EQ(GMSendGetDirectoryInfoSandboxed(port, "file:///fonts/", Request(kHang, 0), kPage,
                                            &reply.fAddress, &reply.fSize),
            kServerDied);
  killer.join();
  EXPECT_EQ(reply.fAddress, 0u);
  EXPECT_EQ(reply.fSize, 0u);
  // Nobody serves the name any more.
  char url[2048] = "";
  EXPECT_EQ(GMSendResolveBookmark(port, Request(kAnswer, 1), kPage, url),
            kPVIPCSendInvalidDestination);
  PVIPCPortRelease(port);
}

TEST_F(WorkerMessages, ACachedPortKeepsWorkingWhenThePeerRestarts) {
  std::atomic<PVPortName> cache{0};
  std::optional<TPeerProcess> peer(std::in_place, 1);
  ASSERT_TRUE(peer->Ready());
  // The service's name as the worker classes look it up: the test peer's, without a suffix.
  const PVPortName port = QNGetServicePort(cache, kService, [](const char*, PVPortName* found) {
    return PVNamesLookUp(kService, found);
  }, [](PVPortName unused) { PVIPCPortRelease(unused); });
  ASSERT_TRUE(PVPortIsValid(port));
  char url[2048] = "";
  EXPECT_EQ(GMSendResolveBookmark(port, Request(kAnswer, 1), kPage, url), 0);
  peer.reset();  // killed
  EXPECT_EQ(GMSendResolveBookmark(port, Request(kAnswer, 2), kPage, url),
            kPVIPCSendInvalidDestination);
  peer.emplace(1);
  ASSERT_TRUE(peer->Ready());
  EXPECT_EQ(QNGetServicePort(cache, kService), port);  // still cached: no look-up
  EXPECT_EQ(GMSendResolveBookmark(port, Request(kAnswer, 3), kPage, url), 0);
  EXPECT_STREQ(url, "file:///3");
  PVIPCPortRelease(port);
}

// Mostly answers; some errors, malformed replies and large regions; a few drops and late ones.
uint32_t Pick(std::minstd_rand& random) {
  const auto r = random() % 32;
  if (r == 0) return kLate;
  if (r == 1) return kDrop;
  if (r < 5) return kError;
  if (r < 8) return kMalformed;
  if (r < 10) return kLargeAnswer;
  return kAnswer;
}

// What the status of a call with behaviour must be.
int32_t Deserved(uint32_t behaviour, uint32_t tag) {
  switch (behaviour) {
    case kError:
      return static_cast<int32_t>(1000 + tag % 7);
    case kMalformed:
      return kReplyTypeError;
    case kDrop:
      return kServerDied;
    default:
      return 0;
  }
}

TEST_F(WorkerMessages, SoakOfEightThreadsAgainstAnUnreliablePeer) {
  TPeerProcess peer(4);
  ASSERT_TRUE(peer.Ready());
  PVPortName port = kPVPortNull;
  ASSERT_EQ(PVNamesLookUp(kService, &port), 0);
  constexpr int kThreads = 8;
  constexpr int kCalls = 10000;

  std::atomic<int> wrong{0};
  auto run = [&](int calls) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(t + 100));
        for (int i = 0; i < calls; ++i) {
          const auto tag = static_cast<uint32_t>(t * 1000000 + i);
          const uint32_t behaviour = Pick(random);
          const int32_t deserved = Deserved(behaviour, tag);
          if (i % 2 == 0) {
            char url[2048] = "";
            const int32_t status = GMSendResolveBookmark(port, Request(behaviour, tag), kPage, url);
            if (status != deserved ||
                (status == 0 && std::string(url) != "file:///" + std::to_string(tag))) {
              ++wrong;
            }
          } else {
            OOLMemory reply;
            const int32_t status = GMSendResolveBookmarks(port, Request(behaviour, tag), kPage,
                                                          &reply.fAddress, &reply.fSize);
            if (status != deserved) ++wrong;
            if (status == 0 && (reply.fAddress == 0 ||
                                *reinterpret_cast<const uint32_t*>(reply.fAddress) != tag)) {
              ++wrong;
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };

  run(200);  // every thread's connection and reply port made, the page pool filled
  const int fds = CountEntries("/proc/self/fd");
  const std::optional<TProcessMappings> maps = ProcessMappings();
  ASSERT_TRUE(maps);
  const uint64_t regions = PVVMRegionCount();
  const uint64_t poolPages = PVVMPoolPageCount();
  run(kCalls);
  EXPECT_EQ(wrong.load(), 0);
  // Threads that end release their reply ports and connections.
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(PVVMRegionCount(), regions) << "regions left behind";
  const std::optional<TProcessMappings> after = ProcessMappings();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->memfd, maps->memfd);
  // Each page the pool gained may add a mapping, and the heap and a sanitizer's runtime map a
  // little as they go (their reservations are not counted: process_mappings.h); a mapping left
  // per call would show as thousands.
  const uint64_t poolGrowth = PVVMPoolPageCount() - std::min(PVVMPoolPageCount(), poolPages);
  EXPECT_LE(after->counted, maps->counted + 32 + poolGrowth);
  PVIPCPortRelease(port);
}

}  // namespace
