/*
 * Replaces the process's malloc family and operators new and delete with versions that count
 * allocations and then call glibc's own __libc_ functions. The counts sit in shards that
 * AllocationCount sums, and a TAllocationMeter reports how far that sum has grown since it was
 * made. While a THeapPeakMeter lives, the same hooks also add and subtract block sizes to find the
 * peak. Allocations can come before any constructor has run, so the shared state needs no start-up
 * code, and nothing on the counting path may allocate, or it would call itself.
 */
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <new>

#ifndef GM_BENCH_COUNT_ALLOCATIONS
#define GM_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace gmbench {
namespace {
// Allocations counted in shards of a cache line each, a thread to a shard, so that threads that
// allocate at once do not pass one counter's line between them: the count of a benchmark on
// eight threads would otherwise measure the counter.
constexpr size_t kShards = 64;
struct alignas(64) TShard {
  std::atomic<uint64_t> count{0};
};
// constinit makes the compiler refuse an initialiser that would have to run at start-up, when
// malloc may already have been called.
constinit TShard sAllocations[kShards];
constinit std::atomic<size_t> sNextShard{0};
constinit thread_local size_t tShard = kShards;  // none yet
inline std::atomic<uint64_t>& ThisThreadsShard() {
  // Runs once per thread: the remainder is 0 to 63, so it cannot equal the "none yet" value 64.
  // The 65th thread shares shard 0 with the first, which costs speed but loses no count, as the
  // add is atomic.
  if (tShard == kShards) tShard = sNextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return sAllocations[tShard].count;
}
// Followed while a THeapPeakMeter lives: bytes in use above where it began, and their most.
constinit std::atomic<bool> sFollowingHeap{false};
constinit std::atomic<int64_t> sHeapInUse{0};
constinit std::atomic<int64_t> sHeapPeak{0};
}  // namespace

uint64_t AllocationCount() {
  uint64_t sum = 0;
  // The shards are read one after another, so the sum is exact only if no other thread allocates
  // meanwhile.
  for (const TShard& shard : sAllocations) sum += shard.count.load(std::memory_order_relaxed);
  return sum;
}
bool CountsAllocations() { return GM_BENCH_COUNT_ALLOCATIONS != 0; }

THeapPeakMeter::THeapPeakMeter() {
  // Both figures are cleared before following starts, or the peak of an earlier meter would carry
  // over.
  sHeapInUse.store(0, std::memory_order_relaxed);
  sHeapPeak.store(0, std::memory_order_relaxed);
  sFollowingHeap.store(true, std::memory_order_relaxed);
}
THeapPeakMeter::~THeapPeakMeter() { sFollowingHeap.store(false, std::memory_order_relaxed); }
uint64_t THeapPeakMeter::Peak() const {
  // The cast cannot meet a negative number: the peak starts at 0 and is replaced only by something
  // larger, even when the bytes in use fall below 0.
  return static_cast<uint64_t>(sHeapPeak.load(std::memory_order_relaxed));
}

TAllocationMeter::TAllocationMeter(size_t valuesPerIteration)
    : fValues(valuesPerIteration), fStart(AllocationCount()) {}

void TAllocationMeter::Report(benchmark::State& state) const {
  // Read before the counters are filled in, because inserting them into their map allocates.
  const double allocations = static_cast<double>(AllocationCount() - fStart);
  const double values = static_cast<double>(fValues);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["values"] = benchmark::Counter(values);
  // A rate of values per second, inverted: seconds per value (shown as e.g. "31.2ns").
  state.counters["time/value"] = benchmark::Counter(
      values, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // For example, 3000 allocations over 100 iterations of 10 values give 3000 / (100 * 10) = 3.
  state.counters["allocs/value"] = benchmark::Counter(
      CountsAllocations() && iterations > 0 ? allocations / (iterations * values) : 0);
}

}  // namespace gmbench

#if GM_BENCH_COUNT_ALLOCATIONS

