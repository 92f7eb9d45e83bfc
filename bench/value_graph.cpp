/*
 * Turns face records into a graph of value objects and reports the contents of such a graph to a
 * visitor. On the way in, BuildValueGraph makes one set of keys, has BuildFace turn each record
 * into a dictionary and gathers the results in an array. On the way out, WalkValueGraph picks a
 * branch by type ID and recurses into containers through two callbacks, which share a TWalk
 * carrying the visitor and the result so far. Objects made here sit in owning references, while
 * the arrays passed to the create calls hold borrowed pointers.
 */
#include "bench/value_graph.h"

#include <iterator>
#include <string>

#include "stream/compressed_bitmap.h"

namespace gmbench {
namespace {

PVRef<const PVString> MakeString(const std::string& text) {
  return PVAdopt(PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8,
                                         false));
}

// The type constant has to match the C type behind the pointer. It also decides how the walk
// reports the number: this one arrives as Integer, one from MakeReal as Real, even when its value
// is whole.
PVRef<const PVNumber> MakeInteger(int64_t value) {
  return PVAdopt(PVNumberCreate(kPVNumberSInt64Type, &value));
}
PVRef<const PVNumber> MakeReal(double value) {
  return PVAdopt(PVNumberCreate(kPVNumberFloat64Type, &value));
}
// Returned as a plain pointer, unlike the helpers above: callers here neither adopt nor release
// it.
const PVBoolean* Boolean(bool value) { return value ? PVBooleanGetTrue() : PVBooleanGetFalse(); }

// The version string is the key of the nested info dictionary; the others are keys of the face
// dictionary itself.
struct TKeys {
  PVRef<const PVString> family = MakeString(key::kFamily);
  PVRef<const PVString> style = MakeString(key::kStyle);
  PVRef<const PVString> names = MakeString(key::kNames);
  PVRef<const PVString> weight = MakeString(key::kWeight);
  PVRef<const PVString> glyphs = MakeString(key::kGlyphs);
  PVRef<const PVString> slant = MakeString(key::kSlant);
  PVRef<const PVString> variable = MakeString(key::kVariable);
  PVRef<const PVString> color = MakeString(key::kColor);
  PVRef<const PVString> hash = MakeString(key::kHash);
  PVRef<const PVString> info = MakeString(key::kInfo);
  PVRef<const PVString> version = MakeString(key::kVersion);
  PVRef<const PVString> coverage = MakeString(key::kCoverage);
};

PVRef<const PVDictionary> BuildFace(const TFaceRecord& face, const TKeys& keys) {
  PVRef<const PVString> names[4] = {MakeString(face.names[0]), MakeString(face.names[1]),
                                    MakeString(face.names[2]), MakeString(face.names[3])};
  // Borrowed pointers: the names array above must stay alive until PVArrayCreate has run.
  const void* nameValues[4] = {names[0].get(), names[1].get(), names[2].get(), names[3].get()};
  PVRef<const PVArray> nameArray = PVAdopt(PVArrayCreate(nameValues, 4, &kPVTypeArrayCallBacks));

  PVRef<const PVNumber> version = MakeReal(face.version);
  const void* infoKey = keys.version.get();
  const void* infoValue = version.get();
  PVRef<const PVDictionary> info = PVAdopt(PVDictionaryCreate(
      &infoKey, &infoValue, 1, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));

  PVRef<const PVString> family = MakeString(face.family);
  PVRef<const PVString> style = MakeString(face.style);
  PVRef<const PVNumber> weight = MakeInteger(face.weight);
  PVRef<const PVNumber> glyphs = MakeInteger(face.glyphs);
  PVRef<const PVNumber> slant = MakeReal(face.slant);
  PVRef<const PVData> hash =
      PVAdopt(PVDataCreate(face.hash.data(), static_cast<PVIndex>(face.hash.size())));
  // Stays null for a face without ranges, so the last slot of faceValues is then null and must not
  // reach the dictionary.
  PVRef<const PVCharacterSet> coverage;
  if (!face.coverage.empty()) {
    coverage.reset(PVCharacterSetCreateWithRanges(face.coverage.data(),
                                                  static_cast<PVIndex>(face.coverage.size())));
  }

  // Keys and values pair up by index, so a new entry goes at the same position in both lists and
  // before coverage. The assertion below catches a difference in length, not in order.
  const void* faceKeys[] = {keys.family.get(),   keys.style.get(),   keys.names.get(),
                            keys.weight.get(),   keys.glyphs.get(),  keys.slant.get(),
                            keys.variable.get(), keys.color.get(),   keys.hash.get(),
                            keys.info.get(),     keys.coverage.get()};
  const void* faceValues[] = {
      family.get(), style.get(), nameArray.get(),        weight.get(),
      glyphs.get(), slant.get(), Boolean(face.variable), Boolean(face.color),
      hash.get(),   info.get(),  coverage.get()};
  static_assert(std::size(faceKeys) == std::size(faceValues));
  // Of the 11 pairs, a face with no coverage passes 10, which cuts off the null value at the end.
  const size_t count =
      face.coverage.empty() ? std::size(faceKeys) - 1 : std::size(faceKeys);  // coverage is last
  return PVAdopt(PVDictionaryCreate(faceKeys, faceValues, static_cast<PVIndex>(count),
                                    &kPVTypeDictionaryKeyCallBacks,
                                    &kPVTypeDictionaryValueCallBacks));
}

struct TWalk {
  TGraphVisitor& visitor;
  bool ok = true;
};

void WalkPair(const void* key, const void* value, void* context) {
  auto* walk = static_cast<TWalk*>(context);
  // The recursive call stands left of && so that it runs even after an earlier failure; swapping
  // the operands would skip the rest of the graph.
  walk->ok = WalkValueGraph(key, walk->visitor) && walk->ok;
  walk->ok = WalkValueGraph(value, walk->visitor) && walk->ok;
}

void WalkElement(const void* value, void* context) {
  auto* walk = static_cast<TWalk*>(context);
  walk->ok = WalkValueGraph(value, walk->visitor) && walk->ok;
}

}  // namespace

