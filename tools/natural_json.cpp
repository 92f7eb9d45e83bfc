// Values to natural JSON.
#include "tools/natural_json.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "stream/stream_format.h"
#include "tools/shown_text.h"
#include "tools/value_text.h"

namespace {

// Declared ahead because Elements, KeyText and Dictionary call it for the values they hold, while
// it calls them for containers. enclosing is the number of containers around value: 0 at the top,
// one more at each step down.
TNaturalJSON Write(const void* value, int enclosing);

TNaturalJSON Real(double real) {
  // JSON has no literal for NaN or the infinities, and the library would dump them as null, so
  // they go out as strings.
  if (std::isnan(real)) return "NaN";
  if (std::isinf(real)) return real < 0 ? "-Infinity" : "Infinity";
  return real;
}

// The stored type decides the form, not the value: 80 held as a float is read as a double and
// dumps as 80.0, while an integer type goes through int64_t and dumps without a point.
TNaturalJSON Number(const PVNumber* number) {
  if (PVNumberIsFloatType(number)) {
    double real = 0;
    PVNumberGetValue(number, kPVNumberFloat64Type, &real);
    return Real(real);
  }
  int64_t integer = 0;
  PVNumberGetValue(number, kPVNumberSInt64Type, &integer);
  return integer;
}

TNaturalJSON Data(const PVData* data) { return QNBase64OfData(data); }

TNaturalJSON CharacterSet(const PVCharacterSet* set) {
  // Starting from array() makes an empty set [] rather than null.
  TNaturalJSON json = TNaturalJSON::array();
  for (const PVCodePointRange& range : QNCopyRanges(set)) json.push_back({range.first, range.last});
  return json;
}

TNaturalJSON Elements(const void* container, bool sortStrings, int enclosing) {
  std::vector<TNaturalJSON> elements;
  for (const void* element : QNCopyElements(container))
    elements.push_back(Write(element, enclosing + 1));
  // The test looks at the written JSON, so URLs, data and UUIDs count as strings here too. One
  // element of another kind keeps the whole set in the order QNCopyElements gave. Strings compare
  // by bytes, so "Z" comes before "a".
  if (sortStrings &&
      std::all_of(elements.begin(), elements.end(), [](const auto& e) { return e.is_string(); })) {
    std::sort(elements.begin(), elements.end());
  }
  TNaturalJSON json = TNaturalJSON::array();
  for (TNaturalJSON& element : elements) json.push_back(std::move(element));
  return json;
}

std::string KeyText(const void* key, int enclosing) {
  const PVTypeID type = PVGetTypeID(key);
  if (type == PVStringGetTypeID()) return QNUTF8OfString(key);
  if (type == PVURLGetTypeID()) return QNURLText(key);
  // The key's JSON becomes text in its turn: the number 7 gives 7, while a UUID keeps the quotes
  // of its JSON string. With the replace handler, bytes that are not UTF-8 become U+FFFD; the
  // default handler would throw.
  return Write(key, enclosing).dump(-1, ' ', false, TNaturalJSON::error_handler_t::replace);
}

TNaturalJSON Dictionary(const void* dictionary, int enclosing) {
  TNaturalJSON json = TNaturalJSON::object();
  for (const TPair& pair : QNCopyPairs(dictionary)) {
    // A key may itself be a container, so it counts as one level deeper, just as the value does.
    std::string key = KeyText(pair.key, enclosing + 1);
    // Two keys of different types may have the same text; the first pair stays, as in the
    // dictionary itself.
    if (!json.contains(key)) json[key] = Write(pair.value, enclosing + 1);
  }
  return json;
}

TNaturalJSON Error(const PVError* error) {
  TNaturalJSON body = TNaturalJSON::object();
  const std::string domain = QNUTF8OfString(PVErrorGetDomain(error));
  const PVIndex code = PVErrorGetCode(error);
  body["domain"] = domain;
  body["code"] = code;
  // The domain is compared first because codes mean something only within their domain: code 1 of
  // another domain must not read "not a font". Code 99 of the worker's domain has no sentence and
  // gets no message.
  if (domain == kQNWorkerErrorDomain && QNWorkerErrorMessage(code))
    body["message"] = QNWorkerErrorMessage(code);
  TNaturalJSON json = TNaturalJSON::object();
  json["error"] = std::move(body);
  return json;
}

TNaturalJSON Write(const void* value, int enclosing) {
  const PVTypeID type = PVGetTypeID(value);
  const bool container =
      type == PVArrayGetTypeID() || type == PVSetGetTypeID() || type == PVDictionaryGetTypeID();
  // A container inside enclosing others is itself at depth enclosing + 1. At the limit it becomes
  // null before anything in it is visited, which also bounds the recursion. Scalars are not
  // counted, so one held by the deepest permitted container is still written.
  if (container && enclosing + 1 > kPVMaxNestingDepth) return nullptr;
  if (type == PVStringGetTypeID()) return QNUTF8OfString(value);
  if (type == PVNumberGetTypeID()) return Number(static_cast<const PVNumber*>(value));
  if (type == PVBooleanGetTypeID()) return PVBooleanGetValue(static_cast<const PVBoolean*>(value));
  if (type == PVDataGetTypeID()) return Data(static_cast<const PVData*>(value));
  if (type == PVCharacterSetGetTypeID())
    return CharacterSet(static_cast<const PVCharacterSet*>(value));
  if (type == PVArrayGetTypeID()) return Elements(value, false, enclosing);
  if (type == PVSetGetTypeID()) return Elements(value, true, enclosing);
  if (type == PVDictionaryGetTypeID()) return Dictionary(value, enclosing);
  if (type == PVURLGetTypeID()) return QNURLText(value);
  if (type == PVUUIDGetTypeID()) {
    auto text = PVAdopt(PVUUIDCreateString(static_cast<const PVUUID*>(value)));
    return QNUTF8OfString(text.get());
  }
  if (type == PVErrorGetTypeID()) return Error(static_cast<const PVError*>(value));
  return nullptr;
}

}  // namespace

