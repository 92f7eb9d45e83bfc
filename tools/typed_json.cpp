// Typed JSON to value objects and back.
#include "tools/typed_json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "stream/stream_format.h"
#include "tools/value_text.h"

namespace {

// Object members keep the order in which they are written.
using TTypedJSON = nlohmann::ordered_json;

// The bounds are held as int64_t so that ReadError can compare a code with them before anything is
// narrowed to 32 bits.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min(),
                  kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// What the value library says of a number code (known to it).
struct TNumberCode {
  const char* name;
  bool isFloat;
  PVIndex size;  // bytes of the code's C type
  // CodeOf works out min and max from the size alone, so it fills them for float codes too.
  // ReadNumber reads them after its float branch has returned.
  int64_t min;   // of an integer code
  int64_t max;
};
// Expects a code the value library knows: ReadNumber checks it against 1 to kPVNumberMaxType
// before it calls this.
TNumberCode CodeOf(PVNumberType type) {
  const PVIndex size = PVNumberGetByteSizeOfType(type);
  // The largest signed value of size bytes. For one byte this is (1 << 7) - 1 = 127, and -127 - 1
  // gives the lower bound -128. Eight bytes take the constant instead, because 1 << 63 does not
  // fit in int64_t.
  const int64_t max = size >= 8 ? kInt64Max : (int64_t{1} << (8 * size - 1)) - 1;
  return TNumberCode{PVNumberTypeGetName(type), PVNumberTypeIsFloat(type), size, -max - 1, max};
}

constexpr uint32_t kLastCodePoint = 0x10FFFF;
// The smallest magnitude that rounds to infinity as a 4-byte float: FLT_MAX plus half its
// unit in the last place. Below it a value rounds to a finite float, FLT_MAX included.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

std::string Dump(const TTypedJSON& json) {
  return json.dump(-1, ' ', false, TTypedJSON::error_handler_t::replace);
}

// Going through the JSON writer escapes quotes and control characters, so a piece of input shown
// in a message stays on one line.
std::string Quote(std::string_view text) { return Dump(TTypedJSON(std::string(text))); }

// A value as a message shows it: scalars as their JSON, arrays and objects by kind only, as
// writing them out would recurse as deep as the input nests.
std::string Shown(const TTypedJSON& json) {
  // A structured value is an array or an object, so "an " fits both names.
  if (json.is_structured()) return std::string("an ") + json.type_name();
  return Dump(json);
}

// The integer a JSON number holds; false for anything else, and for an unsigned number past
// the int64 range.
bool GetInteger(const TTypedJSON& json, int64_t& out) {
  // The unsigned case must come first: the library parses a number without a minus sign as
  // unsigned, and is_number_integer is true for those as well. Without the bound check
  // 9223372036854775808 would turn into a negative int64_t.
  if (json.is_number_unsigned()) {
    const uint64_t value = json.get<uint64_t>();
    if (value > static_cast<uint64_t>(kInt64Max)) return false;
    out = static_cast<int64_t>(value);
    return true;
  }
  // A number written with a fraction or an exponent is a float to the library, so 1.0 is refused
  // here although its value is whole.
  if (!json.is_number_integer()) return false;
  out = json.get<int64_t>();
  return true;
}

// Takes over the reference that a create function returned, without retaining it again, and drops
// the type so that the readers can share one return type. Callers whose create function can fail
// test the result for null.
PVRef<const void> Adopt(const void* value) { return PVRef<const void>::Adopt(value); }

class TTypedJSONReader;

// What a reader is handed: the object that names the type, the member under the type's name,
// where each stands (JSON pointers), and how many containers enclose the object.
struct TTyped {
  // The references point at the arguments of Read and into the parsed tree, so a TTyped is good
  // only during the reader call it was made for.
  const TTypedJSON& object;
  const std::string& where;
  const TTypedJSON& body;
  // Held by value, unlike where, because Read composes it on the spot from where and the type's
  // name.
  std::string at;
  int enclosing;
};

// One row per type: its name in typed JSON, its type ID, how it is read and how it is written.
// Members of an object are written in the order of the names in the header's table.
struct TTypeRow {
  const char* name;
  PVTypeID (*typeID)();
  // A pointer to a member function, so that Read can call it on itself and nested values share one
  // fError.
  PVRef<const void> (TTypedJSONReader::*read)(const TTyped& typed);
  TTypedJSON (*write)(const void* value, int enclosing);
};
// The size must be given here because the loop in RowNamed needs a complete array type. A new type
// needs a new row and a higher count both here and at the definition.
extern const TTypeRow kTypeRows[11];  // below the readers and writers it names

class TTypedJSONReader {
 public:
  // Decides whether reading failed. An empty reference alone does not tell, since JSON null gives
  // one too.
  std::string fError;

