// The face graph through the value stream and through the two peers, in the same binary on the
// same data. Each iteration does one whole graph.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "bench/bench_data.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"

namespace gmbench {
namespace {

// Each graph benchmark runs on the faces ("/faces") and on the faces without their character
// sets ("/faces_without_charsets").
#define GM_GRAPH_BENCHMARK(function)                       \
  BENCHMARK_CAPTURE(function, faces, TGraphKind::kFaces); \
  BENCHMARK_CAPTURE(function, faces_without_charsets, TGraphKind::kFacesWithoutCharacterSets)

// The stream as a sender makes it: a capacity from the size bound, then one Flatten.
void BM_Flatten(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  PVIndex length = 0;
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    TPVFlattenContext context(
        PVDataCreateMutable(TPVFlattenContext::EstimateSize(data.graph.get())), true);
    context.Flatten(data.graph.get());
    length = context.GetLength();
    benchmark::DoNotOptimize(context.GetBytePtr());
  }
  meter.Report(state);
  state.counters["bytes"] = static_cast<double>(length);
  if (length != static_cast<PVIndex>(data.stream.size()))
    state.SkipWithError("the stream changed between runs");
}
GM_GRAPH_BENCHMARK(BM_Flatten);

// Read in place, every value made, the graph released.
void BM_Resurrect(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  const auto address = reinterpret_cast<uint64_t>(data.stream.data());
  bool failed = false;
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    TPVResurrectContext context(address, data.stream.size());
    const void* graph = context.Resurrect();
    failed |= graph == nullptr || context.HasFailed();
    PVRelease(graph);
  }
  meter.Report(state);
  state.counters["bytes"] = static_cast<double>(data.stream.size());
  if (failed) state.SkipWithError("the stream did not resurrect");
}
GM_GRAPH_BENCHMARK(BM_Resurrect);

// From the object tree into a buffer already large enough (one allocation, as the stream's).
void BM_MsgpackEncode(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  size_t length = 0;
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    msgpack::sbuffer buffer(data.msgpackBytes.size());
    msgpack::pack(buffer, data.msgpackTree);
    length = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  meter.Report(state);
  state.counters["bytes"] = static_cast<double>(length);
}
GM_GRAPH_BENCHMARK(BM_MsgpackEncode);

// Into a new object tree (strings and bins copied into its zone), then the zone freed.
void BM_MsgpackDecode(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    msgpack::object_handle handle =
        msgpack::unpack(data.msgpackBytes.data(), data.msgpackBytes.size());
    benchmark::DoNotOptimize(handle.get().via.array.size);
  }
  meter.Report(state);
  state.counters["bytes"] = static_cast<double>(data.msgpackBytes.size());
}
GM_GRAPH_BENCHMARK(BM_MsgpackDecode);

// The tree-form variant serialised into a new buffer; the tree stays in tree form.
void BM_GVariantSerialise(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    const gsize size = g_variant_get_size(data.gvariantTree);
    void* buffer = g_malloc(size);
    g_variant_store(data.gvariantTree, buffer);
    benchmark::DoNotOptimize(buffer);
    g_free(buffer);
  }
  meter.Report(state);
  state.counters["bytes"] = static_cast<double>(data.gvariantSize);
}
GM_GRAPH_BENCHMARK(BM_GVariantSerialise);

// GVariant decodes lazily: deserialising is taking the bytes (untrusted) and visiting every
// value through the accessors.
void BM_GVariantDeserialiseWalk(benchmark::State& state, TGraphKind kind) {
  const TGraphData& data = GraphData(kind);
  TTouchVisitor visitor;
  const TAllocationMeter meter(data.valueCount);
  for (auto _ : state) {
    GVariant* graph =
        g_variant_ref_sink(g_variant_new_from_data(GraphGVariantType(), data.gvariantBytes.data(),
                                                   data.gvariantSize, FALSE, nullptr, nullptr));
    WalkGVariant(graph, visitor);
    g_variant_unref(graph);
  }
  meter.Report(state);
  benchmark::DoNotOptimize(visitor.sum);
  state.counters["bytes"] = static_cast<double>(data.gvariantSize);
  if (visitor.values != data.valueCount * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("the walk did not visit every value");
  }
}
GM_GRAPH_BENCHMARK(BM_GVariantDeserialiseWalk);

}  // namespace
}  // namespace gmbench
