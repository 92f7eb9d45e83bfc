// Every query with the Nth allocation of its thread failing, for every N up to all the query
// makes, with a small reply and a large one, against the scripted worker in a process of its
// own (so that every region, descriptor and block of this process is the client's): the query
// throws std::bad_alloc, and afterwards its lock is free, no region, mapping or descriptor is
// left, the next query gets its own answer and, under AddressSanitizer (where the value library
// keeps no freed blocks for reuse), every block the query took is given back. This binary
// replaces operator new; under AddressSanitizer a value left behind is also a leak at exit.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "client/client_test_support.h"
#include "client/glyphmill.h"
#include "client/scripted_worker.h"
#include "platform/base/open_descriptors_testing.h"
#include "platform/base/sanitizer_build.h"
#include "platform/value/object_memory_testing.h"
#include "platform/vm/vm_region.h"
#include "tests/scripted_worker_process.h"

namespace {

// The allocation of the calling thread that is to fail (1 = the next one); 0: none.
thread_local long tFailAllocation = 0;
// Allocations of the calling thread while counting.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
// Blocks that a thread tracking them was handed and that are not yet freed, by whichever thread
// frees them. The blocks are the C library's own (the value library asks it for their sizes), so
// the tracked ones are kept in a table of their addresses that needs no allocation: open
// addressing, 0 for a slot never used, 1 for one whose block was freed.
thread_local bool tTracking = false;
std::atomic<long> gLiveBlocks{0};
constexpr size_t kTrackedSlots = size_t{1} << 20;
std::atomic<uintptr_t> gTracked[kTrackedSlots];

#if GM_REPLACES_OPERATOR_NEW
size_t SlotOf(uintptr_t block) { return (block >> 4) * 0x9E3779B97F4A7C15ULL >> 44; }

// Only the tracking thread adds.
[[maybe_unused]] void Track(void* memory) {
  const auto block = reinterpret_cast<uintptr_t>(memory);
  for (size_t i = SlotOf(block);; i = (i + 1) & (kTrackedSlots - 1)) {
    uintptr_t seen = gTracked[i].load(std::memory_order_relaxed);
    if ((seen == 0 || seen == 1) && gTracked[i].compare_exchange_strong(seen, block)) break;
  }
  gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] void Untrack(void* memory) {
  const auto block = reinterpret_cast<uintptr_t>(memory);
  for (size_t i = SlotOf(block);; i = (i + 1) & (kTrackedSlots - 1)) {
    uintptr_t seen = gTracked[i].load(std::memory_order_relaxed);
    if (seen == 0) return;
    if (seen == block && gTracked[i].compare_exchange_strong(seen, 1)) {
      gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
}

void* Allocate(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (tFailAllocation > 0 && --tFailAllocation == 0) throw std::bad_alloc();
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  if (tTracking) Track(block);
  return block;
}
void Free(void* memory) {
  if (memory == nullptr) return;
  Untrack(memory);
  std::free(memory);
}
#endif

}  // namespace

#if GM_REPLACES_OPERATOR_NEW
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Free(memory); }
#endif

namespace {

// The lock of TGlyphmill is free; with null, the table's is: a table call that returns as soon
// as it holds the lock (a null URL sends nothing) comes back, on another thread, within seconds.
bool IsFree(pthread_mutex_t* lock) {
  if (lock == nullptr) {
    std::future<const void*> call = std::async(
        std::launch::async, [] { return GetGlyphmillVT()->CopyRegistrationInfo(nullptr); });
    return call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  if (pthread_mutex_trylock(lock) != 0) return false;
  pthread_mutex_unlock(lock);
  return true;
}

int MemfdMappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);)
    count += line.find("/memfd:") != std::string::npos;
  return count;
}

const char kFont[] = "file:///gm-client/fonts/a.ttf";

struct TQuery {
  const char* label;
  std::function<const void*()> ask;
  pthread_mutex_t* lock;  // null: the table's
  bool resurrects;  // the answer is the reply region's value (else a URL from the reply)
};

std::vector<TQuery> Queries() {
  auto url = [] { return MakeURL(kFont); };
  auto urls = [] {
    auto a = MakeURL(kFont);
    auto b = MakeURL("file:///gm-client/fonts/b.otf");
    return MakeArray({a.get(), b.get()});
  };
  auto bookmarks = [] {
    auto one = MakeData("bookmark one");
    return MakeArray({one.get()});
  };
  const TGlyphmillVT& vt = *GetGlyphmillVT();
  return {
      {"CopyDirectoryInfo",
       [] { return TGlyphmill().CopyDirectoryInfo(MakeURL("file:///gm-client/fonts/").get()); },
       &TGlyphmill::sLock, true},
      {"CopyRegistrationInfo(url)",
       [url] { return TGlyphmill().CopyRegistrationInfo(url().get()); }, &TGlyphmill::sLock, true},
      {"CopyRegistrationInfo(array)",
       [urls] { return TGlyphmill().CopyRegistrationInfo(urls().get()); }, &TGlyphmill::sLock,
       true},
      {"CopyRegistrationInfo(array, retry)",
       [urls] { return TGlyphmill().CopyRegistrationInfo(urls().get(), retry_t()); },
       &TGlyphmill::sLock, true},
      {"CopyDomainInfo",
       [] { return TGlyphmill().CopyDomainInfo(kPVUserDomainMask | kPVLocalDomainMask, true); },
       &TGlyphmill::sLock, true},
      {"CopyResolvedURLs", [bookmarks] { return TGlyphmill().CopyResolvedURLs(bookmarks().get()); },
       &TGlyphmill::sLock, true},
      {"table CopyRegistrationInfo", [&vt, url] { return vt.CopyRegistrationInfo(url().get()); },
       nullptr, true},
      {"table CopyDomainInfo", [&vt] { return vt.CopyDomainInfo(kPVUserDomainMask, false); },
       nullptr, true},
      {"table CopyORVRegistrationInfo",
       [&vt, url]() -> const void* { return vt.CopyORVRegistrationInfo(url().get(), 1); },
       nullptr, false},
      {"table CopyResolvedURL",
       [&vt]() -> const void* { return vt.CopyResolvedURL(MakeData("bookmark").get()); },
       nullptr, false},
  };
}

