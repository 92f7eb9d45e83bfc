// The face records as a msgpack-cxx object tree, and a walk of such a tree.
//
// A character set travels as the bytes of its compressed bitmap (a msgpack bin), so msgpack
// carries what the value stream carries but is spared the compression itself.
#pragma once

#include <msgpack.hpp>

#include "bench/font_faces.h"

namespace gmbench {

// Every byte of the tree lives in zone.
msgpack::object BuildMsgpackObject(const std::vector<TFaceRecord>& faces, msgpack::zone& zone);

// Visits object and everything it holds, maps pair by pair (key, then value). False for a kind
// of object the face records never hold.
bool WalkMsgpack(const msgpack::object& object, TGraphVisitor& visitor);

}  // namespace gmbench
