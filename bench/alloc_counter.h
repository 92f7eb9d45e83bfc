// Counts the heap allocations of the benchmark binary, and reports them per value; measures the
// most heap in use at once over a stretch of code.
//
// The binary defines malloc, calloc, realloc, the aligned allocators, free and every replaceable
// operator new and delete itself, each forwarding to the C library's own allocator and counting
// one allocation per call (a realloc counts as one). Any thread; the count is one process-wide
// relaxed atomic. Bytes in use are followed (by malloc's usable size of each block) only while a
// THeapPeakMeter lives, so that the other benchmarks pay one relaxed load per call for them.
//
// A sanitizer build has its own allocator, which must not be bypassed: there counting is
// compiled out (GM_BENCH_COUNT_ALLOCATIONS is 0) and the counters read 0.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace gmbench {

// Allocations made by the whole process since it started.
uint64_t AllocationCount();
// Whether AllocationCount counts anything in this build.
bool CountsAllocations();

// Measures allocations over the timed loop of one benchmark run and reports the counters
// "values", "time/value" and "allocs/value" (valuesPerIteration values per iteration). Made just
// before the loop; Report just after it.
// The most heap bytes in use at once while it lives, above what was in use when it was made;
// blocks made before it and freed while it lives count against it. One at a time, on one
// thread; 0 where allocations are not counted.
class THeapPeakMeter {
 public:
  THeapPeakMeter();
  ~THeapPeakMeter();
  THeapPeakMeter(const THeapPeakMeter&) = delete;
  THeapPeakMeter& operator=(const THeapPeakMeter&) = delete;
  uint64_t Peak() const;
};

class TAllocationMeter {
 public:
  explicit TAllocationMeter(size_t valuesPerIteration);
  void Report(benchmark::State& state) const;

 private:
  size_t fValues;
  uint64_t fStart;
};

}  // namespace gmbench
