// Counts the heap allocations of the benchmark binary, and reports them per value.
//
// The binary defines malloc, calloc, realloc, the aligned allocators and every replaceable
// operator new itself, each forwarding to the C library's own allocator and counting one
// allocation per call (a realloc counts as one). free and operator delete are the C
// library's. Any thread; the count is one process-wide relaxed atomic.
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
class TAllocationMeter {
 public:
  explicit TAllocationMeter(size_t valuesPerIteration);
  void Report(benchmark::State& state) const;

 private:
  size_t fValues;
  uint64_t fStart;
};

}  // namespace gmbench