  // A new value for json; empty for JSON null or on failure (fError is then set). enclosing
  // is the number of containers around json.
  PVRef<const void> Read(const TTypedJSON& json, const std::string& where, int enclosing);

  // Keeps the first failure only: it is the one that stopped the reading.
  bool Report(const std::string& where, const std::string& what) {
    // An empty where is the JSON pointer of the whole text and would leave a gap in the message,
    // so it is spelled out.
    if (fError.empty())
      fError = "at " + (where.empty() ? std::string("the top level") : where) + ": " + what;
    // The constant result lets the bool methods report and fail in a single return statement; Fail
    // does the same for methods that return a reference.
    return false;
  }
  PVRef<const void> Fail(const std::string& where, const std::string& what) {
    Report(where, what);
    return {};
  }

  // An exact, case-sensitive match. The key "type" has no row, so Read does not take it for a type
  // name.
  static const TTypeRow* RowNamed(const std::string& key) {
    for (const TTypeRow& row : kTypeRows) {
      if (key == row.name) return &row;
    }
    return nullptr;
  }

  // The text of a JSON string that must fit a stream's string or URL payload; null otherwise.
  const std::string* Text(const TTypedJSON& json, const std::string& where, const char* what) {
    if (!json.is_string()) {
      Report(where, std::string(what) + " needs a JSON string; found " + json.type_name());
      return nullptr;
    }
    // A reference into the parsed tree, not a copy: the returned pointer is valid as long as that
    // tree is.
    const std::string& text = json.get_ref<const std::string&>();
    // The limit counts UTF-8 bytes, not characters: a two-byte letter such as U+00E9 counts twice.
    if (static_cast<PVIndex>(text.size()) > kPVMaxStringLength) {
      Report(where, std::string(what) + " of " + std::to_string(text.size()) +
                        " bytes is longer than a value stream carries (" +
                        std::to_string(kPVMaxStringLength) + ")");
      return nullptr;
    }
    return &text;
  }

  static const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
  }
  // The cast cannot cut the length short, because the texts passed here have been through Text and
  // its length check.
  static PVIndex Length(const std::string& text) { return static_cast<PVIndex>(text.size()); }

  PVRef<const void> ReadString(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    const std::string* text = Text(json, where, "a string");
    if (!text) return {};
    auto string =
        Adopt(PVStringCreateWithBytes(Bytes(*text), Length(*text), kPVStringEncodingUTF8, false));
    if (!string) return Fail(where, "not valid UTF-8");
    return string;
  }

