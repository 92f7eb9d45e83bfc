// Counts chosen to claim memory beside honest counts, through Resurrect: 63 arrays and a
// dictionary nested, each claiming the largest count a reader accepts, around a dictionary's
// real pairs. The "/honest" twin is the same bytes with the counts that the elements fill, so
// both are of one size; bench_main.cpp prints the time ratio and the most heap each held at
// once per byte of its stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "platform/log/log.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_elements.h"

namespace gmbench {
namespace {

// About 1 MiB of stream: pairs of an 8-byte integer key and true, 29 bytes each.
constexpr int64_t kPairs = 36000;
constexpr int kArrayLevels = 63;
constexpr PVIndex kMaxCount = kPVMaxContainerCount;

// The nested stream; with claims, every count says kPVMaxContainerCount.
std::vector<uint8_t> NestedStream(bool claims) {
  std::vector<const void*> keys;
  for (int64_t i = 0; i < kPairs; ++i) keys.push_back(PVNumberCreate(kPVNumberSInt64Type, &i));
  std::vector<const void*> values(keys.size(), PVBooleanGetTrue());
  const PVDictionary* dictionary =
      PVDictionaryCreate(keys.data(), values.data(), kPairs, &kPVTypeDictionaryKeyCallBacks,
                         &kPVTypeDictionaryValueCallBacks);
  for (const void* key : keys) PVRelease(key);
  TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(dictionary)), true);
  context.Flatten(dictionary);
  PVRelease(dictionary);

  std::string bytes;
  TStreamElementWriter writer(bytes);
  for (int i = 0; i < kArrayLevels; ++i) writer.AppendArrayHeader(claims ? kMaxCount : 1);
  // The dictionary's pairs after a header of its own.
  writer.AppendDictionaryHeader(claims ? kMaxCount : kPairs);
  const auto* pairs = reinterpret_cast<const char*>(context.GetBytePtr()) + kPVHeaderBytes;
  bytes.append(pairs, static_cast<size_t>(context.GetLength()) - kPVHeaderBytes);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The claims end in a report (the outer arrays find no second element); the honest stream reads
// whole.
void BM_ResurrectClaims(benchmark::State& state, bool claims) {
  static const std::vector<uint8_t> sStreams[2] = {NestedStream(false), NestedStream(true)};
  const std::vector<uint8_t>& stream = sStreams[claims ? 1 : 0];
  bool asExpected = true;
  uint64_t peak = 0;
  for (auto _ : state) {
    const TPVLogCapture capture;  // the report and the dictionary's truncation, once a run
    const THeapPeakMeter meter;
    TPVResurrectContext context(reinterpret_cast<uint64_t>(stream.data()), stream.size());
    const void* value = context.Resurrect();
    asExpected &= value != nullptr && context.HasFailed() == claims;
    PVRelease(value);
    peak = std::max(peak, meter.Peak());
  }
  state.counters["bytes"] = static_cast<double>(stream.size());
  state.counters["peak/byte"] = static_cast<double>(peak) / static_cast<double>(stream.size());
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
  if (!asExpected) state.SkipWithError("the stream did not resurrect as it should");
}

BENCHMARK_CAPTURE(BM_ResurrectClaims, nested_claims, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResurrectClaims, nested_honest, false)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gmbench
