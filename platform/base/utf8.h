// UTF-8, strictly: the shortest form only, no encoded surrogates, nothing past U+10FFFF; and the
// UTF-16 surrogates that stand for code points past U+FFFF. The one decoder and encoder of the
// tree; what they refuse is what every layer refuses. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pvbase {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
// Longest UTF-8 sequence of one code point.
constexpr int kMaxUTF8SequenceLength = 4;

inline bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// The code point of a high and a low surrogate.
inline uint32_t CombineSurrogates(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// The surrogates of a code point past U+FFFF.
inline uint16_t HighSurrogateOf(uint32_t c) {
  return static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
}
inline uint16_t LowSurrogateOf(uint32_t c) {
  return static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
}

// Decodes one sequence at p, of which remaining bytes may be read. Returns its byte count (1 to
// 4) and sets codePoint, or returns 0, codePoint untouched, for an invalid or truncated sequence.
inline int DecodeUTF8(const uint8_t* p, size_t remaining, uint32_t& codePoint) {
  if (remaining == 0) return 0;
  const uint8_t b0 = p[0];
  if (b0 < 0x80) {
    codePoint = b0;
    return 1;
  }
  int count;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    count = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    count = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    count = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (remaining < static_cast<size_t>(count)) return 0;
  if (p[1] < low || p[1] > high) return 0;
  uint32_t c = b0 & (0xFFu >> (count + 1));
  for (int i = 1; i < count; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3Fu);
  }
  codePoint = c;
  return count;
}

// Writes the sequence of c (not a surrogate, at most kMaxCodePoint) to out and returns its byte
// count; 0, nothing written, for a code point that has none.
inline int EncodeUTF8(uint32_t c, uint8_t (&out)[kMaxUTF8SequenceLength]) {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (IsSurrogate(c) || c > kMaxCodePoint) return 0;
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// Appends the sequence of c; false, out unchanged, when c has none.
inline bool AppendUTF8(std::string& out, uint32_t c) {
  uint8_t encoded[kMaxUTF8SequenceLength];
  const int n = EncodeUTF8(c, encoded);
  out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  return n > 0;
}

}  // namespace pvbase
