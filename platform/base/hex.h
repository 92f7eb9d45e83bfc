// Hex digits: the one writer and parser of the tree. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pvbase {

enum class THexCase { kLower, kUpper };
// Which digits a parser takes: a-f and A-F, or a-f only (a canonical form with one spelling).
enum class THexDigits { kEitherCase, kLowerCaseOnly };

// The digit of nibble & 0xF.
inline char HexDigit(unsigned nibble, THexCase letterCase = THexCase::kLower) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  return (letterCase == THexCase::kUpper ? kUpper : kLower)[nibble & 0xF];
}

// 0 to 15 for a hex digit, -1 for anything else. Takes a code unit or a code point, so that
// UTF-16 text is read without narrowing it first.
inline int HexDigitValue(uint32_t c, THexDigits accepted = THexDigits::kEitherCase) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (accepted == THexDigits::kEitherCase && c >= 'A' && c <= 'F')
    return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Two digits per byte, high nibble first.
void AppendHex(std::string& out, const void* bytes, size_t size,
               THexCase letterCase = THexCase::kLower);
inline void AppendHexByte(std::string& out, uint8_t byte, THexCase letterCase = THexCase::kLower) {
  out += HexDigit(byte >> 4, letterCase);
  out += HexDigit(byte, letterCase);
}
// The low digits of value, most significant first: AppendHexDigits(out, 0xAB, 4) appends 00ab.
void AppendHexDigits(std::string& out, uint64_t value, int digits,
                     THexCase letterCase = THexCase::kLower);
std::string FormatHex(std::string_view bytes, THexCase letterCase = THexCase::kLower);

// Exactly 2 * size digits into size bytes. False for any other length or a character that is
// not an accepted digit; bytes may then hold part of the result.
bool ParseHex(std::string_view text, uint8_t* bytes, size_t size,
              THexDigits accepted = THexDigits::kEitherCase);

}  // namespace pvbase
