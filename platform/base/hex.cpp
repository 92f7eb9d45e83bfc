/*
 * Appends bytes or an integer to a string as hex text, and parses hex text of an exact length back
 * into bytes.
 */
#include "platform/base/hex.h"

namespace pvbase {

void AppendHex(std::string& out, const void* bytes, size_t size, THexCase letterCase) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  out.reserve(out.size() + 2 * size);
  for (size_t i = 0; i < size; ++i) AppendHexByte(out, p[i], letterCase);
}

void AppendHexDigits(std::string& out, uint64_t value, int digits, THexCase letterCase) {
  // The top digit comes first: digits 3 gives shifts 8, 4, 0. digits must not exceed 16, for a
  // shift by 64 is undefined.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += HexDigit(static_cast<unsigned>(value >> shift), letterCase);
}

std::string FormatHex(std::string_view bytes, THexCase letterCase) {
  std::string text;
  AppendHex(text, bytes.data(), bytes.size(), letterCase);
  return text;
}

bool ParseHex(std::string_view text, uint8_t* bytes, size_t size, THexDigits accepted) {
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = HexDigitValue(static_cast<uint8_t>(text[2 * i]), accepted);
    const int low = HexDigitValue(static_cast<uint8_t>(text[2 * i + 1]), accepted);
    // On failure the pairs before this one are already written to bytes.
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace pvbase
