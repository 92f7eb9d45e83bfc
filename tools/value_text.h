// Small readers of value objects that the tool's printers share. Every function takes any
// value (null included) and answers with an empty result when the value is not of the type it
// reads; none takes a reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

// The UTF-8 of a string. A lone surrogate has no UTF-8 form: lossByte stands in for it (the
// default, 0xFF, is never UTF-8, so that a JSON writer replaces it with U+FFFD).
std::string QNUTF8OfString(const void* string, uint8_t lossByte = 0xFF);

// The value stored under a key given as UTF-8, in a dictionary; null when absent or when
// dictionary is no dictionary.
const void* QNGetValueForKey(const void* dictionary, std::string_view key);

// The elements of an array, or the members of a set; empty for anything else.
std::vector<const void*> QNCopyElements(const void* container);

// The pairs of a dictionary in traversal order; empty for anything else.
struct TPair {
  const void* key;
  const void* value;
};
std::vector<TPair> QNCopyPairs(const void* dictionary);

// The bytes of a data object in standard base64 with padding.
std::string QNBase64OfData(const void* data);
// A new data object of the bytes that text gives in standard base64 with padding, the
// characters of ignore (may be null) passed over; null unless all of text is such base64.
PVRef<const PVData> QNCreateDataWithBase64(std::string_view text, const char* ignore);

// The ranges of a character set, in ascending order.
std::vector<PVCodePointRange> QNCopyRanges(const void* characterSet);

// A number as a double, and whether it is one.
bool QNGetDouble(const void* number, double& value);

// The absolute form of a URL as UTF-8, and its file-system path (empty for a URL that is no
// file URL; the bytes of a name that is no UTF-8 as they are).
std::string QNURLText(const void* url);
std::string QNURLPath(const void* url);
// Both of the above at once (the URL read once).
void QNCopyURLTextAndPath(const void* url, std::string& text, std::string& path);

// The strings of value: itself when it is a string, the strings among its elements when it is
// an array or a set (in their order).
std::vector<std::string> QNCopyStrings(const void* value);