  // The type code is settled first, since it decides what the number member may be: a JSON number
  // or one of three texts for a float code, a JSON integer for the others. The checked value is
  // then stored in a variable of the code's own width, whose address goes to PVNumberCreate.
  PVRef<const void> ReadNumber(const TTyped& t) {
    const TTypedJSON& json = t.object;  // the code stands beside the number
    const std::string& where = t.where;
    const auto typeMember = json.find("type");
    if (typeMember == json.end())
      return Fail(where, "a number needs a \"type\" code beside \"number\"");
    int64_t code = 0;
    if (!GetInteger(*typeMember, code))
      return Fail(where + "/type", "a number's type code must be an integer");
    // Must come before the cast and CodeOf below, which take the code as a known one.
    if (code < 1 || code > kPVNumberMaxType) {
      return Fail(where + "/type", "unknown number code " + typeMember->dump() +
                                       " (known codes: 1 to " + std::to_string(kPVNumberMaxType) +
                                       ")");
    }
    const TNumberCode info = CodeOf(static_cast<PVNumberType>(code));
    const auto type = static_cast<PVNumberType>(code);
    const std::string at = where + "/number";
    // The member is sure to exist: Read picks this reader because it found the key "number".
    const TTypedJSON& value = json.find("number").value();
    const std::string codeName = "type code " + std::to_string(code) + " (" + info.name + ")";
    if (info.isFloat) {
      double real = 0;
      // JSON has no literal for NaN or the infinities, so they travel as strings, spelled as
      // RealJSON writes them.
      if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text == "NaN") {
          real = std::numeric_limits<double>::quiet_NaN();
        } else if (text == "Infinity" || text == "-Infinity") {
          real = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        } else {
          return Fail(at, "unknown number text " + Quote(text) + "; " + codeName +
                              " takes a JSON number, \"NaN\", \"Infinity\" or \"-Infinity\"");
        }
      } else if (value.is_number()) {
        // Whole numbers are welcome for float codes too, so {"number": 1, "type": 5} reads as 1.0.
        real = value.get<double>();
      } else {
        return Fail(at, codeName + " takes a JSON number; found " + value.type_name());
      }
      if (info.size == 4) {
        // The test uses >= because the bound itself lies halfway between FLT_MAX and the next
        // power of two, and such a tie rounds to infinity. So 3.4028235e+38 passes and 1e39 is
        // refused. An infinity asked for by name is not finite and skips the test.
        if (std::isfinite(real) && std::fabs(real) >= kFloat32Overflow) {
          return Fail(at, value.dump() + " is out of range for " + codeName);
        }
        const auto narrow = static_cast<float>(real);
        return Adopt(PVNumberCreate(type, &narrow));
      }
      return Adopt(PVNumberCreate(type, &real));
    }
    int64_t integer = 0;
    if (!GetInteger(value, integer)) {
      // GetInteger also fails for an unsigned number past the int64_t range. That is an integer,
      // so the message speaks of range rather than of kind.
      if (value.is_number_unsigned())
        return Fail(at, value.dump() + " is out of range for " + codeName);
      // A number is shown as written, such as 1.5, while any other value is named by its kind,
      // which keeps nested input out of the message.
      return Fail(at, codeName + " takes a JSON integer; found " +
                          (value.is_number() ? value.dump() : std::string(value.type_name())));
    }
    // Type code 8 has two bytes, so its range is -32768 to 32767 and 70000 stops here. The check
    // also makes the narrowing below exact for the width that is used.
    if (integer < info.min || integer > info.max) {
      return Fail(at, std::to_string(integer) + " is out of range for " + codeName + ": " +
                          std::to_string(info.min) + " to " + std::to_string(info.max));
    }
    // All three are computed, but storage points at the one whose width matches the code. Passing
    // the address of the int64_t for a narrower code would make the result depend on the machine's
    // byte order. They must stay in scope until PVNumberCreate returns.
    const auto i8 = static_cast<int8_t>(integer);
    const auto i16 = static_cast<int16_t>(integer);
    const auto i32 = static_cast<int32_t>(integer);
    const void* storage = info.size == 1   ? static_cast<const void*>(&i8)
                          : info.size == 2 ? static_cast<const void*>(&i16)
                          : info.size == 4 ? static_cast<const void*>(&i32)
                                           : static_cast<const void*>(&integer);
    return Adopt(PVNumberCreate(type, storage));
  }

  PVRef<const void> ReadBoolean(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    if (!json.is_boolean())
      return Fail(where, std::string("a boolean needs true or false; found ") + json.type_name());
    // The two booleans are shared objects obtained from getters, not created here. They are
    // retained, because adopting them would later release a reference this code never took.
    return PVRef<const void>::Retain(json.get<bool>() ? PVBooleanGetTrue() : PVBooleanGetFalse());
  }

  PVRef<const void> ReadData(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    if (!json.is_string())
      return Fail(where, std::string("data needs a base64 JSON string; found ") + json.type_name());
    const std::string& text = json.get_ref<const std::string&>();
    PVRef<const PVData> data = QNCreateDataWithBase64(text, nullptr);
    // Padding is required and spaces are refused: "YQ==" reads as one byte, while "YQ" and "Y Q=="
    // end here.
    if (!data) return Fail(where, "not standard base64 with padding: " + Quote(text));
    // release hands the reference from the typed holder to the untyped one, so it is not dropped
    // in between.
    return Adopt(data.release());
  }

  PVRef<const void> ReadCharacterSet(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    if (!json.is_array()) {
      return Fail(where,
                  std::string("a character set needs an array of [first, last] ranges; found ") +
                      json.type_name());
    }
    std::vector<PVCodePointRange> ranges;
    ranges.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
      const std::string at = where + "/" + std::to_string(i);
      const TTypedJSON& range = json[i];
      if (!range.is_array() || range.size() != 2)
        return Fail(at, "a range is [first, last], two code points");
      uint32_t ends[2];
      for (size_t j = 0; j < 2; ++j) {
        int64_t codePoint = 0;
        // The sign is tested while the value is still 64 bits wide; cast to uint32_t first, -1
        // would become a large positive number.
        if (!GetInteger(range[j], codePoint) || codePoint < 0 || codePoint > kLastCodePoint) {
          return Fail(at + "/" + std::to_string(j),
                      Shown(range[j]) + " is no code point (0 to 0x10FFFF)");
        }
        ends[j] = static_cast<uint32_t>(codePoint);
      }
      // Equal ends are fine and mean a single code point, as in [128512, 128512]. Ranges are not
      // compared with each other, so they may come in any order.
      if (ends[0] > ends[1])
        return Fail(at, "range " + range.dump() + " is out of order: its first is above its last");
      ranges.push_back({ends[0], ends[1]});
    }
    auto set =
        Adopt(PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
    if (!set) return Fail(where, "no character set could be made of these ranges");
    return set;
  }

  // The elements of a JSON array that stands for an array or a set.
  bool ReadElements(const TTypedJSON& json, const std::string& where, int enclosing,
                    const char* what, std::vector<PVRef<const void>>& elements) {
    if (!json.is_array())
      return Report(where, std::string(what) + " needs a JSON array; found " + json.type_name());
    // Comes before the elements are read, so it bounds the recursion that runs from here through
    // Element and Read back to ReadArray or ReadSet.
    if (!Admit(json, where, enclosing)) return false;
    elements.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
      const std::string at = where + "/" + std::to_string(i);
      auto element = Element(json[i], at, enclosing + 1);
      // An empty reference here means failure with fError already set, since Element turns null
      // into an error.
      if (!element) return false;
      elements.push_back(std::move(element));
    }
    return true;
  }

  // A container's size and depth against what a stream carries.
  bool Admit(const TTypedJSON& json, const std::string& where, int enclosing) {
    // enclosing leaves out the container itself, hence the + 1. With a limit of 64, the innermost
    // of 64 nested arrays has enclosing 63 and passes, and one more array inside it is refused,
    // even if it is empty.
    if (enclosing + 1 > kPVMaxNestingDepth) {
      return Report(where, "containers nested deeper than a value stream carries (" +
                               std::to_string(kPVMaxNestingDepth) + ")");
    }
    // For a dictionary json is the array of pairs, so a pair counts as one element.
    if (static_cast<PVIndex>(json.size()) > kPVMaxContainerCount) {
      return Report(where, std::to_string(json.size()) +
                               " elements are more than a value stream carries (" +
                               std::to_string(kPVMaxContainerCount) + ")");
    }
    return true;
  }

  PVRef<const void> Element(const TTypedJSON& json, const std::string& where, int enclosing) {
    // Read gives an empty reference for null without setting fError. Passed on from inside a
    // container, that would stop the reading with no error, and the whole text would seem to
    // describe no value.
    if (json.is_null()) return Fail(where, "null inside a container (containers hold no null)");
    return Read(json, where, enclosing);
  }

  PVRef<const void> ReadArray(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    const int enclosing = t.enclosing;
    // Owns the elements until the array has been made; the vector below holds plain pointers to
    // them.
    std::vector<PVRef<const void>> elements;
    if (!ReadElements(json, where, enclosing, "an array", elements)) return {};
    std::vector<const void*> values;
    values.reserve(elements.size());
    for (const auto& element : elements) values.push_back(element.get());
    return Adopt(PVArrayCreate(values.data(), static_cast<PVIndex>(values.size()), nullptr));
  }

  PVRef<const void> ReadSet(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    const int enclosing = t.enclosing;
    std::vector<PVRef<const void>> elements;
    if (!ReadElements(json, where, enclosing, "a set", elements)) return {};
    auto set = PVAdopt(PVSetCreateMutable(static_cast<PVIndex>(elements.size()), nullptr));
    for (size_t i = 0; i < elements.size(); ++i) {
      // Members are added one by one so that the message can give the index of the repeated one.
      // Equality is the value library's: the number 1 with type 9 and the number 1 with type 10
      // are the same member.
      if (PVSetContainsValue(set.get(), elements[i].get())) {
        return Fail(where + "/" + std::to_string(i),
                    "duplicate member: a set holds each value once");
      }
      PVSetAddValue(set.get(), elements[i].get());
    }
    return Adopt(set.release());
  }

  PVRef<const void> ReadDictionary(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    const int enclosing = t.enclosing;
    if (!json.is_array()) {
      return Fail(where, std::string("a dictionary needs an array of [key, value] pairs; found ") +
                             json.type_name());
    }
    if (!Admit(json, where, enclosing)) return {};
    auto dictionary =
        PVAdopt(PVDictionaryCreateMutable(static_cast<PVIndex>(json.size()), nullptr, nullptr));
    for (size_t i = 0; i < json.size(); ++i) {
      const std::string at = where + "/" + std::to_string(i);
      const TTypedJSON& pair = json[i];
      // The pair is only notation and adds no container level: key and value are both read with
      // enclosing + 1, like the elements of an array.
      if (!pair.is_array() || pair.size() != 2)
        return Fail(at, "a dictionary pair is [key, value]");
      auto key = Element(pair[0], at + "/0", enclosing + 1);
      if (!key) return {};
      auto value = Element(pair[1], at + "/1", enclosing + 1);
      if (!value) return {};
      // Tested after both halves are read, so a fault inside the value is reported ahead of the
      // repeated key.
      if (PVDictionaryContainsKey(dictionary.get(), key.get())) {
        return Fail(at + "/0", "duplicate key: a dictionary holds each key once");
      }
      PVDictionaryAddValue(dictionary.get(), key.get(), value.get());
    }
    return Adopt(dictionary.release());
  }

  PVRef<const void> ReadURL(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    const std::string* text = Text(json, where, "a URL");
    if (!text) return {};
    // The last argument is the base URL; with none, the text is parsed on its own.
    auto url =
        Adopt(PVURLCreateWithBytes(Bytes(*text), Length(*text), kPVStringEncodingUTF8, nullptr));
    if (!url) return Fail(where, "does not parse as a URL: " + Quote(*text));
    return url;
  }

  PVRef<const void> ReadUUID(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    const std::string* text = Text(json, where, "a UUID");
    if (!text) return {};
    auto string =
        PVAdopt(PVStringCreateWithBytes(Bytes(*text), Length(*text), kPVStringEncodingUTF8, false));
    auto uuid = Adopt(PVUUIDCreateFromString(string.get()));
    if (!uuid)
      return Fail(where, "not a UUID: " + Quote(*text) +
                             "; expected the form 0f8fad5b-d9cb-469f-a165-70867728950e");
    return uuid;
  }

  PVRef<const void> ReadError(const TTyped& t) {
    const TTypedJSON& json = t.body;
    const std::string& where = t.at;
    if (!json.is_object() || !json.contains("domain") || !json.contains("code")) {
      return Fail(where, "an error is {\"domain\": \"...\", \"code\": 0}");
    }
    // Both names are known to be present, so refusing others leaves exactly these two. A
    // misspelled or extra member is reported instead of being lost.
    for (const auto& member : json.items()) {
      if (member.key() != "domain" && member.key() != "code") {
        return Fail(where, "unexpected member " + Quote(member.key()) + " in an error");
      }
    }
    // Indexing a const object needs the key to exist, which the contains checks above ensure for
    // both members.
    const std::string* domain = Text(json["domain"], where + "/domain", "an error's domain");
    if (!domain) return {};
    // A stream reads an error with an empty domain back as no value.
    if (domain->empty()) return Fail(where + "/domain", "an error's domain must not be empty");
    int64_t code = 0;
    if (!GetInteger(json["code"], code) || code < kInt32Min || code > kInt32Max) {
      // The stream carries the low 32 bits of a code.
      return Fail(where + "/code", "an error's code must be an integer from " +
                                       std::to_string(kInt32Min) + " to " +
                                       std::to_string(kInt32Max));
    }
    auto domainString = PVAdopt(
        PVStringCreateWithBytes(Bytes(*domain), Length(*domain), kPVStringEncodingUTF8, false));
    if (!domainString) return Fail(where + "/domain", "not valid UTF-8");
    return Adopt(PVErrorCreate(domainString.get(), code, nullptr));
  }
};

