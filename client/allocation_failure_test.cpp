// Every query with the Nth allocation of its thread failing, for every N up to all the query
// makes, with a small reply and a large one: the query throws std::bad_alloc, and afterwards
// its lock is free, no region or descriptor is left, the next query gets its own answer and,
// under AddressSanitizer (where the value library keeps no freed blocks), every block the query
// took is given back. (This binary replaces operator new; under AddressSanitizer a value left
// behind is also a leak at exit.)
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/client_test_support.h"
#include "client/glyphmill.h"
#include "client/glyphmill_internal.h"
#include "platform/base/open_descriptors_testing.h"
#include "platform/base/sanitizer_build.h"
#include "platform/vm/vm_region.h"
#include "worker-transport/message_format.h"

namespace {

// The allocation of the calling thread that is to fail (1 = the next one); 0: none.
thread_local long tFailAllocation = 0;
// Allocations of the calling thread while counting.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
// Blocks that a thread counting them was handed and that are not yet freed, by whichever
// thread frees them: each block carries, in front, whether its allocation was counted.
thread_local bool tTracking = false;
std::atomic<long> gLiveBlocks{0};
constexpr std::size_t kTagBytes = alignof(std::max_align_t);

#if GM_REPLACES_OPERATOR_NEW
void* Allocate(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (tFailAllocation > 0 && --tFailAllocation == 0) throw std::bad_alloc();
  auto* block = static_cast<unsigned char*>(std::malloc(size + kTagBytes));
  if (block == nullptr) throw std::bad_alloc();
  block[0] = tTracking ? 1 : 0;
  if (tTracking) gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return block + kTagBytes;
}
void Free(void* memory) {
  if (memory == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(memory) - kTagBytes;
  if (block[0] == 1) gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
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

bool IsFree(pthread_mutex_t* lock) {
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

// True once count() is at most bound, within a second.
template <typename TCount, typename TBound>
bool SettlesAtMost(TCount count, TBound bound) {
  for (int i = 0; i < 1000; ++i) {
    if (count() <= bound) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

const char kFont[] = "file:///gm-client/fonts/a.ttf";

// An answer of about bytes of stream: strings of 1,000 bytes, and a data value for the rest, so
// that a large one travels as a mapping and is read as many values.
PVRef<const void> MakeSizedAnswer(size_t bytes) {
  PVRef<PVArray> answer = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
  for (size_t i = 0; i < bytes / 4000; ++i) {
    std::string text = std::to_string(i);
    text.resize(1000, 's');
    PVArrayAppendValue(answer.get(), MakeString(text).get());
  }
  PVArrayAppendValue(answer.get(), MakeData(std::string(bytes - bytes / 4, 'd')).get());
  return PVRef<const void>::Adopt(answer.release());
}

struct TQuery {
  const char* label;
  std::function<const void*()> ask;
  pthread_mutex_t* lock;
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
       &TORVGlyphmill::sLock, true},
      {"table CopyDomainInfo", [&vt] { return vt.CopyDomainInfo(kPVUserDomainMask, false); },
       &TORVGlyphmill::sLock, true},
      {"table CopyORVRegistrationInfo",
       [&vt, url]() -> const void* { return vt.CopyORVRegistrationInfo(url().get(), 1); },
       &TORVGlyphmill::sLock, false},
      {"table CopyResolvedURL",
       [&vt]() -> const void* { return vt.CopyResolvedURL(MakeData("bookmark").get()); },
       &TORVGlyphmill::sLock, false},
  };
}

class AllocationFailure : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    if (!GM_REPLACES_OPERATOR_NEW) GTEST_SKIP() << "operator new cannot be replaced in this build";
    ASSERT_TRUE(worker.Ready()) << worker.Failure();
    fAnswer = MakeSizedAnswer(GetParam());
    const std::string stream = GMFlattenForTesting(fAnswer.get());
    worker.SetScript([stream](const TRecordedRequest& request) {
      TScriptedAnswer answer = TScriptedAnswer::Region(stream);
      if (request.id == kGMGetORVRegistrationInfoForFontRequestId ||
          request.id == kGMResolveBookmarkRequestId) {
        answer.region.clear();  // the registration reply's blob: none
        answer.url = "file:///gm-client/registered.ttf";
      }
      return answer;
    });
  }

  bool IsAnswer(const TQuery& query, const void* answer) const {
    if (!query.resurrects)
      return PVEqual(answer, MakeURL("file:///gm-client/registered.ttf").get());
    return PVEqual(answer, fAnswer.get());
  }

  TScriptedWorker& worker = TClientTestWorld::Get().Worker();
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
      // At most as many as before, once the worker's threads in this process are done with the
      // connection and regions of theirs that a failed request left them.
      const std::string at = "allocation " + std::to_string(n) + " of " + std::to_string(total);
      ASSERT_TRUE(SettlesAtMost([] { return PVVMRegionCount(); }, regions)) << at;
      ASSERT_TRUE(SettlesAtMost(MemfdMappings, mappings)) << at;
      ASSERT_TRUE(SettlesAtMost(pvbase::OpenDescriptors, descriptors)) << at;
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
    worker.Clear();
    EXPECT_EQ(missed, 0) << "of " << total << " failed allocations, some did not reach the caller";
  }
}

// A reply of a few hundred bytes (copied inside the message) and one of 600 KiB (a mapping).
INSTANTIATE_TEST_SUITE_P(Replies, AllocationFailure,
                         ::testing::Values(size_t{400}, size_t{600} << 10),
                         [](const auto& reply) { return reply.param < 4096 ? "small" : "large"; });

}  // namespace
