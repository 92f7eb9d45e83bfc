// Natural JSON: what the tool's --json output holds, written for people and scripts rather
// than for a trip back to values (typed JSON, tools/typed_json.h, is that).
//
//   string      "text"
//   number      12, 0.5 (NaN and the infinities as the strings "NaN", "Infinity", "-Infinity")
//   boolean     true
//   data        "AAEC" (standard base64)
//   charset     [[32, 126], [160, 255]]        ascending, merged, inclusive code-point ranges
//   array       [ ... ]
//   set         [ ... ]                         strings sorted (a language set reads in order)
//   dictionary  { "key": value }                keys: strings as they are, URLs as their text,
//                                               anything else as its natural JSON text
//   url         "file:///a.ttf"                 the absolute form
//   uuid        "0f8fad5b-d9cb-469f-a165-70867728950e"
//   error       {"error": {"domain": "d", "code": 1, "message": "not a font"}}
//               (message only for the codes the tool knows)
//   no value    null
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

using TNaturalJSON = nlohmann::ordered_json;

// The worker's error domain and the sentence for each of its codes; null for a code that is
// none of them.
inline constexpr char kQNWorkerErrorDomain[] = "GlyphmillWorkerErrorDomain";
const char* QNWorkerErrorMessage(long long code);

// True when value is an error of the worker's domain with code.
bool QNIsWorkerErrorCode(const void* value, long long code);

// The sentence for an error value: the worker's sentence for its codes, else "domain code N".
std::string QNErrorValueMessage(const void* error);

// Containers nested deeper than the value stream carries are written as null. Any thread.
TNaturalJSON QNNaturalJSONOfValue(const void* value);

// An error object made by the tool itself (no worker's value): {"error": {"message": ...}}.
TNaturalJSON QNNaturalJSONError(const std::string& message);

// Two-space indented text with a final newline; lists of scalars (and character-set ranges)
// inline, wrapped at 100 columns; bytes that are not UTF-8 become U+FFFD.
std::string QNNaturalJSONText(const TNaturalJSON& json);

// Writes one natural JSON document as it goes: its outer object or array, and objects nested in
// it, member by member, each member's value whole. The text is byte for byte what
// QNNaturalJSONText gives the whole document, for members that are objects or arrays of objects
// (an array of scalars is written inline, which only a whole array allows). Nothing but the
// member being written is held. Any thread, one writer per stream.
class TNaturalJSONWriter {
 public:
  explicit TNaturalJSONWriter(std::ostream& out) : fOut(out) {}
  TNaturalJSONWriter(const TNaturalJSONWriter&) = delete;
  TNaturalJSONWriter& operator=(const TNaturalJSONWriter&) = delete;

  // The outer container; once, first.
  void Open(bool object);
  // A member of the innermost open object. A key it holds already is passed over, as a
  // dictionary keeps its first pair: false then, and nothing is written.
  bool Member(const std::string& key, const TNaturalJSON& value);
  // An object as a member of the innermost open object, its members to come; for a key it
  // holds already, false, and what is written into it until its Close is passed over.
  bool OpenMember(const std::string& key);
  // An element of the innermost open array.
  void Element(const TNaturalJSON& value);
  // Ends the innermost open container; the outer one ends with a newline.
  void Close();

 private:
  struct TLevel {
    bool object = true;
    bool empty = true;
    bool passedOver = false;
    std::set<std::string> keys;
  };
  // Starts the next member of the innermost level: "{\n" or ",\n", then the indent and the key.
  // The column the value starts at.
  size_t Start(const std::string* key);
  void Write(const std::string& text);
  bool PassingOver() const;

  std::ostream& fOut;
  std::vector<TLevel> fLevels;
};