// ---- values to JSON ----

std::string UTF8Of(const PVString* string) { return QNUTF8OfString(string); }

// The JSON library writes NaN and the infinities as null, which would lose the value, so they
// become the strings that ReadNumber accepts.
TTypedJSON RealJSON(double real) {
  if (std::isnan(real)) return "NaN";
  if (std::isinf(real)) return real < 0 ? "-Infinity" : "Infinity";
  return real;
}

TTypedJSON WriteNumber(const void* numberValue, int /*enclosing*/) {
  const auto* number = static_cast<const PVNumber*>(numberValue);
  const PVNumberType type = PVNumberGetType(number);
  TTypedJSON value;
  if (!PVNumberIsFloatType(number)) {
    int64_t integer = 0;
    // Reads the integer widened to 64 bits, which holds the value of any narrower integer code as
    // well.
    PVNumberGetValue(number, kPVNumberSInt64Type, &integer);
    value = integer;
  } else if (PVNumberGetByteSize(number) == 4) {
    // The shortest text that reads back as this float, so that 0.1 stays 0.1 and does not
    // become the double nearest to the float.
    float narrow = 0;
    PVNumberGetValue(number, kPVNumberFloat32Type, &narrow);
    // This value stands when the float is not finite; RealJSON then turns it into text.
    double real = narrow;
    if (std::isfinite(narrow)) {
      char text[32];
      // The float nearest to 0.1 is 0.10000000149011612 as a double. to_chars gives the text 0.1,
      // from_chars reads that as the double 0.1, and the JSON shows 0.1. The 32 characters are
      // ample: a long case such as -3.4028235e+38 takes 14.
      const auto written = std::to_chars(text, text + sizeof text, narrow);
      std::from_chars(text, written.ptr, real);
    }
    value = RealJSON(real);
  } else {
    double real = 0;
    PVNumberGetValue(number, kPVNumberFloat64Type, &real);
    value = RealJSON(real);
  }
  TTypedJSON json = TTypedJSON::object();
  json["number"] = std::move(value);
  json["type"] = type;
  return json;
}

