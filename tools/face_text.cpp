// The human-readable form of the worker's answers.
#include "tools/face_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/natural_json.h"
#include "tools/shown_text.h"
#include "tools/value_text.h"

namespace {

// Lines stay within this many columns, as terminals show them (a single longer word aside).
constexpr size_t kLineWidth = 100;
// This must stay an array: sizeof kFaceIndent - 1 is used as its length, 4, which a pointer would
// not give. With kNameColumn it puts values at column 20.
constexpr char kFaceIndent[] = "    ";
// Property names take this many columns, so that the values line up.
constexpr int kNameColumn = 16;

// One row of a table from a fontconfig number to its name.
struct TNamedValue {
  double value;
  const char* name;
};

// Only an exact value has a name: in the weight table 80 gives "regular" and 81 gives an empty
// string, which callers take to mean that there is nothing to add.
std::string NameOf(const TNamedValue* names, size_t count, double value) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i].value == value) return names[i].name;
  }
  return {};
}

// A number as fontconfig prints one: integers without a fraction.
std::string NumberText(double value) {
  // Most are small integers, written without the formatted-output machinery; %g writes an
  // integer of up to six digits as it is, and keeps the sign of a negative zero.
  if (value == std::trunc(value) && std::fabs(value) < 1e6 &&
      !(value == 0 && std::signbit(value))) {
    char digits[16];
    return std::string(digits,
                       std::to_chars(digits, digits + sizeof digits, static_cast<int>(value)).ptr);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A value of a property: a number with its name, a range as "a-b", a string as it is, a boolean
// as true or false, a list joined by commas.
std::string ValueText(const void* value, std::string (*nameOf)(double)) {
  const PVTypeID type = PVGetTypeID(value);
  double number = 0;
  if (QNGetDouble(value, number)) {
    const std::string name = nameOf ? nameOf(number) : "";
    return NumberText(number) + (name.empty() ? "" : " (" + name + ")");
  }
  if (type == PVStringGetTypeID()) return QNShownText(QNUTF8OfString(value));
  if (type == PVBooleanGetTypeID())
    return PVBooleanGetValue(static_cast<const PVBoolean*>(value)) ? "true" : "false";
  if (type == PVURLGetTypeID()) return QNShownText(QNURLText(value));
  if (type == PVUUIDGetTypeID()) {
    auto text = PVAdopt(PVUUIDCreateString(static_cast<const PVUUID*>(value)));
    return QNUTF8OfString(text.get());
  }
  if (type == PVArrayGetTypeID() || type == PVSetGetTypeID()) {
    const std::vector<const void*> elements = QNCopyElements(value);
    double first = 0, last = 0;
    if (type == PVArrayGetTypeID() && elements.size() == 2 && QNGetDouble(elements[0], first) &&
        QNGetDouble(elements[1], last)) {
      return NumberText(first) + "-" + NumberText(last);  // a range of a variable font
    }
    std::string text;
    for (const void* element : elements) {
      if (!text.empty()) text += ", ";
      text += ValueText(element, nullptr);
    }
    return text;
  }
  if (type == PVCharacterSetGetTypeID())
    return QNCharacterRangesText(static_cast<const PVCharacterSet*>(value));
  if (type == PVDataGetTypeID())
    return std::to_string(PVDataGetLength(static_cast<const PVData*>(value))) + " bytes";
  if (type == PVErrorGetTypeID()) return "error: " + QNShownText(QNErrorValueMessage(value));
  return "?";
}

void SplitWords(std::string_view text, std::vector<std::string_view>& words) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void AppendWrapped(const std::vector<std::string_view>& words, std::string_view indent,
                   size_t width, std::string& text) {
  size_t column = 0;
  for (const std::string_view word : words) {
    if (column > 0 && column + 1 + word.size() > width) {
      text += '\n';
      text += indent;
      column = 0;
    } else if (column > 0) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
  }
}

// The strings of a string or of a container's string elements, as QNCopyStrings gives them:
// those stored as ASCII borrowed from the value, the others made into made.
std::vector<std::string_view> BorrowedStrings(const void* value, std::vector<std::string>& made) {
  std::vector<const void*> elements;
  if (PVGetTypeID(value) == PVStringGetTypeID()) {
    elements.push_back(value);
  } else {
    elements = QNCopyElements(value);
  }
  made.reserve(elements.size());
  std::vector<std::string_view> strings;
  strings.reserve(elements.size());
  for (const void* element : elements) {
    if (PVGetTypeID(element) != PVStringGetTypeID()) continue;
    const auto* string = static_cast<const PVString*>(element);
    if (const char* ascii = PVStringGetCStringPtr(string)) {
      strings.emplace_back(ascii, static_cast<size_t>(PVStringGetLength(string)));
    } else {
      strings.push_back(made.emplace_back(QNUTF8OfString(element)));
    }
  }
  return strings;
}

// One property's line, added to text.
void AppendLine(std::string_view name, std::string_view value, std::string& text) {
  const size_t start = text.size();
  text += kFaceIndent;
  text += name;
  text.resize(std::max(text.size() + 1, start + sizeof kFaceIndent - 1 + kNameColumn), ' ');
  const size_t column = text.size() - start;
  // A long value (a list of capabilities, say) wraps at its spaces under its own column.
  if (column + value.size() > kLineWidth && value.find('\n') == std::string_view::npos) {
    std::vector<std::string_view> words;
    SplitWords(value, words);
    AppendWrapped(words, std::string(column, ' '), kLineWidth - column, text);
  } else {
    text += value;
  }
  text += '\n';
}

// "DejaVu Sans (en), DejaVu Sans Moulin (fr)": each name with the language of the same place.
std::string NamesText(const void* face, const char* property) {
  const std::vector<std::string> names = QNCopyStrings(QNGetValueForKey(face, property));
  const std::vector<std::string> languages =
      QNCopyStrings(QNGetValueForKey(face, std::string(property) + "lang"));
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += QNShownText(names[i]);
    if (i < languages.size() && !languages[i].empty()) {
      text += " (";
      text += QNShownText(languages[i]);
      text += ')';
    }
  }
  return text;
}

// The properties shown first, in this order, with the name giver of their numbers; every other
// property follows in the dictionary's order.
struct TShownProperty {
  const char* key;
  // Null for a property whose number has no names.
  std::string (*nameOf)(double);
};
const TShownProperty kShownFirst[] = {
    {"postscriptname", nullptr}, {"index", nullptr},         {"weight", QNWeightName},
    {"width", QNWidthName},      {"slant", QNSlantName},     {"spacing", QNSpacingName},
    {"fontformat", nullptr},     {"fontversion", nullptr},   {"foundry", nullptr},
    {"variable", nullptr},       {"namedinstance", nullptr}, {"color", nullptr},
    {"glyphcount", nullptr},     {"unitsperem", nullptr},
};
// Shown in their own way (names with languages, coverage, languages) or in the file's line.
constexpr std::string_view kShownApart[] = {"family",   "familylang",   "style",
                                            "stylelang", "fullname",    "fullnamelang",
                                            "charset",   "lang",        "file"};

bool IsShownOnItsOwn(std::string_view key) {
  for (const std::string_view apart : kShownApart) {
    if (key == apart) return true;
  }
  for (const TShownProperty& property : kShownFirst) {
    if (key == property.key) return true;
  }
  return false;
}

std::string FaceText(const void* face, size_t number) {
  const std::vector<std::string> families = QNCopyStrings(QNGetValueForKey(face, "family"));
  const std::vector<std::string> styles = QNCopyStrings(QNGetValueForKey(face, "style"));
  std::string text = "  face " + std::to_string(number) + ":";
  if (!families.empty()) text += " " + QNShownText(families.front());
  if (!styles.empty()) text += " " + QNShownText(styles.front());
  if (PVBooleanGetValue(static_cast<const PVBoolean*>(QNGetValueForKey(face, "variable"))) &&
      styles.empty()) {
    text += " (variable)";
  }
  text += "\n";
  for (const char* property : {"family", "style", "fullname"}) {
    const std::string names = NamesText(face, property);
    if (!names.empty()) AppendLine(property, names, text);
  }
  for (const TShownProperty& property : kShownFirst) {
    if (const void* value = QNGetValueForKey(face, property.key))
      AppendLine(property.key, ValueText(value, property.nameOf), text);
  }
  for (const TPair& pair : QNCopyPairs(face)) {
    const std::string key = QNUTF8OfString(pair.key);
    if (IsShownOnItsOwn(key)) continue;
    AppendLine(QNShownText(key), ValueText(pair.value, nullptr), text);
  }
  const std::string indent(sizeof kFaceIndent - 1 + kNameColumn, ' ');
  if (const void* charset = QNGetValueForKey(face, "charset");
      PVGetTypeID(charset) == PVCharacterSetGetTypeID()) {
    const auto* set = static_cast<const PVCharacterSet*>(charset);
    const PVIndex count = PVCharacterSetGetCount(set);
    const std::string counted =
        std::to_string(count) + (count == 1 ? " code point:" : " code points:");
    const std::string ranges = QNCharacterRangesText(set);
    std::vector<std::string_view> words{counted};
    SplitWords(ranges, words);
    std::string wrapped;
    AppendWrapped(words, indent, kLineWidth - indent.size(), wrapped);
    AppendLine("charset", wrapped, text);
  }
  if (const void* lang = QNGetValueForKey(face, "lang")) {
    // A face covers hundreds of languages: their tags are read where the answer holds them.
    std::vector<std::string> made;
    std::vector<std::string_view> words = BorrowedStrings(lang, made);
    std::sort(words.begin(), words.end());
    std::vector<std::string> shown;
    shown.reserve(words.size());
    for (std::string_view& word : words) {
      std::string escaped = QNShownText(word);
      if (escaped != word) word = shown.emplace_back(std::move(escaped));
    }
    std::string wrapped = words.empty() ? "none" : "";
    AppendWrapped(words, indent, kLineWidth - indent.size(), wrapped);
    AppendLine("lang", wrapped, text);
  }
  return text;
}

}  // namespace