// The sentences are string literals, so the pointer stays valid for the whole run. Callers test
// for null before making a std::string of it.
const char* QNWorkerErrorMessage(long long code) {
  switch (code) {
    case 1: return "not a font";
    case 2: return "not granted";
    case 3: return "unreadable";
    case 4: return "timed out";
    case 5: return "its parser crashed";
    case 6: return "too large";
    case 7:
      return "not found";
    case 8:
      return "not a bookmark";
    case 9:
      return "fails a validation check";
    case 10:
      return "Permission denied";
    case 11:
      return "not a regular file";
    case 12:
      return "is a directory";
    default: return nullptr;
  }
}

bool QNIsWorkerErrorCode(const void* value, long long code) {
  // The type is checked before the cast, since the error accessors need a real error value.
  if (PVGetTypeID(value) != PVErrorGetTypeID()) return false;
  const auto* error = static_cast<const PVError*>(value);
  return PVErrorGetCode(error) == code &&
         QNUTF8OfString(PVErrorGetDomain(error)) == kQNWorkerErrorDomain;
}

std::string QNErrorValueMessage(const void* value) {
  if (PVGetTypeID(value) != PVErrorGetTypeID()) return "no answer";
  const auto* error = static_cast<const PVError*>(value);
  const std::string domain = QNUTF8OfString(PVErrorGetDomain(error));
  const PVIndex code = PVErrorGetCode(error);
  if (domain == kQNWorkerErrorDomain && QNWorkerErrorMessage(code))
    return QNWorkerErrorMessage(code);
  return domain + " code " + std::to_string(code);
}

TNaturalJSON QNNaturalJSONOfValue(const void* value) { return Write(value, 0); }

TNaturalJSON QNNaturalJSONError(const std::string& message) {
  TNaturalJSON json = TNaturalJSON::object();
  json["error"] = TNaturalJSON::object();
  json["error"]["message"] = message;
  return json;
}

