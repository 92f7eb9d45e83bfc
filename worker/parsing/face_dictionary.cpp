/*
 * Turns the fontconfig pattern of one face into a dictionary of value objects and adds numbers
 * read from the FreeType face. QNCopyFaceDictionary walks the pattern's properties and passes each
 * value to CopyValue, which picks a converter by type; coverage goes through QNCopyCharacterSet. A
 * value that converts to null is left out, but a lost character set or language set makes the
 * whole result null. The pattern and the face are only read, and results are returned as owning
 * references.
 */
#include "worker/parsing/face_dictionary.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace {

// These properties are stored as arrays even when they have a single value, so their shape does
// not depend on the font.
bool IsArrayProperty(std::string_view name) {
  for (const char* property : kGMFaceArrayProperties)
    if (name == property) return true;
  return false;
}

// The argument's type picks the overload and so the kind of number: fontconfig integers stay
// integers and doubles stay doubles.
PVRef<const void> CopyNumber(int value) {
  return PVAdopt(static_cast<const void*>(PVNumberCreate(kPVNumberIntType, &value)));
}
PVRef<const void> CopyNumber(double value) {
  return PVAdopt(static_cast<const void*>(PVNumberCreate(kPVNumberDoubleType, &value)));
}

PVRef<const void> CopyNumberArray(const double* values, PVIndex count) {
  // numbers owns the values until the array is made, while elements holds the bare pointers the
  // call takes. Growth of numbers moves the references, not the objects they point to.
  std::vector<PVRef<const void>> numbers;
  std::vector<const void*> elements;
  for (PVIndex i = 0; i < count; ++i) {
    numbers.push_back(CopyNumber(values[i]));
    elements.push_back(numbers.back().get());
  }
  return PVAdopt(static_cast<const void*>(PVArrayCreate(elements.data(), count, nullptr)));
}

// Null when fontconfig cannot give the tags or a list to walk them, which the caller takes as the
// loss of the whole face.
PVRef<const void> CopyLanguages(const FcLangSet* languages) {
  PVRef<PVSet> set = PVAdopt(PVSetCreateMutable(0, nullptr));
  FcStrSet* tags = FcLangSetGetLangs(languages);
  if (tags == nullptr) return {};
  FcStrList* list = FcStrListCreate(tags);
  // Remembered rather than returned on at once, so that tags is destroyed on this path too.
  bool complete = list != nullptr;
  if (list != nullptr) {
    while (const FcChar8* tag = FcStrListNext(list)) {
      PVRef<const PVString> string =
          PVAdopt(PVStringCreateWithCString(reinterpret_cast<const char*>(tag)));
      if (string) PVSetAddValue(set.get(), string.get());
    }
    FcStrListDone(list);
  }
  FcStrSetDestroy(tags);
  if (!complete) return {};
  // release gives up the reference without dropping it, and PVAdopt takes it over under the other
  // type.
  return PVAdopt(static_cast<const void*>(set.release()));
}

// One fontconfig value as a value object; null for a type that has no place in an answer
// (a FreeType face, void) or for a string that is not UTF-8.
PVRef<const void> CopyValue(const FcValue& value) {
  switch (value.type) {
    case FcTypeInteger:
      return CopyNumber(value.u.i);
    case FcTypeDouble:
      return CopyNumber(value.u.d);
    case FcTypeString:
      return PVAdopt(static_cast<const void*>(
          PVStringCreateWithCString(reinterpret_cast<const char*>(value.u.s))));
    case FcTypeBool:
      // The two booleans are shared objects that were not created here, so a reference is
      // retained; adopting one would later drop a reference never taken.
      return PVRef<const void>::Retain(value.u.b ? static_cast<const void*>(PVBooleanGetTrue())
                                                 : static_cast<const void*>(PVBooleanGetFalse()));
    case FcTypeMatrix: {
      const double elements[4] = {value.u.m->xx, value.u.m->xy, value.u.m->yx, value.u.m->yy};
      return CopyNumberArray(elements, 4);
    }
    case FcTypeCharSet: {
      PVRef<const PVCharacterSet> set = QNCopyCharacterSet(value.u.c);
      return PVAdopt(static_cast<const void*>(set.release()));
    }
    case FcTypeLangSet:
      return CopyLanguages(value.u.l);
    case FcTypeRange: {
      // A range becomes an array of its two ends: 100 to 900 gives 100, 900.
      double range[2] = {0, 0};
      if (!FcRangeGetDouble(value.u.r, &range[0], &range[1])) return {};
      return CopyNumberArray(range, 2);
    }
    default:
      return {};
  }
}