// The worker's answers: count strings of length bytes and a data value; a region of 4 KiB is
// copied inside the message, one of 640 KiB travels as a mapping.
struct TReplySize {
  const char* label;
  PVIndex count;
  size_t length;
};

void PrintTo(const TReplySize& reply, std::ostream* out) { *out << reply.label; }

class AllocationFailure : public ::testing::TestWithParam<TReplySize> {
 protected:
  void SetUp() override {
    if (!GM_REPLACES_OPERATOR_NEW) GTEST_SKIP() << "operator new cannot be replaced in this build";
    ASSERT_TRUE(Worker().Ready());
    std::ofstream(Worker().Directory() + "/answers")
        << GetParam().count << ' ' << GetParam().length << '\n';
    fAnswer = GMMakeSizedAnswerForTesting(GetParam().count, GetParam().length);
    // The count of a query's allocations is taken once and must hold for every later query: a
    // trim of the thread's kept blocks, which follows the clock, would change it.
    pv::SetObjectMemoryTrimsForTesting(false);
  }
  void TearDown() override { pv::SetObjectMemoryTrimsForTesting(true); }

  bool IsAnswer(const TQuery& query, const void* answer) const {
    if (!query.resurrects) return PVEqual(answer, MakeURL(kGMScriptedURLForTesting).get());
    return PVEqual(answer, fAnswer.get());
  }

  // One worker for the process: the client keeps the ports it found for the life of the
  // process, in the runtime directory the first one named. Ended when the process exits.
  static scripted_worker_test::TScriptedWorkerProcess& Worker() {
    static scripted_worker_test::TScriptedWorkerProcess worker(GM_SCRIPTED_WORKER);
    return worker;
  }

  PVRef<const void> fAnswer;
};

TEST_P(AllocationFailure, AtEveryAllocationOfEveryQuery) {
  for (const TQuery& query : Queries()) {
    SCOPED_TRACE(query.label);
    // A few times without a failure: whatever is made once per process or kept for reuse
    // (ports, the string table's entries, the page table's spare entries) is made by now.
    for (int warm = 0; warm < 20; ++warm) {
      PVRef<const void> answer = PVAdopt(query.ask());
      ASSERT_TRUE(IsAnswer(query, answer.get()));
    }
    tAllocations = 0;
    tCounting = true;
    PVRef<const void> counted = PVAdopt(query.ask());
    tCounting = false;
    ASSERT_TRUE(IsAnswer(query, counted.get()));
    counted.reset();
    const long total = tAllocations;
    ASSERT_GT(total, 0);
    const uint64_t regions = PVVMRegionCount();
    const int mappings = MemfdMappings();
    const size_t descriptors = pvbase::OpenDescriptors();
    const long blocks = gLiveBlocks.load();
    long missed = 0;
    tTracking = true;  // the test thread's blocks from here on
    for (long n = 1; n <= total; ++n) {
      tFailAllocation = n;
      bool threw = false;
      try {
        PVRef<const void> answer = PVAdopt(query.ask());
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      tFailAllocation = 0;
      if (!threw) ++missed;
      ASSERT_TRUE(IsFree(query.lock)) << "allocation " << n << " of " << total;
      ASSERT_EQ(PVVMRegionCount(), regions) << "allocation " << n;
      ASSERT_EQ(MemfdMappings(), mappings) << "allocation " << n;
      ASSERT_EQ(pvbase::OpenDescriptors(), descriptors) << "allocation " << n;
      // The next query on this thread gets its own answer, not one left on the reply port.
      PVRef<const void> next = PVAdopt(query.ask());
      ASSERT_TRUE(IsAnswer(query, next.get())) << "after allocation " << n << " of " << total;
      next.reset();
      // Blocks are counted where the value library hands freed ones back at once: under
      // AddressSanitizer (elsewhere each thread keeps some for reuse).
      if (GM_ADDRESS_SANITIZER) {
        ASSERT_EQ(gLiveBlocks.load(), blocks) << "allocation " << n << " of " << total;
      }
    }
    tTracking = false;
    EXPECT_EQ(missed, 0) << "of " << total << " failed allocations, some did not reach the caller";
  }
}

// A reply of a few hundred bytes (copied inside the message) and one of 600 KiB (a mapping).
INSTANTIATE_TEST_SUITE_P(Replies, AllocationFailure,
                         ::testing::Values(TReplySize{"small", 2, 1000},
                                           TReplySize{"large", 64, 10000}),
                         [](const auto& reply) { return std::string(reply.param.label); });

}  // namespace
