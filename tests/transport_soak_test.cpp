// Eight threads on one send right against a peer that at random answers, answers with an
// error, answers in the wrong form, answers late or drops the right: every call gets what its
// request asked for, no answer reaches the wrong thread, and nothing leaks: descriptors,
// mappings, regions.

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/open_descriptors_testing.h"
#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"
#include "tests/process_mappings.h"
#include "tests/transport_peer.h"

namespace {

using namespace transport_test;

constexpr const char* kService = "org.glyphmill.soak";
constexpr int kThreads = 8;

using pvbase::OpenDescriptors;

int Rounds() {
  if (const char* rounds = std::getenv("GM_SOAK_ROUNDS")) return std::atoi(rounds);
  return 10000;
}

// One thread's calls; returns how many got something other than what they asked for.
int Run(PVPortName server, uint32_t thread, int rounds) {
  std::mt19937 random(thread * 7919 + 1);
  int wrong = 0;
  alignas(8) uint8_t message[4096];
  for (int i = 0; i < rounds; ++i) {
    const uint32_t dice = static_cast<uint32_t>(random() % 100);
    TBody body{kEcho, 0, thread, static_cast<uint32_t>(i)};
    if (dice < 15) body = {kError, 1000 + thread, thread, static_cast<uint32_t>(i)};
    else if (dice < 25) body.behaviour = kWrongForm;
    else if (dice < 35) body.behaviour = kDrop;
    else if (dice < 37)
      body = {kLate, static_cast<uint32_t>(1 + random() % 3), thread, static_cast<uint32_t>(i)};
    const uint64_t size = dice == 99 ? 256 * 1024 : 4096;  // now and then a memfd region
    uint64_t region = 0;
    if (PVVMAllocate(&region, size, kPVVMFlagsRegion) != kPVVMSuccess) return wrong + 1;
    reinterpret_cast<uint8_t*>(region)[1] = static_cast<uint8_t>(thread);

    const PVPortName reply = PVIPCReplyPortGet();
    const uint32_t sent =
        BuildRequest(message, server, reply, {{region, static_cast<uint32_t>(size)}}, body);
    const int32_t result =
        PVIPCMessage(message, kPVIPCSendMsg | kPVIPCReceiveMsg, sent, sizeof message, reply, 0, 0);
    const auto* header = reinterpret_cast<const TPVMessageHeader*>(message);
    if (result != kPVIPCSuccess) {
      ++wrong;
      PVIPCReplyPortDestroy(reply);
      continue;
    }
    bool right = false;
    switch (body.behaviour) {
      case kEcho:
      case kLate: {
        TBody back;
        std::memcpy(&back, message + BodyOffset(1), sizeof back);
        const TPVOutOfLineDescriptor d = Descriptor(message, 0);
        right = header->id == kReplyID && back.tag0 == thread &&
                back.tag1 == static_cast<uint32_t>(i) && d.size == size &&
                reinterpret_cast<const uint8_t*>(d.address)[1] == thread;
        ReleaseRegions(message);
        break;
      }
      case kError:
        right = header->id == kReplyID && header->size == 36 &&
                pvbase::LoadHost<uint32_t>(message + 32) == body.argument;
        break;
      case kWrongForm: {
        TBody back;
        std::memcpy(&back, message + 24, sizeof back);
        right =
            header->id == kReplyID && header->size == 60 && back.tag1 == static_cast<uint32_t>(i);
        break;
      }
      case kDrop:
        right = header->id == kPVIPCNoReplyNotificationID;
        break;
    }
    if (!right) ++wrong;
  }
  return wrong;
}

int RunAll(PVPortName server, int rounds) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { wrong += Run(server, t, rounds); });
  for (auto& t : threads) t.join();
  return wrong;
}

TEST(TransportSoak, EightThreadsAgainstAnUnreliablePeer) {
  TPrivateRuntimeDirectory runtime;
  TPeer peer(kService, kThreads);
  ASSERT_GT(peer.Pid(), 0);
  PVPortName server = 0;
  ASSERT_EQ(PVNamesLookUp(kService, &server), kPVNamesSuccess);
  // A first round brings the page pool and the threads' stacks to their steady state.
  ASSERT_EQ(RunAll(server, 50), 0);
  const size_t descriptors = OpenDescriptors();
  const std::optional<TProcessMappings> maps = ProcessMappings();
  ASSERT_TRUE(maps);
  const uint64_t regions = PVVMRegionCount();
  const uint64_t poolPages = PVVMPoolPageCount();

  EXPECT_EQ(RunAll(server, Rounds()), 0) << "calls that got what they did not ask for";

  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(PVVMRegionCount(), regions);
  const std::optional<TProcessMappings> after = ProcessMappings();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->memfd, maps->memfd) << "memfd regions left mapped";
  // The pool may have grown by a few pages, each of which can add one mapping, and the heap
  // and a sanitizer's runtime map a little more as they go (their reservations are not
  // counted: process_mappings.h); a leak per call would show as thousands of mappings.
  constexpr size_t kHeapGrowth = 32;
  EXPECT_LE(after->counted, maps->counted + kHeapGrowth +
                                (PVVMPoolPageCount() - std::min(PVVMPoolPageCount(), poolPages)));
  PVIPCPortRelease(server);
}

}  // namespace
