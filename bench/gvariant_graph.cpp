#include "bench/gvariant_graph.h"

#include <cstring>
#include <vector>

namespace gmbench {
namespace {

const GVariantType* Type(const char* typeString) {
  return static_cast<const GVariantType*>(static_cast<const void*>(typeString));
}

GVariant* Bytes(const uint8_t* bytes, size_t length) {
  return g_variant_new_fixed_array(Type("y"), bytes, length, 1);
}

// Takes over the floating value; the boxed value gives each entry the type {sv}, whatever it
// holds.
GVariant* Entry(const char* key, GVariant* value) {
  return g_variant_new_dict_entry(g_variant_new_string(key), g_variant_new_variant(value));
}

GVariant* BuildFace(const TFaceRecord& face) {
  const char* names[] = {face.names[0].c_str(), face.names[1].c_str(), face.names[2].c_str(),
                         face.names[3].c_str()};
  GVariant* info[] = {Entry(key::kVersion, g_variant_new_double(face.version))};
  std::vector<GVariant*> entries = {
      Entry(key::kFamily, g_variant_new_string(face.family.c_str())),
      Entry(key::kStyle, g_variant_new_string(face.style.c_str())),
      Entry(key::kNames, g_variant_new_strv(names, 4)),
      Entry(key::kWeight, g_variant_new_int64(face.weight)),
      Entry(key::kGlyphs, g_variant_new_int64(face.glyphs)),
      Entry(key::kSlant, g_variant_new_double(face.slant)),
      Entry(key::kVariable, g_variant_new_boolean(face.variable)),
      Entry(key::kColor, g_variant_new_boolean(face.color)),
      Entry(key::kHash, Bytes(face.hash.data(), face.hash.size())),
      Entry(key::kInfo, g_variant_new_array(nullptr, info, 1)),
  };
  if (!face.coverage.empty()) {
    entries.push_back(
        Entry(key::kCoverage, Bytes(face.coverageBlob.data(), face.coverageBlob.size())));
  }
  return g_variant_new_array(nullptr, entries.data(), entries.size());
}

}  // namespace

const GVariantType* GraphGVariantType() { return Type("av"); }

GVariant* BuildGVariant(const std::vector<TFaceRecord>& faces) {
  std::vector<GVariant*> elements;
  elements.reserve(faces.size());
  for (const TFaceRecord& face : faces) elements.push_back(g_variant_new_variant(BuildFace(face)));
  // The explicit element type lets an empty face list still give a valid "av".
  return g_variant_ref_sink(g_variant_new_array(Type("v"), elements.data(), elements.size()));
}

bool WalkGVariant(GVariant* value, TGraphVisitor& visitor) {
  const char* type = g_variant_get_type_string(value);
  // The first letter settles scalars and boxes; byte strings, dictionaries and plain arrays all
  // begin with 'a' and are told apart below.
  switch (type[0]) {
    case 's': {
      gsize length = 0;
      const char* text = g_variant_get_string(value, &length);
      visitor.String(text, length);
      return true;
    }
    case 'x':
      visitor.Integer(g_variant_get_int64(value));
      return true;
    case 'd':
      visitor.Real(g_variant_get_double(value));
      return true;
    case 'b':
      visitor.Boolean(g_variant_get_boolean(value) != FALSE);
      return true;
    case 'v': {
      GVariant* inner = g_variant_get_variant(value);
      const bool ok = WalkGVariant(inner, visitor);
      g_variant_unref(inner);
      return ok;
    }
    case 'a':
      break;
    default:
      return false;
  }
  // Must come before the general array path, which would report a 64-byte hash as an array and
  // then fail on its 'y' elements.
  if (std::strcmp(type, "ay") == 0) {
    gsize length = 0;
    const void* bytes = g_variant_get_fixed_array(value, &length, 1);
    visitor.Bytes(static_cast<const uint8_t*>(bytes), length);
    return true;
  }
  const gsize count = g_variant_n_children(value);
  // Entries are not reported themselves: the one-entry info dictionary gives three values, namely
  // the dictionary, its key and its number.
  const bool isDictionary = type[1] == '{';
  if (isDictionary) {
    visitor.Dictionary(count);
  } else {
    visitor.Array(count);
  }
  bool ok = true;
  for (gsize i = 0; i < count; ++i) {
    GVariant* child = g_variant_get_child_value(value, i);
    if (isDictionary) {
      GVariant* key = g_variant_get_child_value(child, 0);
      GVariant* entryValue = g_variant_get_child_value(child, 1);
      // The call stands left of && so that the walk carries on after a failure and still visits
      // the remaining values.
      ok = WalkGVariant(key, visitor) && ok;
      ok = WalkGVariant(entryValue, visitor) && ok;
      g_variant_unref(entryValue);
      g_variant_unref(key);
    } else {
      ok = WalkGVariant(child, visitor) && ok;
    }
    // Each child is fetched as a new reference, so it is dropped here on both paths.
    g_variant_unref(child);
  }
  return ok;
}

}  // namespace gmbench
