// The face records as value objects, and a walk of any value graph of that shape.
#pragma once

#include "bench/font_faces.h"

namespace gmbench {

// An immutable array of one dictionary per face. Keys are shared strings, as a decoder's
// uniqued keys would be.
PVRef<const PVArray> BuildValueGraph(const std::vector<TFaceRecord>& faces);

// Visits value and everything it holds, dictionaries pair by pair in traversal order (key, then
// value). A character set is visited as its compressed bitmap. False for a value of a type the
// face records never hold.
bool WalkValueGraph(const void* value, TGraphVisitor& visitor);

}  // namespace gmbench
