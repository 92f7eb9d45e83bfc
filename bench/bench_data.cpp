/*
 * Builds one set of face records in two variants and holds each as a value graph, a msgpack tree
 * and a GVariant tree, with the serialised bytes of all three, so that the benchmarks compare
 * formats on equal content. GraphData hands out the finished sets.
 */
#include "bench/bench_data.h"

#include "stream/flatten_context.h"

namespace gmbench {
namespace {

TGraphData* MakeGraphData(TGraphKind kind) {
  auto* data = new TGraphData;
  data->faces = MakeFaces(kFaceCount, kind == TGraphKind::kFaces);
  data->valueCount = GraphValueCount(data->faces);
  data->graph = BuildValueGraph(data->faces);

  TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(data->graph.get())),
                            true);
  context.Flatten(data->graph.get());
  // Copied out because the context is local and ends with this function.
  data->stream.assign(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());

  data->msgpackTree = BuildMsgpackObject(data->faces, data->msgpackZone);
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, data->msgpackTree);
  data->msgpackBytes.assign(buffer.data(), buffer.data() + buffer.size());

  data->gvariantTree = BuildGVariant(data->faces);
  data->gvariantSize = g_variant_get_size(data->gvariantTree);
  // Rounds up to whole 8-byte words: 13 bytes need (13 + 7) / 8 = 2. gvariantSize keeps the exact
  // length.
  data->gvariantBytes.resize((data->gvariantSize + 7) / 8);
  g_variant_store(data->gvariantTree, data->gvariantBytes.data());
  return data;
}

}  // namespace

const TGraphData& GraphData(TGraphKind kind) {
  // Both live until the process ends.
  static const TGraphData* sFaces = MakeGraphData(TGraphKind::kFaces);
  // The first call builds both sets, whichever kind it asks for.
  static const TGraphData* sFacesWithoutCharacterSets =
      MakeGraphData(TGraphKind::kFacesWithoutCharacterSets);
  return kind == TGraphKind::kFaces ? *sFaces : *sFacesWithoutCharacterSets;
}

}  // namespace gmbench
