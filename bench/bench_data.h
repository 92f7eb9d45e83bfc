// The data sets every graph benchmark uses, each built once per process on first use.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/font_faces.h"
#include "bench/gvariant_graph.h"
#include "bench/msgpack_graph.h"
#include "bench/value_graph.h"

namespace gmbench {

enum class TGraphKind {
  kFaces,                     // the face records as a font answer carries them
  kFacesWithoutCharacterSets  // the same without their character sets: what the rest costs
};

struct TGraphData {
  std::vector<TFaceRecord> faces;
  size_t valueCount = 0;  // dictionary keys included
  PVRef<const PVArray> graph;
  std::vector<uint8_t> stream;  // the graph's value stream

  msgpack::zone msgpackZone;
  msgpack::object msgpackTree;
  std::vector<char> msgpackBytes;

  GVariant* gvariantTree = nullptr;      // tree form, never serialised in place
  std::vector<uint64_t> gvariantBytes;   // 8-byte aligned, as GVariant wants its data
  size_t gvariantSize = 0;
};

// Built on first use (which logs nothing) and kept until the process ends.
const TGraphData& GraphData(TGraphKind kind);

}  // namespace gmbench