namespace {

// Output lines stay within this many columns where a list of scalars can be wrapped.
constexpr size_t kTextWidth = 100;

std::string Scalar(const TNaturalJSON& json) {
  return json.dump(-1, ' ', false, TNaturalJSON::error_handler_t::replace);
}

bool IsFlat(const TNaturalJSON& json) {
  return json.is_array() && std::all_of(json.begin(), json.end(),
                                        [](const TNaturalJSON& e) { return !e.is_structured(); });
}

// An array of scalars, or of arrays of scalars (a character set's ranges), is written inline and
// wrapped; everything else one member per line.
bool IsInline(const TNaturalJSON& json) {
  // An empty array passes too. An inner array of more than four scalars, or any object, puts the
  // outer array's elements on lines of their own; that inner array is then still inline on its
  // line.
  return json.is_array() && std::all_of(json.begin(), json.end(), [](const TNaturalJSON& e) {
           return !e.is_structured() || (IsFlat(e) && e.size() <= 4);
         });
}

// column is where json starts on its line.
void Append(const TNaturalJSON& json, size_t indent, size_t column, std::string& text) {
  const std::string inner(indent + 2, ' ');
  if (IsInline(json)) {
    text += '[';
    ++column;
    for (size_t i = 0; i < json.size(); ++i) {
      const std::string element =
          json[i].is_array() ? json[i].dump(-1, ' ', false, TNaturalJSON::error_handler_t::replace)
                             : Scalar(json[i]);
      std::string item = element;
      if (item.size() > 2 && json[i].is_array()) {
        // [32,126] reads better as [32, 126]
        std::string spaced;
        for (const char c : item) spaced += c == ',' ? std::string(", ") : std::string(1, c);
        item = spaced;
      }
      if (i > 0) {
        // The 2 stands for the comma and space. From column 90 an item of 7 ends at 99, leaving
        // the hundredth column for a comma or bracket; one of 8 would reach 100 and wraps. Sizes
        // are bytes, so text beyond ASCII wraps early. An item is never split, however long.
        if (column + 2 + item.size() >= kTextWidth) {
          text += ",\n" + inner;
          column = inner.size();
        } else {
          text += ", ";
          column += 2;
        }
      }
      text += item;
      column += item.size();
    }
    text += ']';
    return;
  }
  if (!json.is_structured() || json.empty()) {
    text += json.is_structured() ? (json.is_array() ? "[]" : "{}") : Scalar(json);
    return;
  }
  text += json.is_array() ? "[\n" : "{\n";
  bool first = true;
  for (auto member = json.begin(); member != json.end(); ++member) {
    text += first ? "" : ",\n";
    first = false;
    // key() throws on an array's iterator, so it is asked for objects alone.
    const std::string key = json.is_object() ? Scalar(TNaturalJSON(member.key())) + ": " : "";
    text += inner + key;
    // The value starts after the indent and key, and wrapping counts from there: for "a": in the
    // outer object that is 2 + 5 = 7.
    Append(member.value(), indent + 2, inner.size() + key.size(), text);
  }
  text += "\n" + std::string(indent, ' ') + (json.is_array() ? "]" : "}");
}

}  // namespace

std::string QNNaturalJSONText(const TNaturalJSON& json) {
  std::string text;
  Append(json, 0, 0, text);
  // Escaping comes after the layout, so line widths are measured on the text before it.
  return QNShownJSONText(text) + "\n";
}

void TNaturalJSONWriter::Write(const std::string& text) { fOut << QNShownJSONText(text); }

bool TNaturalJSONWriter::PassingOver() const {
  return std::any_of(fLevels.begin(), fLevels.end(),
                     [](const TLevel& level) { return level.passedOver; });
}

// Nothing is written yet: the bracket comes with the first member in Start, or in Close if there
// is none, which is how an empty container becomes {} or [].
void TNaturalJSONWriter::Open(bool object) {
  TLevel level;
  level.object = object;
  fLevels.push_back(std::move(level));
}

size_t TNaturalJSONWriter::Start(const std::string* key) {
  TLevel& level = fLevels.back();
  const size_t indent = 2 * fLevels.size();
  std::string text = level.empty ? (level.object ? "{\n" : "[\n") : ",\n";
  level.empty = false;
  text += std::string(indent, ' ');
  if (key) text += Scalar(TNaturalJSON(*key)) + ": ";
  Write(text);
  // The length after the last newline is the column; text holds a newline in either case.
  return text.size() - (text.rfind('\n') + 1);
}

bool TNaturalJSONWriter::Member(const std::string& key, const TNaturalJSON& value) {
  // PassingOver comes first, so keys inside a skipped member are not recorded. insert both records
  // the key and reports a repeat. A container must be open.
  if (PassingOver() || !fLevels.back().keys.insert(key).second) return false;
  const size_t column = Start(&key);
  std::string text;
  Append(value, 2 * fLevels.size(), column, text);
  Write(text);
  return true;
}

// A level is pushed even for a repeated key, so each call needs its Close whatever it returned.
// Start has to run before the push, because it works on the enclosing level.
bool TNaturalJSONWriter::OpenMember(const std::string& key) {
  TLevel level;
  if (PassingOver() || !fLevels.back().keys.insert(key).second) {
    level.passedOver = true;
  } else {
    Start(&key);
  }
  fLevels.push_back(std::move(level));
  return !fLevels.back().passedOver;
}

void TNaturalJSONWriter::Element(const TNaturalJSON& value) {
  if (PassingOver()) return;
  const size_t column = Start(nullptr);
  std::string text;
  Append(value, 2 * fLevels.size(), column, text);
  Write(text);
}

void TNaturalJSONWriter::Close() {
  const TLevel level = std::move(fLevels.back());
  fLevels.pop_back();
  if (level.passedOver) return;
  std::string text;
  if (level.empty) {
    text = level.object ? "{}" : "[]";
  } else {
    // The level is already popped, so the bracket lines up with the container's own line: no
    // spaces for the outer one, two for a member of it.
    text = "\n" + std::string(2 * fLevels.size(), ' ') + (level.object ? "}" : "]");
  }
  if (fLevels.empty()) text += "\n";
  Write(text);
}