#include <malloc.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
// Called before the allocation is tried, so one that fails is counted too.
inline void CountOne() { gmbench::ThisThreadsShard().fetch_add(1, std::memory_order_relaxed); }

// A block comes into use or goes out of it, while the heap is followed.
inline void Follow(void* pointer, int64_t sign) {
  using namespace gmbench;
  if (pointer == nullptr || !sFollowingHeap.load(std::memory_order_relaxed)) return;
  // A free is given only the pointer, so the size must come from the block itself; the same figure
  // is then added and later subtracted.
  const int64_t bytes = sign * static_cast<int64_t>(malloc_usable_size(pointer));
  // fetch_add returns the old total: with 500 in use and a block of 100 it gives 500, and adding
  // bytes makes the new total 600.
  const int64_t inUse = sHeapInUse.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (inUse > sHeapPeak.load(std::memory_order_relaxed))
    sHeapPeak.store(inUse, std::memory_order_relaxed);
}
inline void* Made(void* pointer) {
  Follow(pointer, 1);
  return pointer;
}
inline void Free(void* pointer) {
  // Must come before the free, since the usable size is read from a block that is still allocated.
  Follow(pointer, -1);
  __libc_free(pointer);
}

void* AlignedAllocate(size_t alignment, size_t size) {
  CountOne();
  return Made(__libc_memalign(alignment, size));
}

void* NewOrThrow(size_t size) {
  CountOne();
  // operator new may not return null for size 0, while malloc(0) is allowed to, so at least one
  // byte is asked for.
  void* pointer = Made(__libc_malloc(size ? size : 1));
  if (!pointer) throw std::bad_alloc();
  return pointer;
}

void* AlignedNewOrThrow(size_t size, std::align_val_t alignment) {
  void* pointer = AlignedAllocate(static_cast<size_t>(alignment), size ? size : 1);
  if (!pointer) throw std::bad_alloc();
  return pointer;
}
}  // namespace

extern "C" {
void* malloc(size_t size) noexcept {
  CountOne();
  return Made(__libc_malloc(size));
}
void* calloc(size_t count, size_t size) noexcept {
  CountOne();
  return Made(__libc_calloc(count, size));
}
// Followed as the old block freed, then the new one made (a failed realloc, which keeps the
// old block, is not set right).
void* realloc(void* pointer, size_t size) noexcept {
  CountOne();
  // The old size has to be taken first, as the old block may be gone after the call. A null
  // pointer is ignored here, so realloc(nullptr, n) is followed as a plain allocation.
  Follow(pointer, -1);
  return Made(__libc_realloc(pointer, size));
}
void free(void* pointer) noexcept { Free(pointer); }
void* memalign(size_t alignment, size_t size) noexcept { return AlignedAllocate(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return AlignedAllocate(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  // A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, 24 & 23 is 16
  // and is refused. Zero fails the first test.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* pointer = AlignedAllocate(alignment, size);
  // The error is the return value, and *out is left as it was.
  if (!pointer) return 12;  // ENOMEM
  *out = pointer;
  return 0;
}
}

void* operator new(size_t size) { return NewOrThrow(size); }
void* operator new[](size_t size) { return NewOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  CountOne();
  return Made(__libc_malloc(size ? size : 1));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  CountOne();
  return Made(__libc_malloc(size ? size : 1));
}
void* operator new(size_t size, std::align_val_t alignment) {
  return AlignedNewOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AlignedNewOrThrow(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AlignedAllocate(static_cast<size_t>(alignment), size ? size : 1);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AlignedAllocate(static_cast<size_t>(alignment), size ? size : 1);
}

void operator delete(void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
// The size and alignment that some forms receive are not needed: __libc_free takes blocks from
// both __libc_malloc and __libc_memalign.
void operator delete(void* pointer, size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { Free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { Free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Free(pointer); }

#endif  // GM_BENCH_COUNT_ALLOCATIONS