TTypedJSON Tagged(const char* type, TTypedJSON body) {
  TTypedJSON json = TTypedJSON::object();
  json[type] = std::move(body);
  return json;
}

// Declared ahead because the calls form a ring: Write finds a writer in kTypeRows, and the
// container writers come back to Write for their elements.
TTypedJSON Write(const void* value, int enclosing);

TTypedJSON Elements(const void* const* values, size_t count, int enclosing) {
  TTypedJSON elements = TTypedJSON::array();
  // enclosing is the container's own count, so its elements get one more. This is what lets
  // TooDeep end the recursion.
  for (size_t i = 0; i < count; ++i) elements.push_back(Write(values[i], enclosing + 1));
  return elements;
}

TTypedJSON WriteString(const void* value, int /*enclosing*/) {
  return Tagged("string", UTF8Of(static_cast<const PVString*>(value)));
}

TTypedJSON WriteBoolean(const void* value, int /*enclosing*/) {
  return Tagged("boolean", PVBooleanGetValue(static_cast<const PVBoolean*>(value)));
}

TTypedJSON WriteData(const void* value, int /*enclosing*/) {
  return Tagged("data", QNBase64OfData(value));
}

TTypedJSON WriteCharacterSet(const void* value, int /*enclosing*/) {
  // Starts as an array, so that a set without ranges is written as [] and not as null.
  TTypedJSON body = TTypedJSON::array();
  for (const PVCodePointRange& range : QNCopyRanges(value))
    body.push_back({range.first, range.last});
  return Tagged("charset", std::move(body));
}

