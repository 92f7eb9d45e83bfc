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

#include <nlohmann/json.hpp>

#include <string>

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
