/*
 * Turns the worker's answers about font files into fontconfig patterns and lets fontconfig match,
 * sort, list and format them. AddFileAnswer builds a pattern for each face, drops those the
 * configuration's selection refuses and gathers the rest in fFonts, the one set that Match, Sort
 * and List search; answers therefore have to be added before any query. Match and Sort expect a
 * pattern that has been through Prepared. QNFacesCoveringText then picks from sorted faces by
 * their character sets, so it finds nothing in faces built without them.
 */
#include "tools/font_patterns.h"

#include <algorithm>

#include "tools/shown_text.h"
#include "tools/value_text.h"

namespace {

// The pointer lives only as long as text. Passing a temporary works because fontconfig copies the
// string within the same expression.
const FcChar8* Text(const std::string& text) {
  return reinterpret_cast<const FcChar8*>(text.c_str());
}

// The worker's own additions to fontconfig's properties, which no fontconfig rule reads.
bool IsWorkerProperty(const std::string& name) {
  return name == "contentid" || name == "glyphcount" || name == "unitsperem";
}

FcCharSet* CreateCharSet(const void* characterSet) {
  FcCharSet* set = FcCharSetCreate();
  if (!set) return nullptr;
  for (const PVCodePointRange& range : QNCopyRanges(characterSet)) {
    // Ranges include their last point. The 64-bit counter lets a range end at the highest 32-bit
    // value without wrapping round.
    for (uint64_t point = range.first; point <= range.last; ++point) {
      FcCharSetAddChar(set, static_cast<FcChar32>(point));
    }
  }
  return set;
}

FcLangSet* CreateLangSet(const void* languages) {
  FcLangSet* set = FcLangSetCreate();
  if (!set) return nullptr;
  for (const std::string& tag : QNCopyStrings(languages)) FcLangSetAdd(set, Text(tag));
  return set;
}

// The numbers of an array of exactly count numbers; false for anything else.
bool Numbers(const void* array, size_t count, double* out) {
  const std::vector<const void*> elements = QNCopyElements(array);
  if (PVGetTypeID(array) != PVArrayGetTypeID() || elements.size() != count) return false;
  // A failure may leave out partly filled, so callers use it only after true. The exact count
  // checked above keeps the writes within their array.
  for (size_t i = 0; i < count; ++i) {
    if (!QNGetDouble(elements[i], out[i])) return false;
  }
  return true;
}

// Adds one value under the fontconfig type that fits it; a value of a type not named here adds
// nothing. Repeated calls for the same object append, which is how a property gets several values.
void AddScalar(FcPattern* pattern, const char* object, const void* value) {
  const PVTypeID type = PVGetTypeID(value);
  if (type == PVStringGetTypeID()) {
    FcPatternAddString(pattern, object, Text(QNUTF8OfString(value)));
  } else if (type == PVNumberGetTypeID()) {
    const auto* number = static_cast<const PVNumber*>(value);
    if (PVNumberIsFloatType(number)) {
      double real = 0;
      PVNumberGetValue(number, kPVNumberDoubleType, &real);
      FcPatternAddDouble(pattern, object, real);
    } else {
      int integer = 0;
      PVNumberGetValue(number, kPVNumberIntType, &integer);
      FcPatternAddInteger(pattern, object, integer);
    }
  } else if (type == PVBooleanGetTypeID()) {
    FcPatternAddBool(pattern, object,
                     PVBooleanGetValue(static_cast<const PVBoolean*>(value)) ? FcTrue : FcFalse);
  } else if (type == PVCharacterSetGetTypeID()) {
    if (FcCharSet* set = CreateCharSet(value)) {
      FcPatternAddCharSet(pattern, object, set);
      // The pattern keeps its own reference or copy, so the local one is released here, as with
      // the language set and the range below.
      FcCharSetDestroy(set);
    }
  } else if (type == PVSetGetTypeID()) {
    if (FcLangSet* set = CreateLangSet(value)) {
      FcPatternAddLangSet(pattern, object, set);
      FcLangSetDestroy(set);
    }
  } else if (type == PVURLGetTypeID()) {
    FcPatternAddString(pattern, object, Text(QNURLPath(value)));
  }
}

void AddProperty(FcPattern* pattern, const std::string& name, const void* value) {
  if (PVGetTypeID(value) != PVArrayGetTypeID()) {
    AddScalar(pattern, name.c_str(), value);
    return;
  }
  // An array is a range or a matrix where fontconfig's type of the property says so, and
  // otherwise the property's several values.
  const FcObjectType* known = FcNameGetObjectType(name.c_str());
  double numbers[4];
  // For example, the array 100, 900 for weight, which fontconfig types as a range, becomes the
  // single range from 100 to 900. An array of another length falls through and is added value by
  // value.
  if (known && known->type == FcTypeRange && Numbers(value, 2, numbers)) {
    if (FcRange* range = FcRangeCreateDouble(numbers[0], numbers[1])) {
      FcPatternAddRange(pattern, name.c_str(), range);
      FcRangeDestroy(range);
    }
    return;
  }
  if (known && known->type == FcTypeMatrix && Numbers(value, 4, numbers)) {
    // The numbers are taken in the order xx, xy, yx, yy.
    const FcMatrix matrix = {numbers[0], numbers[1], numbers[2], numbers[3]};
    FcPatternAddMatrix(pattern, name.c_str(), &matrix);
    return;
  }
  for (const void* element : QNCopyElements(value)) {
    // A nested array is skipped, so values are never flattened out of a deeper level.
    if (PVGetTypeID(element) != PVArrayGetTypeID()) AddScalar(pattern, name.c_str(), element);
  }
}

}  // namespace