// Containers nested deeper than the stream's limit are written as null.
bool TooDeep(int enclosing) { return enclosing + 1 > kPVMaxNestingDepth; }

TTypedJSON WriteArray(const void* value, int enclosing) {
  // The bare null takes the place of the whole tagged object. With a limit of 64, an array that
  // has 64 containers around it gives 65 and is cut off here.
  if (TooDeep(enclosing)) return nullptr;
  const auto* array = static_cast<const PVArray*>(value);
  // Sized before the call because PVArrayGetValues writes into it. The pointers are borrowed from
  // the array, which must not change while its elements are written.
  std::vector<const void*> values(static_cast<size_t>(PVArrayGetCount(array)));
  PVArrayGetValues(array, PVRangeMake(0, static_cast<PVIndex>(values.size())), values.data());
  return Tagged("array", Elements(values.data(), values.size(), enclosing));
}

TTypedJSON WriteSet(const void* value, int enclosing) {
  if (TooDeep(enclosing)) return nullptr;
  const auto* set = static_cast<const PVSet*>(value);
  std::vector<const void*> values(static_cast<size_t>(PVSetGetCount(set)));
  // The members are written in the order the set hands them out, without sorting.
  PVSetGetValues(set, values.data());
  return Tagged("set", Elements(values.data(), values.size(), enclosing));
}

TTypedJSON WriteDictionary(const void* value, int enclosing) {
  if (TooDeep(enclosing)) return nullptr;
  const auto* dictionary = static_cast<const PVDictionary*>(value);
  const auto count = static_cast<size_t>(PVDictionaryGetCount(dictionary));
  // Filled in parallel: keys[i] belongs to values[i].
  std::vector<const void*> keys(count);
  std::vector<const void*> values(count);
  PVDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  TTypedJSON pairs = TTypedJSON::array();
  for (size_t i = 0; i < count; ++i) {
    // The explicit array() settles that the pair is an array; for a plain braced list the library
    // chooses between array and object by looking at the contents.
    pairs.push_back(
        TTypedJSON::array({Write(keys[i], enclosing + 1), Write(values[i], enclosing + 1)}));
  }
  return Tagged("dictionary", std::move(pairs));
}

TTypedJSON WriteURL(const void* value, int /*enclosing*/) {
  auto absolute = PVAdopt(PVURLCopyAbsoluteURL(static_cast<const PVURL*>(value)));
  // Falls back to the URL itself when no absolute form comes back. absolute owns the resolved URL
  // and has to live until its text has been copied.
  const PVURL* url = absolute ? absolute.get() : static_cast<const PVURL*>(value);
  return Tagged("url", UTF8Of(PVURLGetString(url)));
}

