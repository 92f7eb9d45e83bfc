// Helpers that the value tests of every layer share: bytes written as hex, values built in one
// call, and descriptions as text. Each helper that makes a value returns its owner (PVRef): the
// value goes when the owner does.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/hex.h"
#include "platform/value/value.h"

namespace pv_test {

// "61 62" to the bytes 0x61 0x62; white space anywhere is ignored. A test's own text, so a
// character that is no digit is a bug in the test: it stops the conversion there.
inline std::string Hex(std::string_view digits) {
  std::string bytes;
  int high = -1;
  for (const char c : digits) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int digit = pvbase::HexDigitValue(static_cast<unsigned char>(c));
    if (digit < 0) break;
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high << 4 | digit);
      high = -1;
    }
  }
  return bytes;
}

inline PVRef<const PVString> Str(std::string_view utf8) {
  return PVAdopt(PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(utf8.data()),
                                         static_cast<PVIndex>(utf8.size()), kPVStringEncodingUTF8,
                                         false));
}

inline PVRef<const PVURL> URL(std::string_view bytes, const PVURL* base = nullptr,
                              PVStringEncoding encoding = kPVStringEncodingUTF8) {
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                      static_cast<PVIndex>(bytes.size()), encoding, base));
}

// A string's text as UTF-8; nullopt for null.
inline std::optional<std::string> UTF8Text(const PVString* string) {
  if (!string) return std::nullopt;
  const PVIndex length = PVStringGetLength(string);
  std::string out(static_cast<size_t>(3 * length), '\0');
  PVIndex used = 0;
  PVStringGetBytes(string, PVRangeMake(0, length), kPVStringEncodingUTF8, 0, false,
                   reinterpret_cast<uint8_t*>(out.data()), static_cast<PVIndex>(out.size()), &used);
  out.resize(static_cast<size_t>(used));
  return out;
}

// A URL's own bytes, the byte form that the stream uses; nullopt for null.
inline std::optional<std::string> URLBytes(const PVURL* url) {
  if (!url) return std::nullopt;
  std::string out(static_cast<size_t>(PVURLGetBytes(url, nullptr, 0)), '\0');
  PVURLGetBytes(url, reinterpret_cast<uint8_t*>(out.data()), static_cast<PVIndex>(out.size()));
  return out;
}

// The value's description as UTF-8; "(null)" for null, "<not UTF-8>" for a description that
// does not convert.
inline std::string Describe(const void* value) {
  if (value == nullptr) return "(null)";
  PVRef<const PVString> description = PVAdopt(PVCopyDescription(value));
  std::string text(
      static_cast<size_t>(PVStringGetMaximumSizeOfFileSystemRepresentation(description.get())),
      '\0');
  if (text.empty() ||
      !PVStringGetCString(description.get(), text.data(), static_cast<PVIndex>(text.size()))) {
    return "<not UTF-8>";
  }
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

}  // namespace pv_test
