// The process-wide string table on its hit path, as the string decoder reaches it: a handle,
// then one look-up of bytes the table already holds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "stream/string_uniquer.h"

namespace gmbench {
namespace {

// Keys as fonts repeat them; every thread of the "different" benchmarks takes its own.
constexpr const char* kKeys[] = {"family", "style",       "names",    "weight",
                                 "glyphs", "slant",       "Regular",  "Italic",
                                 "Bold",   "Bold Italic", "coverage", "version"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

void Hit(benchmark::State& state, const char* key) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(key);
  const unsigned long length = std::strlen(key);
  if (!TPVStringUniquer().GetUniqueString(bytes, length)) {
    state.SkipWithError("the key did not make a string");
    return;
  }
  const uint64_t allocations = AllocationCount();
  for (auto _ : state) {
    TPVStringUniquer uniquer;
    benchmark::DoNotOptimize(uniquer.GetUniqueString(bytes, length));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && CountsAllocations()) {
    state.counters["allocs/hit"] =
        benchmark::Counter(static_cast<double>(AllocationCount() - allocations) /
                           static_cast<double>(state.iterations()));
  }
}

void BM_UniquerHit(benchmark::State& state) { Hit(state, kKeys[1]); }
BENCHMARK(BM_UniquerHit);
BENCHMARK(BM_UniquerHit)->Threads(8)->UseRealTime();

void BM_UniquerHitDifferent(benchmark::State& state) {
  Hit(state, kKeys[state.thread_index() % kKeyCount]);
}
BENCHMARK(BM_UniquerHitDifferent)->Threads(8)->UseRealTime();

// Hits that the per-thread cache of recent strings cannot serve: 4096 distinct names in turn,
// so each look-up hashes its key and probes the table (a hit takes no lock).
void BM_UniquerTableHit(benchmark::State& state) {
  constexpr size_t kNames = 4096;
  std::vector<std::string> names;
  for (size_t i = 0; i < kNames; ++i)
    names.push_back("Glyph Sans " + std::to_string(i) + " Regular");
  for (const std::string& name : names) {
    if (!TPVStringUniquer().GetUniqueString(reinterpret_cast<const unsigned char*>(name.c_str()),
                                            name.size())) {
      state.SkipWithError("a name did not make a string");
      return;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    const std::string& name = names[next++ % kNames];
    TPVStringUniquer uniquer;
    benchmark::DoNotOptimize(
        uniquer.GetUniqueString(reinterpret_cast<const unsigned char*>(name.c_str()), name.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniquerTableHit);
BENCHMARK(BM_UniquerTableHit)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace gmbench
