#include "bench/msgpack_graph.h"

#include <cstring>

namespace gmbench {
namespace {

msgpack::object String(const std::string& text, msgpack::zone& zone) {
  return msgpack::object(text, zone);
}

// The bytes are copied into the zone, so the object doesn't point into the face record; plain
// bytes need no alignment.
msgpack::object Bin(const uint8_t* bytes, size_t length, msgpack::zone& zone) {
  char* copy = static_cast<char*>(zone.allocate_no_align(length));
  std::memcpy(copy, bytes, length);
  msgpack::object object;
  object.type = msgpack::type::BIN;
  object.via.bin.size = static_cast<uint32_t>(length);
  object.via.bin.ptr = copy;
  return object;
}

// Sets the type, size and pointer, but leaves the elements uninitialised: the caller must fill all
// count of them before the tree is read.
msgpack::object* Array(msgpack::object& object, size_t count, msgpack::zone& zone) {
  auto* elements = static_cast<msgpack::object*>(
      zone.allocate_align(sizeof(msgpack::object) * count, MSGPACK_ZONE_ALIGNOF(msgpack::object)));
  object.type = msgpack::type::ARRAY;
  object.via.array.size = static_cast<uint32_t>(count);
  object.via.array.ptr = elements;
  return elements;
}

msgpack::object_kv* Map(msgpack::object& object, size_t count, msgpack::zone& zone) {
  auto* pairs = static_cast<msgpack::object_kv*>(zone.allocate_align(
      sizeof(msgpack::object_kv) * count, MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
  object.type = msgpack::type::MAP;
  object.via.map.size = static_cast<uint32_t>(count);
  object.via.map.ptr = pairs;
  return pairs;
}

msgpack::object BuildFace(const TFaceRecord& face, msgpack::zone& zone) {
  msgpack::object result;
  msgpack::object_kv* pairs = Map(result, face.coverage.empty() ? 10 : 11, zone);
  size_t i = 0;
  auto add = [&](const char* key, msgpack::object value) {
    pairs[i].key = msgpack::object(std::string(key), zone);
    pairs[i].val = value;
    ++i;
  };
  add(key::kFamily, String(face.family, zone));
  add(key::kStyle, String(face.style, zone));
  msgpack::object names;
  msgpack::object* nameElements = Array(names, face.names.size(), zone);
  for (size_t n = 0; n < face.names.size(); ++n) nameElements[n] = String(face.names[n], zone);
  add(key::kNames, names);
  add(key::kWeight, msgpack::object(face.weight));
  add(key::kGlyphs, msgpack::object(face.glyphs));
  add(key::kSlant, msgpack::object(face.slant));
  add(key::kVariable, msgpack::object(face.variable));
  add(key::kColor, msgpack::object(face.color));
  add(key::kHash, Bin(face.hash.data(), face.hash.size(), zone));
  msgpack::object info;
  msgpack::object_kv* infoPair = Map(info, 1, zone);
  infoPair->key = msgpack::object(std::string(key::kVersion), zone);
  infoPair->val = msgpack::object(face.version);
  add(key::kInfo, info);
  if (!face.coverage.empty())
    add(key::kCoverage, Bin(face.coverageBlob.data(), face.coverageBlob.size(), zone));
  return result;
}

}  // namespace

msgpack::object BuildMsgpackObject(const std::vector<TFaceRecord>& faces, msgpack::zone& zone) {
  msgpack::object result;
  msgpack::object* elements = Array(result, faces.size(), zone);
  for (size_t i = 0; i < faces.size(); ++i) elements[i] = BuildFace(faces[i], zone);
  return result;
}

bool WalkMsgpack(const msgpack::object& object, TGraphVisitor& visitor) {
  switch (object.type) {
    case msgpack::type::STR:
      visitor.String(object.via.str.ptr, object.via.str.size);
      return true;
    case msgpack::type::POSITIVE_INTEGER:
      visitor.Integer(static_cast<int64_t>(object.via.u64));
      return true;
    case msgpack::type::NEGATIVE_INTEGER:
      visitor.Integer(object.via.i64);
      return true;
    case msgpack::type::FLOAT64:
      visitor.Real(object.via.f64);
      return true;
    case msgpack::type::BOOLEAN:
      visitor.Boolean(object.via.boolean);
      return true;
    case msgpack::type::BIN:
      visitor.Bytes(reinterpret_cast<const uint8_t*>(object.via.bin.ptr), object.via.bin.size);
      return true;
    case msgpack::type::ARRAY: {
      visitor.Array(object.via.array.size);
      bool ok = true;
      for (uint32_t i = 0; i < object.via.array.size; ++i)
        ok = WalkMsgpack(object.via.array.ptr[i], visitor) && ok;
      return ok;
    }
    case msgpack::type::MAP: {
      visitor.Dictionary(object.via.map.size);
      bool ok = true;
      for (uint32_t i = 0; i < object.via.map.size; ++i) {
        ok = WalkMsgpack(object.via.map.ptr[i].key, visitor) && ok;
        ok = WalkMsgpack(object.via.map.ptr[i].val, visitor) && ok;
      }
      return ok;
    }
    default:
      return false;
  }
}

}  // namespace gmbench