// The caller owns the pattern returned. Null means that face is no dictionary or memory ran out;
// entries that cannot be used are merely left out.
FcPattern* QNCreateFontPatternOfFace(const void* face, bool withCharset) {
  if (PVGetTypeID(face) != PVDictionaryGetTypeID()) return nullptr;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return nullptr;
  for (const TPair& pair : QNCopyPairs(face)) {
    if (PVGetTypeID(pair.key) != PVStringGetTypeID()) continue;
    const std::string name = QNUTF8OfString(pair.key);
    if (IsWorkerProperty(name) || (!withCharset && name == FC_CHARSET)) continue;
    // The file is read as a URL whatever type its value has, whereas AddProperty reduces only
    // values of URL type to a path.
    if (name == FC_FILE) {
      FcPatternAddString(pattern, FC_FILE, Text(QNURLPath(pair.value)));
    } else {
      AddProperty(pattern, name, pair.value);
    }
  }
  return pattern;
}

TFontMatcher::TFontMatcher() : fConfig(FcInitLoadConfig()), fFonts(FcFontSetCreate()) {
  // Without a configuration there is no selection either, and the queries below return empty
  // results.
  if (fConfig) fSelection = std::make_unique<TFontSelection>(fConfig);
}

TFontMatcher::~TFontMatcher() {
  if (fConfig) FcConfigDestroy(fConfig);
}

std::vector<std::string> TFontMatcher::ConfiguredDirectories() const {
  std::vector<std::string> directories;
  if (!fConfig) return directories;
  FcStrList* list = FcConfigGetFontDirs(fConfig);
  if (!list) return directories;
  while (const FcChar8* directory = FcStrListNext(list)) {
    // Copied, because the strings belong to the list that is released after the loop.
    directories.emplace_back(reinterpret_cast<const char*>(directory));
  }
  FcStrListDone(list);
  return directories;
}

void TFontMatcher::AddFileAnswer(const void* answer) {
  if (!fFonts || PVGetTypeID(answer) != PVArrayGetTypeID()) return;
  for (const void* face : QNCopyElements(answer)) {
    FcPattern* pattern = QNCreateFontPatternOfFace(face, fWithCharsets);
    if (!pattern) continue;
    // A successful FcFontSetAdd hands the pattern to the set. Only a refused pattern or a failed
    // add leaves it to be destroyed here.
    if ((fSelection && !fSelection->Accepts(pattern)) || !FcFontSetAdd(fFonts.get(), pattern)) {
      FcPatternDestroy(pattern);
    }
  }
}

TPattern TFontMatcher::Parse(const std::string& text) { return TPattern(FcNameParse(Text(text))); }

