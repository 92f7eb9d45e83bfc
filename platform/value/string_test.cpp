/*
 * Exercises the string functions through their public interface alone: creation from UTF-8 and
 * from code units, conversion back to bytes, equality, hashing, C strings, file paths and
 * descriptions. Two helpers build strings by the two creation routes, and a table of conversions
 * runs one parameterised test over valid and malformed text. The remaining tests cover what the
 * table leaves out, such as short buffers, bad ranges and concurrent hashing. Output buffers are
 * mostly pre-filled with a marker byte and counts with an impossible value, so that a write too
 * many or a write missed shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/value_test_support.h"

namespace {

using pv_test::Describe;
using pv_test::Hex;

using Units = std::vector<uint16_t>;

// Takes over the new string's reference; refused input comes back as a null reference, which the
// tests look for. The length comes from the std::string, so inner zero bytes are kept.
PVRef<const PVString> FromUTF8(const std::string& bytes, bool external = false) {
  return PVAdopt(PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         static_cast<PVIndex>(bytes.size()), kPVStringEncodingUTF8,
                                         external));
}

// Units are not checked for pairing, so this is how the tests get lone surrogates, which no valid
// UTF-8 can produce.
PVRef<const PVString> FromUnits(const Units& units) {
  return PVAdopt(PVStringCreateWithCharacters(units.data(), static_cast<PVIndex>(units.size())));
}

// Reads the string back as code units whatever its storage. For an empty string the vector has no
// elements and nothing is copied.
Units AllUnits(const PVString* s) {
  Units out(static_cast<size_t>(PVStringGetLength(s)));
  PVStringGetCharacters(s, PVRangeMake(0, PVStringGetLength(s)), out.data());
  return out;
}

// One row of the conversion table. When valid is false only the name and the input are used.
struct ConversionCase {
  const char* name;
  const char* utf8Hex;  // the input as UTF-8; null when the string is made from units
  bool valid;           // whether the UTF-8 makes a string
  Units units;          // the code units the string holds (the input when utf8Hex is null)
  PVIndex utf8Bytes;    // UTF-8 bytes of the whole string converted with no loss byte
  PVIndex converted;    // code units that conversion gets through
};

// The valid rows sit at the edges of each UTF-8 length. In astral_pair, F0 9F 98 80 is U+1F600:
// less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten bits 0x200
// give 0xDE00. Rows made from units stop at the first lone surrogate: in reversed_pair E9 takes
// two bytes, then 0xDE00 ends the conversion at 2 bytes and 1 unit. The invalid rows are overlong
// forms, encoded surrogates, values past U+10FFFF, and stray or missing continuation bytes.
const ConversionCase kConversionCases[] = {
    {"ascii", "61 62 63", true, {0x61, 0x62, 0x63}, 3, 3},
    {"ascii_inner_zero", "61 00 62", true, {0x61, 0x00, 0x62}, 3, 3},
    {"latin1", "63 61 66 C3 A9", true, {0x63, 0x61, 0x66, 0xE9}, 5, 4},
    {"two_byte_edges", "C2 80 DF BF", true, {0x0080, 0x07FF}, 4, 2},
    {"cjk", "E5 AD 97 E4 BD 93", true, {0x5B57, 0x4F53}, 6, 2},
    {"three_byte_edges", "E0 A0 80 EF BF BF", true, {0x0800, 0xFFFF}, 6, 2},
    {"astral_pair", "61 F0 9F 98 80 62", true, {0x61, 0xD83D, 0xDE00, 0x62}, 6, 4},
    {"last_code_point", "F4 8F BF BF", true, {0xDBFF, 0xDFFF}, 4, 2},
    {"lone_high_surrogate", nullptr, true, {0x61, 0xD800, 0x62}, 1, 1},
    {"lone_low_surrogate", nullptr, true, {0xDC00, 0x61}, 0, 0},
    {"reversed_pair", nullptr, true, {0xE9, 0xDE00, 0xD83D}, 2, 1},
    {"high_surrogate_at_end", nullptr, true, {0x4F53, 0xD83D}, 3, 1},
    {"overlong_two_byte", "C0 AF", false, {}, 0, 0},
    {"overlong_c1", "C1 BF", false, {}, 0, 0},
    {"overlong_three_byte", "E0 80 AF", false, {}, 0, 0},
    {"overlong_four_byte", "F0 80 80 AF", false, {}, 0, 0},
    {"encoded_high_surrogate", "ED A0 80", false, {}, 0, 0},
    {"encoded_low_surrogate", "ED BF BF", false, {}, 0, 0},
    {"past_10FFFF", "F4 90 80 80", false, {}, 0, 0},
    {"lead_f5", "F5 80 80 80", false, {}, 0, 0},
    {"byte_ff", "61 FF", false, {}, 0, 0},
    {"lone_continuation", "61 80 62", false, {}, 0, 0},
    {"truncated_three_byte", "E5 AD", false, {}, 0, 0},
    {"truncated_four_byte_at_end", "61 62 F0 9F 98", false, {}, 0, 0},
    {"continuation_replaced_by_ascii", "E5 41 97", false, {}, 0, 0},
};

class StringConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(StringConversion, LengthUnitsAndUTF8) {
  const ConversionCase& c = GetParam();
  PVRef<const PVString> s = c.utf8Hex ? FromUTF8(Hex(c.utf8Hex)) : FromUnits(c.units);
  if (!c.valid) {
    EXPECT_EQ(s.get(), nullptr);
    return;
  }
  ASSERT_NE(s.get(), nullptr);
  const PVIndex length = static_cast<PVIndex>(c.units.size());
  EXPECT_EQ(PVStringGetLength(s.get()), length);
  EXPECT_EQ(AllUnits(s.get()), c.units);
  for (PVIndex i = 0; i < length; ++i)
    EXPECT_EQ(PVStringGetCharacterAtIndex(s.get(), i), c.units[size_t(i)]);
  // An index equal to the length is already outside and answers 0. A 0 can also be a real unit, as
  // in ascii_inner_zero, so only the length tells the two apart.
  EXPECT_EQ(PVStringGetCharacterAtIndex(s.get(), length), 0);
  EXPECT_EQ(PVStringGetCharacterAtIndex(s.get(), -1), 0);

  // With a null buffer the capacity of 0 is ignored and the call only counts the bytes it would
  // need.
  PVIndex counted = -1;
  EXPECT_EQ(PVStringGetBytes(s.get(), PVRangeMake(0, length), kPVStringEncodingUTF8, 0, true,
                             nullptr, 0, &counted),
            c.converted);
  EXPECT_EQ(counted, c.utf8Bytes);

  // One byte longer than the capacity passed below, so the last 0xEE must survive. In
  // lone_low_surrogate the capacity is 0 with a real buffer, which means no room, unlike the null
  // buffer above.
  std::vector<uint8_t> buffer(size_t(c.utf8Bytes) + 1, 0xEE);
  PVIndex used = -1;
  EXPECT_EQ(PVStringGetBytes(s.get(), PVRangeMake(0, length), kPVStringEncodingUTF8, 0, true,
                             buffer.data(), c.utf8Bytes, &used),
            c.converted);
  EXPECT_EQ(used, c.utf8Bytes);
  EXPECT_EQ(buffer.back(), 0xEE);
  // Rows given as UTF-8 convert in full, so the output must be the input again.
  if (c.utf8Hex) {
    EXPECT_EQ(std::string(buffer.begin(), buffer.end() - 1), Hex(c.utf8Hex));
  }

  // ASCII text is stored as bytes; the same text from units is the same value.
  bool ascii = true;
  for (uint16_t u : c.units) ascii = ascii && u < 0x80;
  EXPECT_EQ(PVStringGetCStringPtr(s.get()) != nullptr, ascii);
  // For rows given as UTF-8 this compares the two creation routes.
  PVRef<const PVString> again = FromUnits(c.units);
  EXPECT_TRUE(PVEqual(s.get(), again.get()));
  EXPECT_EQ(PVHash(s.get()), PVHash(again.get()));
}

// Puts the row's name into the test's name in place of an index; googletest needs these names to
// be unique and made of letters, digits and underscores.
std::string CaseName(const testing::TestParamInfo<ConversionCase>& param) {
  return param.param.name;
}
INSTANTIATE_TEST_SUITE_P(Table, StringConversion, testing::ValuesIn(kConversionCases), CaseName);

// "a", U+5B57, U+1F600: 1 + 3 + 4 bytes for 1 + 1 + 2 code units.
TEST(StringGetBytes, StopsBeforeACharacterThatDoesNotFit) {
  PVRef<const PVString> s = FromUTF8(Hex("61 E5 AD 97 F0 9F 98 80"));
  ASSERT_NE(s.get(), nullptr);
  // A character is written whole or not at all. With room 3, "a" takes 1 byte and the next
  // character needs 3 of the 2 left, so the result is 1 unit and 1 byte. With room 7, 4 bytes are
  // used and the last character needs 4 of the 3 left. It counts for two units, so converted goes
  // from 2 to 4 and is never 3.
  struct {
    PVIndex room, converted, used;
  } const cases[] = {{0, 0, 0}, {1, 1, 1}, {3, 1, 1}, {4, 2, 4}, {7, 2, 4}, {8, 4, 8}, {20, 4, 8}};
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer(24, 0xEE);
    PVIndex used = -1;
    EXPECT_EQ(PVStringGetBytes(s.get(), PVRangeMake(0, 4), kPVStringEncodingUTF8, 0, false,
                               buffer.data(), c.room, &used),
              c.converted)
        << "room " << c.room;
    EXPECT_EQ(used, c.used) << "room " << c.room;
    // The first byte past the reported count must be untouched, even where the room would have
    // allowed more.
    EXPECT_EQ(buffer[size_t(c.used)], 0xEE) << "room " << c.room;
  }
}

TEST(StringGetBytes, AsciiStorageHonoursTheBufferLimit) {
  PVRef<const PVString> s = FromUTF8("abcdef");
  // Seven z's and a zero. The range is "bcdef" and the room 3, so "bcd" replaces three z's; the
  // four left show that no terminator is added.
  char buffer[8] = "zzzzzzz";
  PVIndex used = -1;
  EXPECT_EQ(PVStringGetBytes(s.get(), PVRangeMake(1, 5), kPVStringEncodingASCII, 0, false,
                             reinterpret_cast<uint8_t*>(buffer), 3, &used),
            3);
  EXPECT_EQ(used, 3);
  EXPECT_STREQ(buffer, "bcdzzzz");
}

TEST(StringGetBytes, LossByteAndRanges) {
  PVRef<const PVString> lone = FromUnits({0x61, 0xD800, 0x62});
  PVRef<const PVString> pair = FromUnits({0x63, 0xD83D, 0xDE00, 0xE9});
  // A loss byte stands for one character, so the ASCII case turns four units into three bytes:
  // "c", one "?" for the pair, one for 0xE9. A range that cuts the pair leaves a lone surrogate,
  // which stops the conversion when the loss byte is 0. The range {4, 0} is valid: it starts at
  // the end and is empty. The rows borrow their strings from lone and pair.
  struct {
    const PVString* string;
    PVRange range;
    PVStringEncoding encoding;
    uint8_t lossByte;
    PVIndex converted;
    std::string bytes;
  } const cases[] = {
      {lone.get(), {0, 3}, kPVStringEncodingUTF8, '?', 3, "a?b"},
      {pair.get(), {0, 4}, kPVStringEncodingUTF8, '?', 4, Hex("63 F0 9F 98 80 C3 A9")},
      {pair.get(), {0, 4}, kPVStringEncodingASCII, 0, 1, "c"},
      {pair.get(), {0, 4}, kPVStringEncodingASCII, '?', 4, "c??"},  // the pair is one character
      {pair.get(), {0, 2}, kPVStringEncodingUTF8, 0, 1, "c"},       // the range splits the pair
      {pair.get(), {2, 2}, kPVStringEncodingUTF8, 0, 0, ""},
      {pair.get(), {3, 1}, kPVStringEncodingUTF8, 0, 1, Hex("C3 A9")},
      {pair.get(), {4, 0}, kPVStringEncodingUTF8, 0, 0, ""},
  };
  for (const auto& c : cases) {
    uint8_t buffer[16] = {};
    PVIndex used = -1;
    EXPECT_EQ(PVStringGetBytes(c.string, c.range, c.encoding, c.lossByte, false, buffer,
                               sizeof buffer, &used),
              c.converted);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(used)), c.bytes);
  }
}

TEST(StringGetBytes, RangeOutsideConvertsNothingAndLeavesTheCountAlone) {
  PVRef<const PVString> s = FromUTF8("abc");
  // {4, 0} is refused because it starts past the end, although it is empty. The INT64_MAX rows
  // would overflow if location and length were added; the check compares the length with what
  // remains after the location instead.
  const PVRange bad[] = {{-1, 1}, {0, 4}, {3, 1}, {1, -1}, {4, 0}, {INT64_MAX, 1}, {1, INT64_MAX}};
  for (const PVRange& r : bad) {
    // A refused call returns 0, as does one that converts nothing, but only the latter sets the
    // count. The 77 must therefore remain.
    PVIndex used = 77;
    EXPECT_EQ(PVStringGetBytes(s.get(), r, kPVStringEncodingUTF8, '?', false, nullptr, 0, &used),
              0);
    EXPECT_EQ(used, 77);
  }
  PVIndex used = 77;
  // The range is valid here, so the unknown encoding alone causes the refusal.
  EXPECT_EQ(PVStringGetBytes(s.get(), PVRangeMake(0, 3), 0x1234, '?', false, nullptr, 0, &used), 0);
  EXPECT_EQ(used, 77);
}

TEST(StringCreate, ByteOrderMarkAndEncodings) {
  const std::string bom = Hex("EF BB BF");
  PVRef<const PVString> external = FromUTF8(bom + "a", true);
  PVRef<const PVString> internal = FromUTF8(bom + "a", false);
  // The mark is dropped only for an external representation; otherwise it is decoded like any
  // character, to U+FEFF.
  EXPECT_EQ(AllUnits(external.get()), (Units{0x61}));
  EXPECT_EQ(AllUnits(internal.get()), (Units{0xFEFF, 0x61}));
  EXPECT_EQ(FromUTF8(bom, true).get(), PVStringGetEmpty());

  // These bytes are valid UTF-8, so the first two refusals below come from the encoding argument:
  // 0xC3 is not ASCII, and 0x1234 is no known encoding.
  const uint8_t latin1[] = {0x63, 0xC3, 0xA9};
  EXPECT_EQ(PVStringCreateWithBytes(latin1, 3, kPVStringEncodingASCII, false), nullptr);
  EXPECT_EQ(PVStringCreateWithBytes(latin1, 3, 0x1234, false), nullptr);
  EXPECT_EQ(PVStringCreateWithBytes(latin1, -1, kPVStringEncodingUTF8, false), nullptr);
  EXPECT_EQ(PVStringCreateWithBytes(nullptr, 2, kPVStringEncodingUTF8, false), nullptr);
  PVRef<const PVString> ascii =
      PVAdopt(PVStringCreateWithBytes(latin1, 1, kPVStringEncodingASCII, false));
  EXPECT_STREQ(PVStringGetCStringPtr(ascii.get()), "c");
  EXPECT_EQ(PVStringCreateWithCString(nullptr), nullptr);
  EXPECT_EQ(PVStringCreateWithCString("\xC3"), nullptr);
}

TEST(StringEmpty, IsOneImmortalConstant) {
  const PVString* empty = PVStringGetEmpty();
  EXPECT_EQ(FromUTF8("").get(), empty);
  EXPECT_EQ(FromUnits({}).get(), empty);
  EXPECT_EQ(PVStringCreateWithCString(""), empty);
  // Releases with no matching retain would destroy an ordinary string; the shared constant ignores
  // them and reports INT64_MAX as its count.
  for (int i = 0; i < 100000; ++i) PVRelease(empty);
  EXPECT_EQ(PVGetRetainCount(empty), INT64_MAX);
  EXPECT_EQ(PVStringGetLength(empty), 0);
  EXPECT_STREQ(PVStringGetCStringPtr(empty), "");
  EXPECT_EQ(PVGetTypeID(empty), PVStringGetTypeID());
}

TEST(StringEquality, ByUnitsAndHashAgrees) {
  PVRef<const PVString> a = FromUTF8("caf\xC3\xA9");
  PVRef<const PVString> b = FromUnits({0x63, 0x61, 0x66, 0xE9});
  PVRef<const PVString> c = FromUTF8("cafe");
  PVRef<const PVString> d = FromUTF8("caf");
  EXPECT_TRUE(PVEqual(a.get(), b.get()));
  EXPECT_EQ(PVHash(a.get()), PVHash(b.get()));
  // Both have four units but different storage, so they are compared unit by unit and differ at
  // the last.
  EXPECT_FALSE(PVEqual(a.get(), c.get()));
  EXPECT_FALSE(PVEqual(c.get(), d.get()));
  // Unequal strings may share a hash in general; this only states that these two do not.
  EXPECT_NE(PVHash(c.get()), PVHash(d.get()));
  // Neither comparing nor hashing keeps a reference.
  EXPECT_EQ(PVGetRetainCount(a.get()), 1);
}

// A string keeps its hash after the first PVHash: the kept value must be what hashing its units
// gives, whichever thread asked first and however the string was made.
TEST(StringHash, KeptHashIsTheComputedOne) {
  const std::string cases[] = {"a",
                               "Regular",
                               "en:Glyph Sans 12 Bold Italic",
                               std::string("a\0b", 3),
                               "\xE6\xA8\x99\xE6\xBA\x96",
                               "\xF0\x9F\x98\x80 smile",
                               std::string(5000, 'x')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    PVRef<const PVString> first = FromUTF8(text);
    const PVHashCode hash = PVHash(first.get());
    EXPECT_EQ(PVHash(first.get()), hash);
    // A fresh string has no kept hash, so this one and the next compute theirs anew, while the
    // second call on first could read the kept value.
    EXPECT_EQ(PVHash(FromUTF8(text).get()), hash);
    EXPECT_EQ(PVHash(FromUnits(AllUnits(first.get())).get()), hash);

    // A new string, so that no hash is kept when the threads start and several may compute and
    // store it at once.
    PVRef<const PVString> shared = FromUTF8(text);
    std::vector<PVHashCode> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element, and the vector already has its full size, so the
    // references stay valid.
    for (PVHashCode& out : seen) threads.emplace_back([&] { out = PVHash(shared.get()); });
    for (std::thread& thread : threads) thread.join();
    for (const PVHashCode seenHash : seen) EXPECT_EQ(seenHash, hash);
  }
  // The shared empty string never stores its hash, so both calls compute it.
  EXPECT_EQ(PVHash(PVStringGetEmpty()), PVHash(PVStringGetEmpty()));
}

TEST(StringCString, FitsOrFailsWithAnEmptyBuffer) {
  PVRef<const PVString> s = FromUTF8("caf\xC3\xA9");  // 5 bytes
  PVRef<const PVString> lone = FromUnits({0x61, 0xDC00});
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // Five bytes hold the text but not its terminator. The call fails before copying: only the first
  // byte is cleared and the second is still 'x'.
  EXPECT_FALSE(PVStringGetCString(s.get(), buffer, 5));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_TRUE(PVStringGetCString(s.get(), buffer, 6));
  EXPECT_STREQ(buffer, "caf\xC3\xA9");
  // There is room enough here; the lone surrogate has no UTF-8 form, so the call fails and clears
  // the text left by the previous one.
  EXPECT_FALSE(PVStringGetCString(lone.get(), buffer, sizeof buffer));
  EXPECT_EQ(buffer[0], '\0');
}

TEST(StringFileSystem, RepresentationAndBound) {
  PVRef<const PVString> path = FromUTF8("/fonts/\xE5\xAD\x97.ttf");  // 12 units, 14 bytes
  // Three bytes per unit is the most UTF-8 needs, since a surrogate pair takes four for two units;
  // the 1 is for the terminator, which the encoding bound below leaves out.
  EXPECT_EQ(PVStringGetMaximumSizeOfFileSystemRepresentation(path.get()), 3 * 12 + 1);
  EXPECT_EQ(PVStringGetMaximumSizeOfFileSystemRepresentation(PVStringGetEmpty()), 1);
  EXPECT_EQ(PVStringGetMaximumSizeForEncoding(12, kPVStringEncodingUTF8), 36);
  EXPECT_EQ(PVStringGetMaximumSizeForEncoding(12, kPVStringEncodingASCII), 12);

  char buffer[64];
  // 14 bytes and the terminator fit exactly in 15; with 14, below, the call fails.
  EXPECT_TRUE(PVStringGetFileSystemRepresentation(path.get(), buffer, 15));
  EXPECT_STREQ(buffer, "/fonts/\xE5\xAD\x97.ttf");
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_FALSE(PVStringGetFileSystemRepresentation(path.get(), buffer, 14));
  EXPECT_EQ(buffer[0], '\0');

  // The zero byte would convert, but a path ends at its first zero, so it is refused by a separate
  // scan. The lone surrogate fails in the conversion itself.
  PVRef<const PVString> zero = FromUTF8(std::string("a\0b", 3));
  PVRef<const PVString> lone = FromUnits({0x2F, 0xD800});
  EXPECT_FALSE(PVStringGetFileSystemRepresentation(zero.get(), buffer, sizeof buffer));
  EXPECT_FALSE(PVStringGetFileSystemRepresentation(lone.get(), buffer, sizeof buffer));

  PVRef<const PVString> back =
      PVAdopt(PVStringCreateWithFileSystemRepresentation("/fonts/\xE5\xAD\x97.ttf"));
  EXPECT_TRUE(PVEqual(back.get(), path.get()));
  EXPECT_EQ(PVStringCreateWithFileSystemRepresentation("/bad/\xED\xA0\x80"), nullptr);
}

TEST(StringDescription, IsTheTextWithLoneSurrogatesEscaped) {
  EXPECT_EQ(Describe(FromUTF8("plain").get()), "plain");
  EXPECT_EQ(Describe(FromUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80").get()),
            "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // One lone surrogate makes the whole conversion fail, and the text is then built character by
  // character: only the unpaired units are escaped, and 0xE9 still becomes C3 A9.
  EXPECT_EQ(Describe(FromUnits({0x61, 0xD800, 0xE9, 0xDE00}).get()), "a\\uD800\xC3\xA9\\uDE00");
  // The pair is still joined in that slower path; 0xDBFF is last, with no unit after it to pair
  // with.
  EXPECT_EQ(Describe(FromUnits({0xD83D, 0xDE00, 0xDBFF}).get()), "\xF0\x9F\x98\x80\\uDBFF");
  EXPECT_EQ(Describe(PVStringGetEmpty()), "");
}

}  // namespace
