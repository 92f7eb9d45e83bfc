// The domain answer's reading and the filters of `glyphmill list`.
#include "tools/domain_answer.h"

#include <gtest/gtest.h>

#include "tools/typed_json.h"

namespace {

// Checks the option parsers, the name comparison, the reading of an answer and the face filters,
// all without a running worker. The parser tests run tables of input and expected result, starting
// from a non-empty output so that a write on failure would show. The answer tests build a real
// value from typed JSON text through Value and hold the reference for the whole test, because the
// files read from it point into it. The same sample serves both the reading and the filtering.
PVRef<const void> Value(const std::string& typed) {
  TTypedJSONValue value = QNCreateValueWithTypedJSONText(typed);
  // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one. The parser's error is printed with the failure.
  EXPECT_TRUE(value.ok()) << value.error;
  return std::move(value.value);
}

TEST(DomainMask, NamesAndListsOfNames) {
  const struct {
    const char* text;
    bool ok;
    uint32_t mask;
  } cases[] = {
      {"user", true, kPVUserDomainMask},
      {"user,system", true, kPVUserDomainMask | kPVSystemDomainMask},
      {"local,network", true, kPVLocalDomainMask | kPVNetworkDomainMask},
      {"all", true, kPVAllDomainsMask},
      {"system,all", true, kPVAllDomainsMask},
      {"", false, 0},
      {"user,", false, 0},
      {"User", false, 0},
      {"user system", false, 0},
  };
  for (const auto& c : cases) {
    // An arbitrary mark that is none of the expected masks: a rejected text must leave it in
    // place, and an accepted one must replace it without mixing it in.
    uint32_t mask = 12345;
    std::string error;
    EXPECT_EQ(QNParseDomainMask(c.text, mask, error), c.ok) << c.text;
    EXPECT_EQ(mask, c.ok ? c.mask : 12345u) << c.text;
    // The error text must be set exactly when parsing fails.
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
}

// The rows sit at the edges of both notations. "U+0000041" has seven digits, one too many, though
// its value would be fine. The bytes C3 A9 decode to 0xE9: 3 times 64 from the first byte plus 41
// from the second makes 233.
TEST(Characters, CodePointsAndText) {
  const struct {
    const char* text;
    bool ok;
    std::vector<uint32_t> characters;
  } cases[] = {
      {"U+41", true, {0x41}},
      {"u+1f600", true, {0x1F600}},
      {"U+10FFFF", true, {0x10FFFF}},
      {"U+110000", false, {}},
      {"U+DFFF", false, {}},
      {"U+", true, {'U', '+'}},  // too short to name a code point: text
      {"U+12g", false, {}},
      {"U+0000041", false, {}},
      {"Ab", true, {'A', 'b'}},
      {"\xc3\xa9\xf0\x9f\x98\x80", true, {0xE9, 0x1F600}},
      {"\xc3", false, {}},
      {"\xed\xa0\x80", false, {}},  // an encoded surrogate is no UTF-8
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // The 7 stands for a character given earlier. Success must add after it, and failure must add
    // nothing, not even the characters decoded before the bad byte.
    std::vector<uint32_t> characters{7};
    std::string error;
    EXPECT_EQ(QNParseCharacters(c.text, characters, error), c.ok) << c.text;
    std::vector<uint32_t> expected{7};
    expected.insert(expected.end(), c.characters.begin(), c.characters.end());
    EXPECT_EQ(characters, expected) << c.text;
  }
}

TEST(Names, CompareAsFontconfigDoes) {
  EXPECT_TRUE(QNNamesMatch("DejaVu Sans", "dejavusans"));
  EXPECT_TRUE(QNNamesMatch("DejaVu Sans", " DEJAVU  SANS "));
  // Names are compared whole, so a family is not matched by its own prefix.
  EXPECT_FALSE(QNNamesMatch("DejaVu Sans", "DejaVu Sans Mono"));
  // Only spaces are ignored; the hyphen stays and makes the names differ.
  EXPECT_FALSE(QNNamesMatch("DejaVu-Sans", "DejaVu Sans"));
  EXPECT_FALSE(QNNamesMatch("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
}

// Two domains in the shape the worker gives (domain, directory, file, answer), one directory of
// which lists unparsed files in an array; the answers are face arrays and an error.
const char kAnswer[] = R"({"dictionary": [
  [{"string": "user"}, {"dictionary": [[{"url": "file:///home/u/.local/share/fonts/"}, )"
      R"({"dictionary": [
     [{"url": "file:///home/u/.local/share/fonts/b.ttf"}, {"array": [
        {"dictionary": [[{"string": "family"}, {"array": [{"string": "Mill Sans"}, {"string": )"
            R"("Moulin Sans"}]}],
                        [{"string": "style"}, {"array": [{"string": "Bold"}]}],
                        [{"string": "index"}, {"number": 0, "type": 9}],
                        [{"string": "lang"}, {"set": [{"string": "de"}, {"string": "zh-tw"}]}],
                        [{"string": "charset"}, {"charset": [[32, 126], [233, 233]]}]]}]}],
     [{"url": "file:///home/u/.local/share/fonts/a.txt"},
      {"error": {"domain": "GlyphmillWorkerErrorDomain", "code": 1}}]]}]]}],
  [{"string": "system"}, {"dictionary": [[{"string": "directories"}, {"array": [{"url": )"
      R"("file:///usr/share/fonts/"}]}],
                                         [{"string": "fonts"}, {"array": [{"url": )"
                                             R"("file:///usr/share/fonts/c.ttf"}]}]]}]
]})";

TEST(DomainAnswer, FindsDirectoriesAndFilesWithTheirDomains) {
  const PVRef<const void> answer = Value(kAnswer);
  const TDomainAnswer read = QNReadDomainAnswer(answer.get());
  ASSERT_EQ(read.directories.size(), 2u);
  EXPECT_EQ(read.directories[0].domain, "user");
  // The URL ends in a slash, which marks it as a directory, while the path is expected without
  // one.
  EXPECT_EQ(read.directories[0].path, "/home/u/.local/share/fonts");
  EXPECT_EQ(read.directories[1].domain, "system");
  ASSERT_EQ(read.files.size(), 3u);
  // b.ttf comes before a.txt, as in the sample: reading keeps the order it meets, and only
  // QNMatchFaces sorts.
  EXPECT_EQ(read.files[0].path, "/home/u/.local/share/fonts/b.ttf");
  EXPECT_NE(read.files[0].answer, nullptr);
  EXPECT_EQ(read.files[1].path, "/home/u/.local/share/fonts/a.txt");
  EXPECT_NE(read.files[1].answer, nullptr);  // the error value is its answer
  // This file sits below the string key "fonts", yet its domain is "system": only the outermost
  // string key names a domain.
  EXPECT_EQ(read.files[2].domain, "system");
  EXPECT_EQ(read.files[2].answer, nullptr);  // listed, not parsed
}

// The sample holds one face in all, in b.ttf, so every count is 0 or 1. "moulinsans" is found
// through the second family name, and "Mill" fails because it is only part of one. The last two
// rows differ by one character: 0xE9 is in the face's set and 0xE8 is not.
TEST(DomainAnswer, FiltersMatchEveryGivenCondition) {
  const PVRef<const void> answer = Value(kAnswer);
  const TDomainAnswer read = QNReadDomainAnswer(answer.get());
  const struct {
    TFaceFilter filter;
    size_t faces;
  } cases[] = {
      {{}, 1},
      {{"moulinsans", "", "", {}}, 1},
      {{"Mill Sans", "bold", "", {}}, 1},
      {{"Mill Sans", "Regular", "", {}}, 0},
      {{"Mill", "", "", {}}, 0},
      {{"", "", "de", {}}, 1},
      {{"", "", "zh", {}}, 1},  // a tag without territory takes its territories
      {{"", "", "zh-cn", {}}, 0},
      {{"", "", "d", {}}, 0},
      {{"", "", "", {'A', 0xE9}}, 1},
      {{"", "", "", {'A', 0xE8}}, 0},
  };
  for (const auto& c : cases) {
    const std::vector<TFaceLine> lines = QNMatchFaces(read, c.filter);
    EXPECT_EQ(lines.size(), c.faces)
        << c.filter.family << "/" << c.filter.style << "/" << c.filter.language;
  }
  const std::vector<TFaceLine> lines = QNMatchFaces(read, {});
  ASSERT_EQ(lines.size(), 1u);
  // The face has two family names, and the line shows only the first.
  EXPECT_EQ(QNFaceLineText(lines[0]), "/home/u/.local/share/fonts/b.ttf:0: Mill Sans, Bold");
}

}  // namespace