// An empty array passes as well and is described as "0 faces"; a single element that is no
// dictionary makes the whole answer fail.
bool QNIsFaceArray(const void* answer) {
  if (PVGetTypeID(answer) != PVArrayGetTypeID()) return false;
  for (const void* face : QNCopyElements(answer)) {
    if (PVGetTypeID(face) != PVDictionaryGetTypeID()) return false;
  }
  return true;
}

std::string QNCharacterRangesText(const PVCharacterSet* set) {
  std::vector<PVCodePointRange> ranges(
      static_cast<size_t>(PVCharacterSetGetRanges(set, nullptr, 0)));
  ranges.resize(static_cast<size_t>(
      PVCharacterSetGetRanges(set, ranges.data(), static_cast<PVIndex>(ranges.size()))));
  std::string text;
  text.reserve(ranges.size() * 12);
  char part[32];
  for (const PVCodePointRange& range : ranges) {
    // A large face has thousands of ranges: written without the formatted-output machinery.
    char* end = std::to_chars(part, part + sizeof part, range.first, 16).ptr;
    if (range.first != range.last) {
      *end++ = '-';
      end = std::to_chars(end, part + sizeof part, range.last, 16).ptr;
    }
    if (!text.empty()) text += ' ';
    text.append(part, end);
  }
  return text;
}