TTypedJSON WriteUUID(const void* value, int /*enclosing*/) {
  auto text = PVAdopt(PVUUIDCreateString(static_cast<const PVUUID*>(value)));
  return Tagged("uuid", UTF8Of(text.get()));
}

TTypedJSON WriteError(const void* value, int /*enclosing*/) {
  const auto* error = static_cast<const PVError*>(value);
  TTypedJSON body = TTypedJSON::object();
  body["domain"] = UTF8Of(PVErrorGetDomain(error));
  body["code"] = PVErrorGetCode(error);
  return Tagged("error", std::move(body));
}

// Rows are found by name or by type ID, so their order does not affect the lookup. It does set the
// order of the known types in Read's messages.
const TTypeRow kTypeRows[11] = {
    {"string", PVStringGetTypeID, &TTypedJSONReader::ReadString, WriteString},
    {"number", PVNumberGetTypeID, &TTypedJSONReader::ReadNumber, WriteNumber},
    {"boolean", PVBooleanGetTypeID, &TTypedJSONReader::ReadBoolean, WriteBoolean},
    {"data", PVDataGetTypeID, &TTypedJSONReader::ReadData, WriteData},
    {"charset", PVCharacterSetGetTypeID, &TTypedJSONReader::ReadCharacterSet, WriteCharacterSet},
    {"array", PVArrayGetTypeID, &TTypedJSONReader::ReadArray, WriteArray},
    {"set", PVSetGetTypeID, &TTypedJSONReader::ReadSet, WriteSet},
    {"dictionary", PVDictionaryGetTypeID, &TTypedJSONReader::ReadDictionary, WriteDictionary},
    {"url", PVURLGetTypeID, &TTypedJSONReader::ReadURL, WriteURL},
    {"uuid", PVUUIDGetTypeID, &TTypedJSONReader::ReadUUID, WriteUUID},
    {"error", PVErrorGetTypeID, &TTypedJSONReader::ReadError, WriteError},
};

// Null for null and for a type outside the table.
TTypedJSON Write(const void* value, int enclosing) {
  // Tested before PVGetTypeID, which needs an actual value.
  if (value == nullptr) return nullptr;
  const PVTypeID type = PVGetTypeID(value);
  for (const TTypeRow& row : kTypeRows) {
    if (row.typeID() == type) return row.write(value, enclosing);
  }
  return nullptr;
}

// Works in two passes over the members: the first finds the one that names a type, the second
// refuses what does not belong beside it. Then the reader of that row takes over, and container
// readers come back here for their elements.
PVRef<const void> TTypedJSONReader::Read(const TTypedJSON& json, const std::string& where,
                                         int enclosing) {
  // No error is set, since null at the top level is a valid text for no value. Inside containers
  // Element stops null before it gets here.
  if (json.is_null()) return {};
  if (!json.is_object()) {
    return Fail(
        where,
        std::string("expected an object that names a type, such as {\"string\": \"abc\"}; found ") +
            json.type_name());
  }
  const TTypeRow* row = nullptr;
  for (const auto& member : json.items()) {
    const TTypeRow* named = RowNamed(member.key());
    if (!named) continue;
    // The scan goes on after the first match so that a second type name is caught; otherwise
    // {"string": "a", "url": "b"} would be read by whichever came first.
    if (row)
      return Fail(where, "names two types, " + Quote(row->name) + " and " + Quote(member.key()));
    row = named;
  }
  if (!row) {
    std::string known;
    for (const TTypeRow& each : kTypeRows)
      known += (known.empty() ? "" : ", ") + std::string(each.name);
    // Has to precede the message below, whose begin().key() needs at least one member.
    if (json.empty()) return Fail(where, "an empty object names no type; known types: " + known);
    return Fail(where,
                "names no known type (" + Quote(json.begin().key()) + "); known types: " + known);
  }
  const std::string type = row->name;
  for (const auto& member : json.items()) {
    // "type" is allowed beside "number" alone, so {"string": "a", "type": 7} is refused. This
    // needs its own pass because the type's name may come after the other member.
    if (member.key() == type || (type == "number" && member.key() == "type")) continue;
    return Fail(where, "unexpected member " + Quote(member.key()) + " beside " + Quote(type));
  }
  // For a number at /array/3 the member's pointer becomes /array/3/number. The type names hold no
  // characters that a JSON pointer would have to escape.
  const TTyped typed{json, where, json.find(type).value(), where + "/" + type, enclosing};
  return (this->*row->read)(typed);
}