void AddNumber(PVDictionary* face, const char* name, long value) {
  PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString(name));
  PVRef<const PVNumber> number = PVAdopt(PVNumberCreate(kPVNumberLongType, &value));
  PVDictionarySetValue(face, key.get(), number.get());
}

}  // namespace

// Collects the coverage as ranges. Fontconfig hands it out in pages of 256 code points, each a map
// of eight 32-bit words, in ascending order, so a code point can only extend the last range. An
// empty set gives no ranges.
PVRef<const PVCharacterSet> QNCopyCharacterSet(const FcCharSet* charset) {
  std::vector<PVCodePointRange> ranges;
  FcChar32 map[FC_CHARSET_MAP_SIZE];
  FcChar32 next = 0;
  for (FcChar32 base = FcCharSetFirstPage(charset, map, &next); base != FC_CHARSET_DONE;
       base = FcCharSetNextPage(charset, map, &next)) {
    for (unsigned word = 0; word < FC_CHARSET_MAP_SIZE; ++word) {
      // Each round clears the lowest set bit, so only covered code points cost a step, and
      // __builtin_ctz is not called with 0, for which it is undefined.
      for (FcChar32 bits = map[word]; bits != 0; bits &= bits - 1) {
        // With base 256, word 1 and bit 3 this is 256 + 32 + 3 = 291.
        const FcChar32 codePoint = base + word * 32 + static_cast<FcChar32>(__builtin_ctz(bits));
        // Joins across words and pages as well: 255 ends one page, 256 starts the next, and both
        // land in one range.
        if (!ranges.empty() && ranges.back().last + 1 == codePoint)
          ranges.back().last = codePoint;
        else
          ranges.push_back(PVCodePointRange{codePoint, codePoint});
      }
    }
  }
  return PVAdopt(
      PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
}

PVRef<const PVDictionary> QNCopyFaceDictionary(const FcPattern* pattern, FT_Face face) {
  PVRef<PVDictionary> dictionary = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  FcPatternIter it;
  FcPatternIterStart(pattern, &it);
  // FcPatternIterNext answers whether it moved; the iterator itself stays valid at the end.
  for (bool more = FcPatternIterIsValid(pattern, &it); more;
       more = FcPatternIterNext(pattern, &it)) {
    const char* name = FcPatternIterGetObject(pattern, &it);
    // The file's path is kept out of the dictionary.
    if (name == nullptr || std::strcmp(name, FC_FILE) == 0) continue;
    const int count = FcPatternIterValueCount(pattern, &it);
    std::vector<PVRef<const void>> values;
    for (int i = 0; i < count; ++i) {
      FcValue value;
      if (FcPatternIterGetValue(pattern, &it, i, &value, nullptr) != FcResultMatch) continue;
      PVRef<const void> converted = CopyValue(value);
      // Sets are never empty of a value object: only memory running out loses one, and a face
      // without its coverage would be a wrong answer, not a smaller one.
      if (!converted && (value.type == FcTypeLangSet || value.type == FcTypeCharSet)) return {};
      if (converted) values.push_back(std::move(converted));
    }
    // A property whose values were all left out gets no entry, rather than an empty array.
    if (values.empty()) continue;
    PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString(name));
    if (!key) continue;
    // Counts the values that were converted, not those in the pattern: of two values with one left
    // out, the other is stored bare unless the property is an array one.
    if (values.size() == 1 && !IsArrayProperty(name)) {
      PVDictionarySetValue(dictionary.get(), key.get(), values[0].get());
      continue;
    }
    std::vector<const void*> elements;
    for (const auto& value : values) elements.push_back(value.get());
    PVRef<const PVArray> array =
        PVAdopt(PVArrayCreate(elements.data(), static_cast<PVIndex>(elements.size()), nullptr));
    PVDictionarySetValue(dictionary.get(), key.get(), array.get());
  }
  AddNumber(dictionary.get(), "glyphcount", face->num_glyphs);
  // A face with bitmaps only has no meaningful em size, so the key is absent for it.
  if (FT_IS_SCALABLE(face)) AddNumber(dictionary.get(), "unitsperem", face->units_per_EM);
  return PVAdopt(static_cast<const PVDictionary*>(dictionary.release()));
}
