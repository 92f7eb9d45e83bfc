// The function table in a process of its own: the first calls of GetGlyphmillVT race here and
// nowhere before them, and an allocation failure can be made to happen inside a query (this
// binary replaces operator new).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "client/glyphmill.h"
#include "client/glyphmill_internal.h"
#include "client/client_test_support.h"

namespace {

// The allocation of the calling thread that is to fail (1 = the next one); 0: none.
thread_local int tFailAllocation = 0;

// ThreadSanitizer's runtime defines the allocation functions itself, and they cannot be
// replaced there (GM_REPLACES_OPERATOR_NEW is 0).
#if GM_REPLACES_OPERATOR_NEW
void* Allocate(std::size_t size) {
  if (tFailAllocation > 0 && --tFailAllocation == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
#endif

}  // namespace

#if GM_REPLACES_OPERATOR_NEW
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace {

bool IsFree(pthread_mutex_t* lock) {
  if (pthread_mutex_trylock(lock) != 0) return false;
  pthread_mutex_unlock(lock);
  return true;
}

// Must stay the first test of this binary: it makes the first calls.
TEST(FunctionTable, ConcurrentFirstCallsAllGetTheOneCompleteTable) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<const TGlyphmillVT*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) {
      }
      seen[i] = GetGlyphmillVT();
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  const TGlyphmillVT* vt = GetGlyphmillVT();
  ASSERT_NE(vt, nullptr);
  for (const TGlyphmillVT* each : seen) EXPECT_EQ(each, vt);
  static_assert(sizeof(TGlyphmillVT) == 7 * sizeof(void*), "seven pointers, nothing else");
  EXPECT_TRUE(vt->CopyDirectoryInfo && vt->CopyDomainInfo && vt->CopyRegistrationInfoForArray &&
              vt->CopyRegistrationInfo && vt->CopyORVRegistrationInfo && vt->CopyResolvedURLs &&
              vt->CopyResolvedURL);
}

// Each entry and query whose first allocation happens before anything is sent.
TEST(FunctionTable, AnAllocationFailureBelowPassesThroughAndReleasesTheLock) {
  if (!GM_REPLACES_OPERATOR_NEW) GTEST_SKIP() << "operator new cannot be replaced in this build";
  PVRef<const PVURL> url = MakeURL("file:///gm-client/fonts/a.ttf");
  PVRef<const PVArray> urls = MakeArray({url.get()});
  const TGlyphmillVT& vt = *GetGlyphmillVT();
  struct {
    const char* label;
    std::function<const void*()> call;
    pthread_mutex_t* lock;
  } cases[] = {
      {"entry 0", [&] { return vt.CopyDirectoryInfo(url.get()); }, &TORVGlyphmill::sLock},
      {"entry 1", [&] { return vt.CopyDomainInfo(1, false); }, &TORVGlyphmill::sLock},
      {"entry 2", [&] { return vt.CopyRegistrationInfoForArray(urls.get()); },
       &TORVGlyphmill::sLock},
      {"entry 3", [&] { return vt.CopyRegistrationInfo(url.get()); }, &TORVGlyphmill::sLock},
      {"entry 4", [&]() -> const void* { return vt.CopyORVRegistrationInfo(url.get(), 0); },
       &TORVGlyphmill::sLock},
      {"entry 5", [&] { return vt.CopyResolvedURLs(urls.get()); }, &TORVGlyphmill::sLock},
      {"TGlyphmill, retrying",
       [&] {
         const TGlyphmill glyphmill;
         return glyphmill.CopyRegistrationInfo(urls.get(), retry_t());
       },
       &TGlyphmill::sLock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tFailAllocation = 1;
    EXPECT_THROW(c.call(), std::bad_alloc);
    tFailAllocation = 0;
    EXPECT_TRUE(IsFree(c.lock));
  }
}

TEST(FunctionTable, EveryCallReturnsTheSameTable) { EXPECT_EQ(GetGlyphmillVT(), GetGlyphmillVT()); }

}  // namespace
