// The per-thread lists of freed value-object blocks (object_memory_internal.h).
//
// A block's size is read back from the C library (malloc_usable_size), so callers may free
// without naming it; a block of usable size u is filed under u / 64 and the list under n hands
// out blocks for requests of up to n * 64 bytes. Blocks are taken from the C library rounded up
// to their step, so that a freed block files under the step it was taken for, and a caller that
// names the size it asked for (FreeObjectOfSize) files it there without asking.
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/base/sanitizer_build.h"
#include "platform/value/object_memory_internal.h"
#include "platform/value/object_memory_testing.h"

#define PV_KEEP_FREED_OBJECTS (!GM_ADDRESS_SANITIZER)
// A sanitizer's allocator stands in for the C library's, whose malloc_trim then walks arenas
// that were never made.
#define PV_TRIM_THE_C_LIBRARY (!GM_ADDRESS_SANITIZER && !GM_THREAD_SANITIZER)

namespace pv {
namespace {

constexpr size_t kStep = 64;

// Blocks come from operator new (so that a failure below reaches the caller as it always did)
// and go back through operator delete; the C library's malloc serves both, which is what lets
// FreeObject read a block's size back.
void* TakeFromLibrary(size_t bytes) { return ::operator new(bytes); }

#if PV_KEEP_FREED_OBJECTS

constexpr size_t kLists = kPVObjectCacheLargestBlock / kStep + 1;  // list 0 is never used

// A freed block holds the next one of its list in its first word.
struct TFreeBlock {
  TFreeBlock* next;
};

// Plain data, so that it needs no initialisation on a thread's first use.
struct TLists {
  TFreeBlock* heads[kLists];
  size_t bytes;  // of every block kept
};
thread_local TLists tLists;
thread_local bool tListsGone = false;  // the thread is ending and gave its blocks back

void GiveBlocksBack() {
  for (TFreeBlock*& head : tLists.heads) {
    while (TFreeBlock* block = head) {
      head = block->next;
      ::operator delete(block);
    }
  }
  tLists.bytes = 0;
}

// Gives the thread's blocks back when the thread ends; from then on its frees go straight to the
// C library.
struct TListsOwner {
  bool registered = false;
  ~TListsOwner() {
    tListsGone = true;
    GiveBlocksBack();
  }
};
thread_local TListsOwner tListsOwner;

#endif

// The list whose blocks serve a request of bytes (up to kPVObjectCacheLargestBlock).
size_t ListFor(size_t bytes) { return bytes == 0 ? 1 : (bytes + kStep - 1) / kStep; }

}  // namespace

void* AllocateObject(size_t bytes) {
  if (bytes > kPVObjectCacheLargestBlock) return TakeFromLibrary(bytes);
  const size_t list = ListFor(bytes);
#if PV_KEEP_FREED_OBJECTS
  if (TFreeBlock* block = tLists.heads[list]) {
    // The list's next block was freed long ago, by a graph's release, and its link is in its
    // own first word: asked for now, it is in cache when the next block of this size is taken.
    tLists.heads[list] = block->next;
    __builtin_prefetch(block->next, 1);
    tLists.bytes -= list * kStep;
    return block;
  }
#endif
  return TakeFromLibrary(list * kStep);
}

namespace {

// What the thread's releases have freed; plain data, as tLists.
struct TReleases {
  unsigned depth;        // of nested BeginRelease calls
  size_t freedSinceTrim;  // bytes of blocks freed (kept or not) since the last trim
  long lastTrimMilliseconds;  // of the monotonic clock; 0 before the first trim
  size_t trims;
};
thread_local TReleases tReleases;

std::atomic<bool> sTrimsEnabled{true};

long NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // Never 0, which stands for no trim yet.
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1;
}

// Gives the kept blocks back, then the C library's free pages.
void Trim() {
#if PV_KEEP_FREED_OBJECTS
  GiveBlocksBack();
#endif
#if PV_TRIM_THE_C_LIBRARY
  malloc_trim(0);
#endif
}

// Files the block under list when the thread keeps it, else gives it back to the C library.
void FreeToList(void* block, size_t list, size_t bytes) {
  tReleases.freedSinceTrim += bytes;
#if PV_KEEP_FREED_OBJECTS
  if (list >= 1 && list < kLists && !tListsGone &&
      tLists.bytes + list * kStep <= kPVObjectCacheBytes) {
    if (!tListsOwner.registered)
      tListsOwner.registered = true;  // the first use registers its destructor
    auto* freed = static_cast<TFreeBlock*>(block);
    freed->next = tLists.heads[list];
    tLists.heads[list] = freed;
    tLists.bytes += list * kStep;
    return;
  }
#else
  (void)list;
#endif
  ::operator delete(block);
}

}  // namespace

void FreeObject(void* block) {
  if (block == nullptr) return;
  const size_t usable = malloc_usable_size(block);
  FreeToList(block, usable / kStep, usable);
}

void FreeObjectOfSize(void* block, size_t bytes) {
  if (block == nullptr) return;
  // A block of up to the largest kept size was taken for its list's step (or reused from that
  // list), which its usable size shows; anything larger goes back to the C library as it came.
  const size_t list = bytes > kPVObjectCacheLargestBlock ? 0 : ListFor(bytes);
  assert(list == 0 || malloc_usable_size(block) / kStep == list);
  FreeToList(block, list, list == 0 ? bytes : list * kStep);
}

void BeginRelease() { ++tReleases.depth; }

void EndRelease() {
  TReleases& releases = tReleases;
  if (--releases.depth != 0 || releases.freedSinceTrim < kPVObjectTrimAfterBytes) return;
  if (!sTrimsEnabled.load(std::memory_order_relaxed)) return;
  const long now = NowMilliseconds();
  if (releases.lastTrimMilliseconds != 0 &&
      now - releases.lastTrimMilliseconds < kPVObjectTrimIntervalMilliseconds) {
    return;
  }
  Trim();
  releases.lastTrimMilliseconds = now;
  releases.freedSinceTrim = 0;
  ++releases.trims;
}

void SetObjectMemoryTrimsForTesting(bool enabled) {
  sTrimsEnabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace pv

void PVReleasesKeepFreedMemory() { pv::sTrimsEnabled.store(false, std::memory_order_relaxed); }

namespace pv {

TObjectMemoryState ObjectMemoryStateForTesting() {
#if PV_KEEP_FREED_OBJECTS
  const size_t kept = tLists.bytes;
#else
  const size_t kept = 0;
#endif
  return {kept, tReleases.trims, PV_KEEP_FREED_OBJECTS != 0};
}

}  // namespace pv
