#include "platform/value/object_memory_internal.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/value/object_memory_testing.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"

namespace {

struct TBlock {
  uint8_t* bytes;
  size_t size;
  uint8_t fill;
};

void Fill(const TBlock& block) { std::memset(block.bytes, block.fill, block.size); }

bool Intact(const TBlock& block) {
  for (size_t i = 0; i < block.size; ++i) {
    if (block.bytes[i] != block.fill) return false;
  }
  return true;
}

// Blocks of every size around the steps and the largest kept size, freed (with their size or
// without) and taken again in a random order: every block must hold its whole size without
// touching another, whichever list it came back from.
TEST(ObjectMemory, EveryBlockHoldsItsWholeSizeWhenTakenAgain) {
  std::vector<size_t> sizes = {0, 1, 7, 8, 63, 64, 65, 127, 128, 129, 1000, 1024, 1025,
                               pv::kPVObjectCacheLargestBlock - 1, pv::kPVObjectCacheLargestBlock,
                               pv::kPVObjectCacheLargestBlock + 1, 5000};
  std::mt19937 random(14);
  std::vector<TBlock> live;
  for (int round = 0; round < 20000; ++round) {
    if (live.empty() || random() % 3 != 0) {
      const size_t size = sizes[random() % sizes.size()];
      TBlock block{static_cast<uint8_t*>(pv::AllocateObject(size)), size,
                   static_cast<uint8_t>(round)};
      ASSERT_NE(block.bytes, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.bytes) % alignof(std::max_align_t), 0u);
      Fill(block);
      live.push_back(block);
    } else {
      const size_t i = random() % live.size();
      ASSERT_TRUE(Intact(live[i])) << "a block of " << live[i].size << " bytes was overwritten";
      if (random() % 2 == 0) {
        pv::FreeObject(live[i].bytes);
      } else {
        pv::FreeObjectOfSize(live[i].bytes, live[i].size);
      }
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (const TBlock& block : live) {
    EXPECT_TRUE(Intact(block)) << block.size;
    pv::FreeObject(block.bytes);
  }
  pv::FreeObject(nullptr);
  pv::FreeObjectOfSize(nullptr, 64);
}

// Blocks made on one thread and freed on others (as a graph handed to another thread is), by
// threads that then end: the blocks they kept go back, and nothing is handed out twice.
TEST(ObjectMemory, BlocksFreedOnOtherThreadsAndThreadsThatEnd) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::vector<void*>> made(kThreads);
  for (auto& blocks : made) {
    for (int i = 0; i < kPerThread; ++i)
      blocks.push_back(pv::AllocateObject(static_cast<size_t>(i % 40) * 50));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (void* block : made[static_cast<size_t>(t)]) pv::FreeObject(block);
      // Taken again on this thread, then freed once more before it ends.
      std::vector<void*> again;
      for (int i = 0; i < kPerThread; ++i)
        again.push_back(pv::AllocateObject(static_cast<size_t>(i % 40) * 50));
      std::vector<void*> sorted = again;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
          << "a block handed out twice";
      for (void* block : again) pv::FreeObject(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// An array of count strings, each its own object.
PVRef<const PVArray> StringsArray(size_t count) {
  std::vector<const void*> strings;
  for (size_t i = 0; i < count; ++i) {
    const std::string text = "a string of some length, " + std::to_string(i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<PVIndex>(text.size());
    strings.push_back(PVStringCreateWithBytes(bytes, length, kPVStringEncodingUTF8, false));
  }
  return PVAdopt(PVArrayCreateAdoptingValues(strings.data(), static_cast<PVIndex>(strings.size())));
}

// The end of a large graph's release gives the thread's blocks back, once per interval: a
// second large graph released right after keeps its blocks until a release after the interval;
// small releases alone never trim.
TEST(ObjectMemory, TheEndOfALargeReleaseGivesTheBlocksBackOncePerInterval) {
  // Enough strings of 64 bytes or more to free past the bound of one trim.
  const size_t large = 2 * pv::kPVObjectTrimAfterBytes / 64;
  std::thread([&] {
    PVRef<const PVArray> first = StringsArray(large);
    ASSERT_EQ(pv::ObjectMemoryStateForTesting().trims, 0u);
    first.reset();
    const pv::TObjectMemoryState trimmed = pv::ObjectMemoryStateForTesting();
    EXPECT_EQ(trimmed.trims, 1u);
    EXPECT_EQ(trimmed.keptBytes, 0u);

    const auto start = std::chrono::steady_clock::now();
    PVRef<const PVArray> second = StringsArray(large);
    second.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const pv::TObjectMemoryState kept = pv::ObjectMemoryStateForTesting();
    if (kept.trims == 1) {
      if (kept.keepsBlocks) {
        EXPECT_GT(kept.keptBytes, pv::kPVObjectTrimAfterBytes / 2);
      }
    } else {
      EXPECT_EQ(kept.trims, 2u);
      EXPECT_GE(elapsed, std::chrono::milliseconds(pv::kPVObjectTrimIntervalMilliseconds))
          << "a second trim within the interval";
    }

    // After the interval, the end of any release trims when a large one since the last trim
    // did not; then a small one alone does not.
    const bool owed = kept.trims == 1;
    constexpr auto kPastTheInterval =
        std::chrono::milliseconds(pv::kPVObjectTrimIntervalMilliseconds + 20);
    std::this_thread::sleep_for(kPastTheInterval);
    StringsArray(100).reset();
    const pv::TObjectMemoryState late = pv::ObjectMemoryStateForTesting();
    EXPECT_EQ(late.trims, kept.trims + (owed ? 1 : 0));
    EXPECT_EQ(late.keptBytes, owed ? 0u : late.keptBytes);
    std::this_thread::sleep_for(kPastTheInterval);
    StringsArray(100).reset();
    EXPECT_EQ(pv::ObjectMemoryStateForTesting().trims, late.trims) << "a small release trimmed";
  }).join();
}

}  // namespace
