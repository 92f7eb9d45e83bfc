// The human-readable text of answers.
#include "tools/face_text.h"

#include <gtest/gtest.h>

#include "tools/typed_json.h"

namespace {

// Builds a test value from typed JSON and hands its ownership to the caller. EXPECT_TRUE is used
// because the ASSERT macros return void and cannot stand in a function with a result; a parse
// error therefore fails the test but does not end it.
PVRef<const void> Value(const std::string& typed) {
  TTypedJSONValue value = QNCreateValueWithTypedJSONText(typed);
  EXPECT_TRUE(value.ok()) << value.error;
  return std::move(value.value);
}

// The ranges are given out of order on purpose: 7F comes last yet adjoins 20-7E, so the set
// reports one range, 20-7f. A lone code point prints without a dash, and an empty set gives empty
// text.
TEST(FaceText, CharacterRangesInCompactHex) {
  const PVCodePointRange ranges[] = {{0x20, 0x7E}, {0xE9, 0xE9}, {0x1F600, 0x1F64F}, {0x7F, 0x7F}};
  auto set = PVAdopt(PVCharacterSetCreateWithRanges(ranges, 4));
  EXPECT_EQ(QNCharacterRangesText(set.get()), "20-7f e9 1f600-1f64f");
  auto empty = PVAdopt(PVCharacterSetCreateWithRanges(nullptr, 0));
  EXPECT_EQ(QNCharacterRangesText(empty.get()), "");
}

TEST(FaceText, WrapsWordsWithinTheWidth) {
  // "aa bb" fills the 5 columns exactly, so cc wraps. The count restarts at 0 after the indent,
  // which is not part of the width.
  EXPECT_EQ(QNWrapWords({"aa", "bb", "cc"}, "  ", 5), "aa bb\n  cc");
  EXPECT_EQ(QNWrapWords({"toolongword", "b"}, "", 4), "toolongword\nb");
  EXPECT_EQ(QNWrapWords({}, "", 4), "");
}

TEST(FaceText, NamedValuesOfFontconfig) {
  EXPECT_EQ(QNWeightName(80), "regular");
  EXPECT_EQ(QNWeightName(200), "bold");
  // Names match exact values only, so 81 does not fall back to the "regular" of 80.
  EXPECT_EQ(QNWeightName(81), "");
  EXPECT_EQ(QNWidthName(75), "condensed");
  EXPECT_EQ(QNSlantName(100), "italic");
  EXPECT_EQ(QNSpacingName(100), "mono");
}

TEST(FaceText, AFileBlockHasItsFacesNamesAndCoverage) {
  const PVRef<const void> answer = Value(R"({"array": [{"dictionary": [
      [{"string": "family"}, {"array": [{"string": "Mill Sans"}, {"string": "Moulin Sans"}]}],
      [{"string": "familylang"}, {"array": [{"string": "en"}, {"string": "fr"}]}],
      [{"string": "style"}, {"array": [{"string": "Bold"}]}],
      [{"string": "weight"}, {"number": 200, "type": 13}],
      [{"string": "outline"}, {"boolean": true}],
      [{"string": "charset"}, {"charset": [[32, 126]]}],
      [{"string": "lang"}, {"set": [{"string": "fr"}, {"string": "de"}]}]]}]})");
  const std::string text = QNDescribeFileAnswer("a.ttf", answer.get());
  // rfind with position 0 can match only at the start, so this checks how the block begins.
  EXPECT_EQ(text.rfind("a.ttf: 1 face\n  face 0: Mill Sans Bold\n", 0), 0u) << text;
  // Values start at column 20: an indent of 4 and a name column of 16. The range 32 to 126 holds
  // 126 - 32 + 1 = 95 code points, and the set's languages come out sorted.
  for (const char* line :
       {"    family          Mill Sans (en), Moulin Sans (fr)\n", "    style           Bold\n",
        "    weight          200 (bold)\n", "    outline         true\n",
        "    charset         95 code points: 20-7e\n", "    lang            de fr\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
}

TEST(FaceText, AnErrorOrNoAnswerIsOneLine) {
  const PVRef<const void> error =
      Value(R"({"error": {"domain": "GlyphmillWorkerErrorDomain", "code": 4}})");
  EXPECT_EQ(QNDescribeFileAnswer("a.ttf", error.get()), "a.ttf: timed out\n");
  // An array whose element is no dictionary is neither a face array nor an error, so it takes the
  // "no answer" path, as null does.
  const PVRef<const void> odd = Value(R"({"array": [{"string": "no face"}]})");
  EXPECT_EQ(QNDescribeFileAnswer("a.ttf", odd.get()), "a.ttf: no answer\n");
  EXPECT_EQ(QNDescribeFileAnswer("a.ttf", nullptr), "a.ttf: no answer\n");
}

}  // namespace

namespace {

TEST(FaceText, EveryLineOfALargeFaceStaysWithinTheWidth) {
  std::string capability;
  for (int i = 0; i < 40; ++i) capability += "otlayout:t" + std::to_string(i) + " ";
  std::string languages;
  for (int i = 0; i < 200; ++i)
    languages += std::string(i ? ", " : "") + "{\"string\": \"l" + std::to_string(i) + "\"}";
  const PVRef<const void> answer = Value(R"({"array": [{"dictionary": [
      [{"string": "capability"}, {"string": ")" + capability + R"("}],
      [{"string": "charset"}, {"charset": [)" + [] {
        std::string ranges;
        // Each range covers 4i and 4i + 1, and the gap of two keeps neighbours from merging. The
        // last, for i = 499, is 1996-1997, or 7cc-7cd in hex.
        for (int i = 0; i < 500; ++i)
          ranges += std::string(i ? ", " : "") + "[" + std::to_string(4 * i) + ", " +
                    std::to_string(4 * i + 1) + "]";
        return ranges;
      }() + R"(]}],
      [{"string": "lang"}, {"set": [)" + languages + R"(]}]]}]})");
  const std::string text = QNDescribeFileAnswer("a.ttf", answer.get());
  // The walk relies on the text ending in a newline, as the block's lines do; the length checked
  // leaves the newline out.
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    EXPECT_LE(end - start, 100u) << text.substr(start, end - start);
  }
  // These are the last words of two wrapped values, so finding them shows that wrapping did not
  // cut off the tail.
  EXPECT_NE(text.find("otlayout:t39"), std::string::npos);
  EXPECT_NE(text.find("7cc-7cd"), std::string::npos);
}

}  // namespace