// The JSON library's tree builder, stopped at the first object or array that would nest deeper
// than kQNMaxTypedJSONDepth.
class TDepthBoundedBuilder {
 public:
  // The tree grows in json while the text is parsed, so after a failed parse json may hold part of
  // it and is not to be used.
  explicit TDepthBoundedBuilder(TTypedJSON& json) : fBuilder(json) {}
  // Tells Parse that a false result came from the depth limit and not from the text's syntax.
  bool TooDeep() const { return fTooDeep; }

  bool null() { return fBuilder.null(); }
  bool boolean(bool value) { return fBuilder.boolean(value); }
  bool number_integer(TTypedJSON::number_integer_t value) { return fBuilder.number_integer(value); }
  bool number_unsigned(TTypedJSON::number_unsigned_t value) {
    return fBuilder.number_unsigned(value);
  }
  bool number_float(TTypedJSON::number_float_t value, const TTypedJSON::string_t& text) {
    return fBuilder.number_float(value, text);
  }
  bool string(TTypedJSON::string_t& value) { return fBuilder.string(value); }
  bool binary(TTypedJSON::binary_t& value) { return fBuilder.binary(value); }
  // Enter goes first, so the container that is too deep is not added to the tree. The false result
  // makes the library stop parsing.
  bool start_object(std::size_t count) { return Enter() && fBuilder.start_object(count); }
  bool key(TTypedJSON::string_t& value) { return fBuilder.key(value); }
  bool end_object() {
    // Undoes the step of Enter, so fDepth counts the containers open at this point and siblings do
    // not add up.
    --fDepth;
    return fBuilder.end_object();
  }
  bool start_array(std::size_t count) { return Enter() && fBuilder.start_array(count); }
  bool end_array() {
    --fDepth;
    return fBuilder.end_array();
  }
  // Throws the library's exception for malformed text.
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& exception) {
    return fBuilder.parse_error(position, token, exception);
  }

 private:
  bool Enter() {
    // With a limit of 195, 195 containers may be open at once and the next one is refused. 64
    // nested dictionaries around a character set need exactly 64 * 3 + 3 = 195.
    if (fDepth == kQNMaxTypedJSONDepth) {
      fTooDeep = true;
      return false;
    }
    ++fDepth;
    return true;
  }

  // The class comes from the library's detail namespace, which is not part of its public
  // interface, so check it when the library is upgraded.
  nlohmann::detail::json_sax_dom_parser<TTypedJSON> fBuilder;
  int fDepth = 0;
  bool fTooDeep = false;
};

// The JSON library reports malformed text only by exception: a parse error with the line and
// column, or an out-of-range error for a number past the double range.
bool Parse(std::string_view text, TTypedJSON& json, std::string& error) {
  TDepthBoundedBuilder builder(json);
  try {
    // The library also insists that the text ends after one value, so a second object behind the
    // first counts as malformed.
    if (TTypedJSON::sax_parse(text, &builder)) return true;
  } catch (const TTypedJSON::exception& e) {
    std::string_view what = e.what();
    // The library starts its messages with a bracketed identifier, as in
    // "[json.exception.parse_error.101] ". The text after "] " is kept, or the whole message if
    // there is no such prefix.
    const size_t prefix = what.find("] ");
    if (prefix != std::string_view::npos) what.remove_prefix(prefix + 2);
    error = "malformed JSON: " + std::string(what);
    return false;
  }
  // No exception was thrown, so either the builder stopped at the depth limit or the parse failed
  // without details; the latter gets the plain message.
  if (!builder.TooDeep()) {
    error = "malformed JSON";
    return false;
  }
  error = "JSON nested more than " + std::to_string(kQNMaxTypedJSONDepth) +
          " levels deep; typed JSON of a value stream goes no deeper (" +
          std::to_string(kPVMaxNestingDepth) + " containers)";
  return false;
}

}  // namespace

TTypedJSONValue QNCreateValueWithTypedJSONText(std::string_view text) {
  TTypedJSONValue result;
  TTypedJSON json;
  if (!Parse(text, json, result.error)) return result;
  TTypedJSONReader reader;
  result.value = reader.Read(json, "", 0);
  // fError decides, not the value, which is also empty for a valid null. The reset keeps the
  // promise that a failed result holds no value.
  if (!reader.fError.empty()) {
    result.value.reset();
    result.error = std::move(reader.fError);
  }
  return result;
}

// Starts with no containers around the value. A null value becomes JSON null in Write, so the text
// is then "null" and not empty.
std::string QNCopyTypedJSONTextOfValue(const void* value) { return Dump(Write(value, 0)); }
