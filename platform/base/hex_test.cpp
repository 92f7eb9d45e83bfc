/*
 * Checks the hex writers and parsers against expected results worked out separately from them. The
 * writers are compared with literal text, the single-digit reader with a rule restated in the test
 * for every 16-bit value, and the byte parser with a table of accepted and refused texts.
 */
#include "platform/base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Hex, WritesTwoDigitsPerByteInEitherCase) {
  // The length is given because the first byte is zero, where a plain C string would end.
  const std::string bytes("\x00\x0F\xA5\xFF", 4);
  EXPECT_EQ(pvbase::FormatHex(bytes), "000fa5ff");
  EXPECT_EQ(pvbase::FormatHex(bytes, pvbase::THexCase::kUpper), "000FA5FF");
  EXPECT_EQ(pvbase::FormatHex(""), "");
  std::string out = "%";
  pvbase::AppendHexByte(out, 0x2F, pvbase::THexCase::kUpper);
  EXPECT_EQ(out, "%2F");
  out.clear();
  pvbase::AppendHexDigits(out, 0xD83D, 4, pvbase::THexCase::kUpper);
  // Padded to four digits and appended after the first value: 0xA becomes 000a.
  pvbase::AppendHexDigits(out, 0xA, 4);
  EXPECT_EQ(out, "D83D000a");
}

TEST(Hex, ReadsEveryDigitAndNothingElse) {
  for (uint32_t c = 0; c < 0x10000; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') expected = static_cast<int>(c - 'a' + 10);
    // Taken before the upper-case step, so A-F stay at -1 here.
    const int lowerOnly = expected;
    if (c >= 'A' && c <= 'F') expected = static_cast<int>(c - 'A' + 10);
    ASSERT_EQ(pvbase::HexDigitValue(c), expected) << c;
    ASSERT_EQ(pvbase::HexDigitValue(c, pvbase::THexDigits::kLowerCaseOnly), lowerOnly) << c;
  }
  // A wide unit whose low byte is a digit is no digit.
  EXPECT_EQ(pvbase::HexDigitValue(0xFF30), -1);
}

TEST(Hex, ParsesExactlyTwiceTheByteCount) {
  const struct {
    const char* text;
    pvbase::THexDigits accepted;
    bool parsed;
  } cases[] = {
      {"00a5FF", pvbase::THexDigits::kEitherCase, true},
      {"00a5ff", pvbase::THexDigits::kLowerCaseOnly, true},
      {"00a5FF", pvbase::THexDigits::kLowerCaseOnly, false},
      {"00a5f", pvbase::THexDigits::kEitherCase, false},
      {"00a5fff", pvbase::THexDigits::kEitherCase, false},
      {"00a5fg", pvbase::THexDigits::kEitherCase, false},
      {" 0a5ff", pvbase::THexDigits::kEitherCase, false},
  };
  // Three bytes need exactly six digits, so five and seven are both refused.
  for (const auto& c : cases) {
    uint8_t bytes[3] = {};
    EXPECT_EQ(pvbase::ParseHex(c.text, bytes, sizeof bytes, c.accepted), c.parsed) << c.text;
    // A refused text may leave some bytes written, so they are compared only after success.
    if (c.parsed) {
      EXPECT_EQ(bytes[0], 0x00);
      EXPECT_EQ(bytes[1], 0xA5);
      EXPECT_EQ(bytes[2], 0xFF);
    }
  }
}

}  // namespace
