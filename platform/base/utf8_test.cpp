/*
 * Checks the UTF-8 decoder, the encoder and the surrogate arithmetic of utf8.h with tables of byte
 * sequences and code points. Decoding runs over accepted and refused sequences, then over one
 * sequence cut short by its length argument. Encoding goes through AppendUTF8, and each sequence
 * it yields is decoded again, so the two directions must agree. The tests share no state and may
 * run in any order.
 */
#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
  std::string bytes;
  int length;  // 0: refused
  // Not compared when length is 0; the test then expects its own sentinel instead.
  uint32_t codePoint;
  const char* label;
};

TEST(UTF8, DecodesTheShortestFormOnly) {
  const DecodeCase cases[] = {
      {"A", 1, 'A', "ASCII"},
      {"\xC3\xA9", 2, 0xE9, "two bytes"},
      {"\xE2\x82\xAC", 3, 0x20AC, "three bytes"},
      {"\xF0\x9F\x98\x80", 4, 0x1F600, "four bytes"},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, "the last code point"},
      {"\xEF\xBB\xBF", 3, 0xFEFF, "a byte-order mark is a code point like any other"},
      {"\xC0\xAF", 0, 0, "overlong slash (C0)"},
      {"\xC1\xBF", 0, 0, "overlong (C1)"},
      {"\xE0\x80\xAF", 0, 0, "overlong three bytes"},
      {"\xF0\x80\x80\xAF", 0, 0, "overlong four bytes"},
      {"\xED\xA0\x80", 0, 0, "encoded high surrogate"},
      {"\xED\xBF\xBF", 0, 0, "encoded low surrogate"},
      {"\xF4\x90\x80\x80", 0, 0, "past U+10FFFF"},
      {"\xF5\x80\x80\x80", 0, 0, "lead byte F5"},
      {"\xFF", 0, 0, "lead byte FF"},
      {"\x80", 0, 0, "a lone continuation byte"},
      {"\xE2\x82", 0, 0, "truncated"},
      {"\xE2\x28\xA1", 0, 0, "a second byte that is no continuation"},
      {"\xF0\x9F\x98\x28", 0, 0, "a last byte that is no continuation"},
  };
  for (const DecodeCase& c : cases) {
    // Lies past kMaxCodePoint, so no successful decode can yield it: finding it afterwards shows
    // that a refusal left the output alone.
    uint32_t codePoint = 0xFFFFFFFF;
    const int n = pvbase::DecodeUTF8(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                     c.bytes.size(), codePoint);
    EXPECT_EQ(n, c.length) << c.label;
    EXPECT_EQ(codePoint, c.length ? c.codePoint : 0xFFFFFFFF) << c.label;
  }
}

TEST(UTF8, ReadsNoFurtherThanItIsAllowed) {
  // All three bytes are present and valid, so only the length passed can cause a refusal.
  const uint8_t bytes[] = {0xE2, 0x82, 0xAC};
  uint32_t c = 0;
  EXPECT_EQ(pvbase::DecodeUTF8(bytes, 0, c), 0);
  EXPECT_EQ(pvbase::DecodeUTF8(bytes, 2, c), 0);
  EXPECT_EQ(pvbase::DecodeUTF8(bytes, 3, c), 3);
}

TEST(UTF8, EncodesEveryWidthAndRefusesWhatHasNoSequence) {
  const struct {
    uint32_t codePoint;
    // Empty marks a code point that must be refused, so U+0000 needs the counted constructor: a
    // plain "\0" literal would make an empty string.
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},   {0xD7FF, "\xED\x9F\xBF"},          {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},  {0x10000, "\xF0\x90\x80\x80"},     {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, ""},              {0xDFFF, ""},                      {0x110000, ""},
  };
  for (const auto& c : cases) {
    // The prefix shows that the sequence is appended, not assigned, and that a refusal keeps what
    // was there.
    std::string out = "x";
    EXPECT_EQ(pvbase::AppendUTF8(out, c.codePoint), !c.bytes.empty()) << std::hex << c.codePoint;
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.codePoint;
    if (c.bytes.empty()) continue;
    uint32_t back = 0;
    EXPECT_EQ(
        pvbase::DecodeUTF8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), back),
        static_cast<int>(c.bytes.size()));
    EXPECT_EQ(back, c.codePoint);
  }
}

TEST(UTF8, CombinesSurrogatePairs) {
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(pvbase::CombineSurrogates(0xD83D, 0xDE00), 0x1F600u);
  EXPECT_EQ(pvbase::CombineSurrogates(0xDBFF, 0xDFFF), 0x10FFFFu);
  // The first and last values are the ends of the surrogate range: D800 DC00 and DBFF DFFF.
  for (const uint32_t c : {0x10000u, 0x1F600u, 0x10FFFFu}) {
    const uint16_t high = pvbase::HighSurrogateOf(c);
    const uint16_t low = pvbase::LowSurrogateOf(c);
    EXPECT_TRUE(pvbase::IsHighSurrogate(high)) << c;
    EXPECT_TRUE(pvbase::IsLowSurrogate(low)) << c;
    EXPECT_EQ(pvbase::CombineSurrogates(high, low), c);
  }
}

}  // namespace