TPattern TFontMatcher::Prepared(const std::string& text) const {
  TPattern pattern = Parse(text);
  if (!pattern || !fConfig) return {};
  // The order matters: the configuration's rules run first, and the defaults then fill in only
  // what is still unset.
  FcConfigSubstitute(fConfig, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  return pattern;
}

TPattern TFontMatcher::Match(FcPattern* prepared) const {
  // With no fonts gathered the result is empty without asking fontconfig.
  if (!fConfig || !fFonts || fFonts->nfont == 0) return {};
  FcFontSet* sets[] = {fFonts.get()};
  FcResult result = FcResultNoMatch;
  return TPattern(FcFontSetMatch(fConfig, sets, 1, prepared, &result));
}

std::vector<TPattern> TFontMatcher::Sort(FcPattern* prepared, bool trim) const {
  std::vector<TPattern> sorted;
  if (!fConfig || !fFonts || fFonts->nfont == 0) return sorted;
  FcFontSet* sets[] = {fFonts.get()};
  FcResult result = FcResultNoMatch;
  TFontSet order(
      FcFontSetSort(fConfig, sets, 1, prepared, trim ? FcTrue : FcFalse, nullptr, &result));
  if (!order) return sorted;
  for (int i = 0; i < order->nfont; ++i) {
    // Makes a new pattern from the font and the request, so the results outlive order.
    if (FcPattern* rendered = FcFontRenderPrepare(fConfig, prepared, order->fonts[i]))
      sorted.emplace_back(rendered);
  }
  return sorted;
}

std::vector<TPattern> TFontMatcher::List(FcPattern* pattern,
                                         const std::vector<std::string>& elements) const {
  std::vector<TPattern> listed;
  if (!fConfig || !fFonts) return listed;
  FcObjectSet* objects = FcObjectSetCreate();
  if (!objects) return listed;
  // Without named elements the listing shows family, style and file.
  if (elements.empty()) {
    for (const char* name : {FC_FAMILY, FC_STYLE, FC_FILE}) FcObjectSetAdd(objects, name);
  }
  for (const std::string& element : elements) FcObjectSetAdd(objects, element.c_str());
  FcFontSet* sets[] = {fFonts.get()};
  TFontSet found(FcFontSetList(fConfig, sets, 1, pattern, objects));
  FcObjectSetDestroy(objects);
  if (!found) return listed;
  for (int i = 0; i < found->nfont; ++i) {
    // Ownership moves from the set to listed. Clearing the slot, and the count afterwards, keeps
    // the set from destroying the same pattern again.
    listed.emplace_back(found->fonts[i]);
    found->fonts[i] = nullptr;
  }
  found->nfont = 0;
  return listed;
}

// A copy of pattern whose strings are shown safely (QNShownText): what a format prints of a
// font's names cannot act on a terminal. Null when the copy cannot be made.
FcPattern* CreateShownPattern(const FcPattern* pattern) {
  FcPattern* shown = FcPatternCreate();
  if (!shown) return nullptr;
  FcPatternIter iter;
  FcPatternIterStart(pattern, &iter);
  // An empty pattern has no first object, and the loop body reads one before it tests.
  if (FcPatternIterIsValid(pattern, &iter)) {
    do {
      const char* object = FcPatternIterGetObject(pattern, &iter);
      for (int n = 0, count = FcPatternIterValueCount(pattern, &iter); n < count; ++n) {
        FcValue value;
        if (FcPatternIterGetValue(pattern, &iter, n, &value, nullptr) != FcResultMatch) continue;
        if (value.type == FcTypeString) {
          const std::string text = QNShownText(reinterpret_cast<const char*>(value.u.s));
          FcPatternAddString(shown, object, Text(text));
        } else {
          // The value still belongs to pattern; FcPatternAdd stores its own copy. Appending keeps
          // the values of an object in their order.
          FcPatternAdd(shown, object, value, FcTrue);
        }
      }
    } while (FcPatternIterNext(pattern, &iter));
  }
  return shown;
}

std::string QNFormatPattern(FcPattern* pattern, const std::string& format) {
  FcPattern* shown = CreateShownPattern(pattern);
  FcChar8* text = shown ? FcPatternFormat(shown, Text(format)) : nullptr;
  // The formatted text is an allocation of its own, so the copy can go before the text is read.
  if (shown) FcPatternDestroy(shown);
  if (!text) return {};
  std::string result(reinterpret_cast<const char*>(text));
  FcStrFree(text);
  return result;
}

// Takes faces greedily in sorted order, each only if it covers a character that no earlier choice
// did. For the text "aab" the characters sought are a and b: a first face with a is chosen, a
// second with only a is passed over, a third with b is chosen and ends the search. What no face
// covers is left in missing, sorted and without repeats.
std::vector<FcPattern*> QNFacesCoveringText(const std::vector<TPattern>& sorted,
                                            const std::vector<uint32_t>& text,
                                            std::vector<uint32_t>& missing) {
  std::vector<uint32_t> uncovered = text;
  std::sort(uncovered.begin(), uncovered.end());
  uncovered.erase(std::unique(uncovered.begin(), uncovered.end()), uncovered.end());
  std::vector<FcPattern*> chosen;
  for (const TPattern& face : sorted) {
    if (uncovered.empty()) break;
    FcCharSet* coverage = nullptr;
    // A face without a character set cannot show what it covers and is passed over.
    if (FcPatternGetCharSet(face.get(), FC_CHARSET, 0, &coverage) != FcResultMatch) continue;
    const auto covered = [coverage](uint32_t point) {
      return FcCharSetHasChar(coverage, point) == FcTrue;
    };
    if (std::none_of(uncovered.begin(), uncovered.end(), covered)) continue;
    // Borrowed from sorted, so the result is valid only while those patterns live.
    chosen.push_back(face.get());
    uncovered.erase(std::remove_if(uncovered.begin(), uncovered.end(), covered), uncovered.end());
  }
  missing = std::move(uncovered);
  return chosen;
}