std::string QNWrapWords(const std::vector<std::string>& words, const std::string& indent,
                        size_t width) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  std::string text;
  AppendWrapped(views, indent, width, text);
  return text;
}

std::string QNDescribeFileAnswer(const std::string& name, const void* answer) {
  if (!QNIsFaceArray(answer)) {
    return QNShownText(name) + ": " +
           (PVGetTypeID(answer) == PVErrorGetTypeID() ? QNShownText(QNErrorValueMessage(answer))
                                                      : "no answer") +
           "\n";
  }
  const std::vector<const void*> faces = QNCopyElements(answer);
  std::string text = QNShownText(name) + ": " + std::to_string(faces.size()) +
                     (faces.size() == 1 ? " face\n" : " faces\n");
  for (size_t i = 0; i < faces.size(); ++i) text += FaceText(faces[i], i);
  return text;
}

// fontconfig's constants (fontconfig.h) with the names fc-query's users know them by.
std::string QNWeightName(double weight) {
  static const TNamedValue kNames[] = {{0, "thin"},        {40, "extralight"}, {50, "light"},
                                       {55, "demilight"},  {75, "book"},       {80, "regular"},
                                       {100, "medium"},    {180, "demibold"},  {200, "bold"},
                                       {205, "extrabold"}, {210, "black"},     {215, "extrablack"}};
  return NameOf(kNames, std::size(kNames), weight);
}

std::string QNWidthName(double width) {
  static const TNamedValue kNames[] = {
      {50, "ultracondensed"}, {63, "extracondensed"}, {75, "condensed"},
      {87, "semicondensed"},  {100, "normal"},        {113, "semiexpanded"},
      {125, "expanded"},      {150, "extraexpanded"}, {200, "ultraexpanded"}};
  return NameOf(kNames, std::size(kNames), width);
}

std::string QNSlantName(double slant) {
  static const TNamedValue kNames[] = {{0, "roman"}, {100, "italic"}, {110, "oblique"}};
  return NameOf(kNames, std::size(kNames), slant);
}

std::string QNSpacingName(double spacing) {
  static const TNamedValue kNames[] = {
      {0, "proportional"}, {90, "dual"}, {100, "mono"}, {110, "charcell"}};
  return NameOf(kNames, std::size(kNames), spacing);
}
