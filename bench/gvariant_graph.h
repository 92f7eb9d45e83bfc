// The face records as a GVariant (an av of a{sv}), and a walk of such a variant.
//
// A character set travels as the bytes of its compressed bitmap (an ay), as for msgpack.
#pragma once

#include <glib.h>

#include "bench/font_faces.h"

namespace gmbench {

// A new, non-floating reference in tree form (not yet serialised); the caller unrefs it.
GVariant* BuildGVariant(const std::vector<TFaceRecord>& faces);

// The type of the whole graph.
const GVariantType* GraphGVariantType();

// Visits value and everything it holds; a variant is looked through, a dictionary visited entry
// by entry (key, then value). False for a type the face records never hold.
bool WalkGVariant(GVariant* value, TGraphVisitor& visitor);

}  // namespace gmbench
