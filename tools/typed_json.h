// Typed JSON: exactly one JSON value per value object, so that every type and number code
// survives a trip from values to JSON and back.
//
//   string      {"string": "text"}               UTF-8
//   number      {"number": 12, "type": 10}       integer codes as JSON integers, float codes
//                                                (5, 6, 12, 13) as JSON numbers or the strings
//                                                "NaN", "Infinity", "-Infinity"
//   boolean     {"boolean": true}
//   data        {"data": "AAEC"}                 standard base64 with padding
//   charset     {"charset": [[97, 99]]}          inclusive code point ranges; written ascending
//                                                and merged, read in any order
//   array       {"array": [ ... ]}
//   set         {"set": [ ... ]}
//   dictionary  {"dictionary": [[key, value]]}   pairs in traversal (stream) order
//   url         {"url": "file:///a.ttf"}         the absolute form
//   uuid        {"uuid": "0f8fad5b-d9cb-469f-a165-70867728950e"}   written in lower case
//   error       {"error": {"domain": "d", "code": -5}}
//   no value    null                             only at the top: containers hold no null
//
// Reading refuses what a value stream cannot carry faithfully (numbers outside their code's
// range, strings and containers past the stream's limits, duplicate set members or dictionary
// keys, error codes outside 32 bits, empty error domains), so that what is read is what the
// stream will hold.
#pragma once

#include <string>
#include <string_view>

#include "platform/value/value.h"
#include "stream/stream_format.h"

// Typed JSON of any value a stream carries nests at most this deep: three levels per container
// (a dictionary's object, its array of pairs and a pair; an array or a set takes two) and three
// for the innermost value (a character set's object, its ranges and a range). Deeper text is
// refused while it is parsed, before it is built, since the JSON library copies, compares and
// writes out its trees by recursion: a tree some hundred thousand levels deep overflows the stack
// (an object member is copied when the object grows past it).
constexpr int kQNMaxTypedJSONDepth = 3 * (kPVMaxNestingDepth + 1);

// The value that a typed JSON text describes. On success error is empty and value holds a new
// reference (none for JSON null); on failure value is empty and error says what is wrong and
// where: "malformed JSON: ..." for text that is no JSON, "JSON nested more than ..." for text
// nested deeper than the typed JSON of any value a stream carries (refused before any of it is
// built), else a JSON pointer ("at /array/3: ...").
struct TTypedJSONValue {
  PVRef<const void> value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Any thread; pure apart from the values it makes.
TTypedJSONValue QNCreateValueWithTypedJSONText(std::string_view text);

// The typed JSON of value (borrowed) as one line without a newline: null for null or for a
// value of a type outside the table. Containers nested deeper than the stream's own limit are
// written as null, so a container that holds itself cannot recurse forever. A string that
// holds a lone surrogate has no UTF-8 form; its surrogate is written as U+FFFD, so the output
// stays valid JSON. Object members keep the order of the table above.
std::string QNCopyTypedJSONTextOfValue(const void* value);