PVRef<const PVArray> BuildValueGraph(const std::vector<TFaceRecord>& faces) {
  const TKeys keys;
  // Owns the dictionaries until the array is created, since elements holds only their raw
  // pointers.
  std::vector<PVRef<const PVDictionary>> dictionaries;
  std::vector<const void*> elements;
  dictionaries.reserve(faces.size());
  for (const TFaceRecord& face : faces) {
    dictionaries.push_back(BuildFace(face, keys));
    elements.push_back(dictionaries.back().get());
  }
  return PVAdopt(PVArrayCreate(elements.data(), static_cast<PVIndex>(elements.size()),
                               &kPVTypeArrayCallBacks));
}

// Containers are announced with their count before their contents. A false result neither stops
// the walk nor takes back calls already made to the visitor.
bool WalkValueGraph(const void* value, TGraphVisitor& visitor) {
  const PVTypeID type = PVGetTypeID(value);
  if (type == PVStringGetTypeID()) {
    const auto* string = static_cast<const PVString*>(value);
    const PVRange all = PVRangeMake(0, PVStringGetLength(string));
    PVIndex used = 0;
    // The first pass has no buffer and only measures, because the UTF-8 size can differ from the
    // string's length: "é" takes two bytes. The second pass fills a buffer of that size.
    PVStringGetBytes(string, all, kPVStringEncodingUTF8, 0, true, nullptr, 0, &used);
    std::string utf8(static_cast<size_t>(used), '\0');
    PVStringGetBytes(string, all, kPVStringEncodingUTF8, 0, true,
                     reinterpret_cast<uint8_t*>(utf8.data()), used, &used);
    // The buffer is local, so the visitor must copy the text if it needs it after the call.
    visitor.String(utf8.data(), utf8.size());
  } else if (type == PVNumberGetTypeID()) {
    const auto* number = static_cast<const PVNumber*>(value);
    if (PVNumberIsFloatType(number)) {
      double real = 0;
      PVNumberGetValue(number, kPVNumberFloat64Type, &real);
      visitor.Real(real);
    } else {
      int64_t integer = 0;
      PVNumberGetValue(number, kPVNumberSInt64Type, &integer);
      visitor.Integer(integer);
    }
  } else if (type == PVBooleanGetTypeID()) {
    visitor.Boolean(PVBooleanGetValue(static_cast<const PVBoolean*>(value)));
  } else if (type == PVDataGetTypeID()) {
    const auto* data = static_cast<const PVData*>(value);
    visitor.Bytes(PVDataGetBytePtr(data), static_cast<size_t>(PVDataGetLength(data)));
  } else if (type == PVCharacterSetGetTypeID()) {
    PVRef<const PVData> bitmap = PVAdopt(
        PVCharacterSetCreateBitmapRepresentation(static_cast<const PVCharacterSet*>(value)));
    PVRef<const PVData> blob = PVAdopt(QNCreateCompressedBitmapRepresentation(
        PVDataGetBytePtr(bitmap.get()), PVDataGetLength(bitmap.get())));
    // A bitmap that can't be compressed fails the walk before the visitor hears of this value.
    if (!blob) return false;
    visitor.Bytes(PVDataGetBytePtr(blob.get()), static_cast<size_t>(PVDataGetLength(blob.get())));
  } else if (type == PVArrayGetTypeID()) {
    const auto* array = static_cast<const PVArray*>(value);
    const PVIndex count = PVArrayGetCount(array);
    visitor.Array(static_cast<size_t>(count));
    // Each container starts a fresh result, which its caller then combines with its own.
    TWalk walk{visitor};
    PVArrayApplyFunction(array, PVRangeMake(0, count), WalkElement, &walk);
    return walk.ok;
  } else if (type == PVDictionaryGetTypeID()) {
    const auto* dictionary = static_cast<const PVDictionary*>(value);
    visitor.Dictionary(static_cast<size_t>(PVDictionaryGetCount(dictionary)));
    TWalk walk{visitor};
    PVDictionaryApplyFunction(dictionary, WalkPair, &walk);
    return walk.ok;
  } else {
    return false;
  }
  return true;
}

}  // namespace gmbench
