/*
 * Pins down the exact bytes the scalar encoders write and what the decoders make of them. Two
 * tables drive the bulk of it: golden cases must encode to the listed hex and decode to an equal
 * value, while one-way cases also say which different value comes back. The other tests work on
 * single encoders and on strings at the length limits, with lone surrogates or with random
 * contents. Where failure matters, a log capture is opened just before the call under test and its
 * messages are compared as well.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/value.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_test_support.h"

namespace {

using namespace stream_test;

// Sixteen different bytes, A0 to AF, so that a swapped or misplaced byte shows in the expected
// hex.
const PVUUID* SampleUUID() {
  PVUUIDBytes bytes;
  for (uint8_t i = 0; i < 16; ++i) bytes.byte[i] = static_cast<uint8_t>(0xA0 + i);
  return PVUUIDCreateFromBytes(bytes);
}

// The code stays a full PVIndex here; narrowing it to the stream's 32 bits is left to the encoder,
// which the one-way cases rely on.
const PVError* Error(const char* domain, PVIndex code) {
  PVRef<const PVString> name = PVAdopt(NewStr(domain));
  return PVErrorCreate(name.get(), code, nullptr);
}

// Each row reads as a four-byte tag, a four-byte field and the payload, all big-endian. A number
// has two fields, type code and byte size: 0x1234 as int16 gives 2, 2, then 12 34. An error has
// its code in the field, so -5 is FF FF FF FB, and a whole string element with its own tag and
// length follows.
const GoldenCase kGoldenCases[] = {
    {"empty string", []() -> const void* { return NewStr(""); }, "00 00 00 07  00 00 00 00"},
    {"abc", []() -> const void* { return NewStr("abc"); }, "00 00 00 07  00 00 00 03  61 62 63"},
    {"e with acute: two UTF-8 bytes", []() -> const void* { return NewStr("\xC3\xA9"); },
     "00 00 00 07  00 00 00 02  C3 A9"},
    {"U+1F600: a surrogate pair in, four UTF-8 bytes out",
     []() -> const void* { return NewStr("\xF0\x9F\x98\x80"); },
     "00 00 00 07  00 00 00 04  F0 9F 98 80"},
    {"int16 0x1234: code 2, size 2, big-endian",
     []() -> const void* { return Num(kPVNumberSInt16Type, 0x1234); },
     "00 00 00 16  00 00 00 02  00 00 00 02  12 34"},
    {"int8 0x7F: one byte, unchanged",
     []() -> const void* { return Num(kPVNumberSInt8Type, 0x7F); },
     "00 00 00 16  00 00 00 01  00 00 00 01  7F"},
    {"int32 -2: two's complement", []() -> const void* { return Num(kPVNumberSInt32Type, -2); },
     "00 00 00 16  00 00 00 03  00 00 00 04  FF FF FF FE"},
    {"long 12: code 10, size 8", []() -> const void* { return Num(kPVNumberLongType, 12); },
     "00 00 00 16  00 00 00 0A  00 00 00 08  00 00 00 00 00 00 00 0C"},
    {"float64 1.5: IEEE 754, big-endian", []() -> const void* { return Double(1.5); },
     "00 00 00 16  00 00 00 06  00 00 00 08  3F F8 00 00 00 00 00 00"},
    {"float32 1.0",
     []() -> const void* {
       // The number is created from an address, so the value needs a variable; the type says that
       // four bytes are read from it.
       const float one = 1.0f;
       return PVNumberCreate(kPVNumberFloat32Type, &one);
     },
     "00 00 00 16  00 00 00 05  00 00 00 04  3F 80 00 00"},
    {"true", []() -> const void* { return PVBooleanGetTrue(); }, "00 00 01 03  00 00 00 01  01"},
    {"false", []() -> const void* { return PVBooleanGetFalse(); }, "00 00 01 03  00 00 00 01  00"},
    {"empty data", []() -> const void* { return Data({}); }, "00 00 00 12  00 00 00 00"},
    {"three bytes of data",
     []() -> const void* {
       // A zero byte comes first, so an encoder that stopped at a zero instead of counting to 3
       // would fail.
       return Data({0x00, 0xFF, 0x10});
     },
     "00 00 00 12  00 00 00 03  00 FF 10"},
    {"file URL", []() -> const void* { return NewURL("file:///a"); },
     "00 00 01 01  00 00 00 09  66 69 6C 65 3A 2F 2F 2F 61"},
    {"UUID: 16 bytes in text order", []() -> const void* { return SampleUUID(); },
     "00 00 01 02  00 00 00 10  A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
    {"error -5 in domain dom: code, then a complete string",
     []() -> const void* { return Error("dom", -5); },
     "00 00 01 04  FF FF FF FB  00 00 00 07  00 00 00 03  64 6F 6D"},
};

class ScalarGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(ScalarGolden, EncodesToTheBytesAndDecodesBack) { ExpectGoldenRoundTrip(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scalars, ScalarGolden, testing::ValuesIn(kGoldenCases),
                         CaseName<GoldenCase>);

// Encodings that decode to something other than the value they came from.
struct OneWayCase {
  const char* what;
  // A function and not a value, so the objects are made when a test runs and not while the static
  // tables are initialised.
  const void* (*make)();
  const char* hex;
  // Makes the value that decoding hex should give, which may be null.
  const void* (*readsBack)();
};

// The error code row shows the narrowing: 0x1FFFFFFFB keeps its low half, FFFFFFFB, which reads
// back as a signed -5. The URL row's length, 0E, counts the 14 bytes of the resolved address and
// not the 3 of "b/c".
const OneWayCase kOneWayCases[] = {
    {"a relative URL travels as its absolute form, without its base",
     []() -> const void* {
       PVRef<const PVURL> base = PVAdopt(NewURL("http://h/a/"));
       return NewURL("b/c", base.get());
     },
     "00 00 01 01  00 00 00 0E  68 74 74 70 3A 2F 2F 68 2F 61 2F 62 2F 63",
     []() -> const void* { return NewURL("http://h/a/b/c"); }},
    {"an error code past 32 bits comes back as its low 32 bits, sign-extended",
     []() -> const void* { return Error("d", 0x1FFFFFFFBLL); },
     "00 00 01 04  FF FF FF FB  00 00 00 07  00 00 00 01  64",
     []() -> const void* { return Error("d", -5); }},
    {"an error's user info is not carried",
     []() -> const void* {
       // The error is given real user info, so the null found after decoding shows that the stream
       // dropped it.
       PVRef<const PVString> domain = PVAdopt(NewStr("d"));
       PVRef<const PVDictionary> info = PVAdopt(Dictionary({NewStr("k"), NewStr("v")}));
       return PVErrorCreate(domain.get(), 1, info.get());
     },
     "00 00 01 04  00 00 00 01  00 00 00 07  00 00 00 01  64",
     []() -> const void* { return Error("d", 1); }},
    {"an error with an empty domain reads back as null",
     []() -> const void* { return Error("", 3); },
     "00 00 01 04  00 00 00 03  00 00 00 07  00 00 00 00", []() -> const void* { return nullptr; }},
};

class OneWay : public testing::TestWithParam<OneWayCase> {};

TEST_P(OneWay, EncodesToTheBytesAndReadsBackChanged) {
  const OneWayCase& c = GetParam();
  PVRef<const void> value = Own(c.make());
  ASSERT_TRUE(value);
  const TBytes bytes = FlattenToBytes(value.get());
  // The table's hex is parsed and printed again, so its wider spacing does not count as a
  // difference.
  EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.hex)));
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  PVRef<const void> expected = Own(c.readsBack());
  EXPECT_TRUE(PVEqual(back.get(), expected.get())) << Describe(back.get());
  if (PVGetTypeID(back.get()) == PVErrorGetTypeID()) {
    // Checked on its own, so the result does not hang on whether equality of errors looks at user
    // info.
    EXPECT_EQ(PVErrorGetUserInfo(static_cast<const PVError*>(back.get())), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Scalars, OneWay, testing::ValuesIn(kOneWayCases), CaseName<OneWayCase>);

// Looks at the decoded URL's own base and string, since the split into base and relative part is
// what must be gone after the trip.
TEST(FlattenPVURL, ReadsBackAsTheAbsoluteURLWithNoBase) {
  PVRef<const PVURL> base = PVAdopt(NewURL("http://h/a/"));
  PVRef<const PVURL> relative = PVAdopt(NewURL("b/c", base.get()));
  const TBytes bytes = FlattenToBytes(relative.get());
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  // Must stop the test on a mismatch: the cast below from an untyped pointer checks nothing.
  ASSERT_EQ(PVGetTypeID(back.get()), PVURLGetTypeID());
  const auto* url = static_cast<const PVURL*>(back.get());
  EXPECT_EQ(PVURLGetBaseURL(url), nullptr);
  EXPECT_EQ(Describe(PVURLGetString(url)), "http://h/a/b/c");
}

// Calls the encoder directly with null. It writes the tag and a zero length with no payload, which
// the decoder turns back into null.
TEST(FlattenPVUUID, NullWritesALengthOfZero) {
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.FlattenPVUUID(nullptr);
  EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()), "00 00 01 02 00 00 00 00");
}

// A string of n copies of a code unit.
const PVString* Repeated(uint16_t unit, PVIndex n) {
  // Parentheses select the count-and-value constructor; braces would take the two arguments as
  // elements.
  const std::vector<uint16_t> units(static_cast<size_t>(n), unit);
  return PVStringCreateWithCharacters(units.data(), n);
}

struct StringLimitCase {
  const char* what;
  uint16_t unit;
  PVIndex units;
  PVIndex expectedLength;  // of the payload; 0 with the failure message
  // True when exactly one failure message must be logged; otherwise the log must stay empty.
  bool fails;
};

// The encoder's limit counts UTF-16 units, not bytes, so 1048576 units of 0xE9 pass and give 2 *
// 1048576 = 2097152 bytes. The lone surrogate passes the limit but stops the conversion, which
// leaves only a header with length 0.
const StringLimitCase kStringLimitCases[] = {
    {"1048576 ASCII units: the longest string encoded", 'a', 1048576, 1048576, false},
    {"1048577 units: one past the limit", 'a', 1048577, 0, true},
    {"1048576 units of two UTF-8 bytes each are encoded in full", 0xE9, 1048576, 2097152, false},
    {"a lone surrogate cannot be converted", 0xD800, 1, 0, true},
};

class StringLimits : public testing::TestWithParam<StringLimitCase> {};

TEST_P(StringLimits, EncodeOrFailWithTheMessage) {
  const StringLimitCase& c = GetParam();
  PVRef<const PVString> string = PVAdopt(Repeated(c.unit, c.units));
  ASSERT_TRUE(string);
  TPVLogCapture capture;
  const TBytes bytes = FlattenToBytes(string.get());
  // Guards the next check, which reads eight bytes from the start of the result.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(ToHex(bytes.data(), 8),
            "00 00 00 07 " + FieldHex(static_cast<uint32_t>(c.expectedLength)));
  // The total size shows that a failed conversion leaves nothing behind: room for three bytes is
  // taken for the lone surrogate and must be given back.
  EXPECT_EQ(static_cast<PVIndex>(bytes.size()), 8 + c.expectedLength);
  const std::vector<std::string> expected =
      c.fails
          ? std::vector<std::string>{"ERROR: Quenra::TPVFlattenContext::FlattenPVString failed."}
          : std::vector<std::string>{};
  EXPECT_EQ(capture.SystemMessages(), expected);
}

INSTANTIATE_TEST_SUITE_P(Strings, StringLimits, testing::ValuesIn(kStringLimitCases),
                         CaseName<StringLimitCase>);

// The encoder converts UTF-16 strings itself, in pieces of 128 code units: random strings of
// every kind of unit (pairs split by a piece's end, lone surrogates anywhere) must come out as
// the value library's own conversion makes them, or fail where it fails.
TEST(FlattenPVString, UTF16StringsAreWrittenAsTheLibraryConvertsThem) {
  // The values on both sides of each change in UTF-8 length (7F and 80, 7FF and 800), the top unit
  // FFFF, and the first and last of the high and low surrogates.
  const uint16_t kUnits[] = {'a',    0x7F,   0x80,   0xE9,   0x7FF,  0x800,
                             0x6A19, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF};
  // A fixed seed, so a failing round can be repeated by its number.
  std::mt19937 random(14);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 1 to 300, enough for a string to span three of the encoder's pieces.
    std::vector<uint16_t> units(random() % 300 + 1);
    // Rounds 0, 4, 8 and so on keep surrogates as drawn, mostly unpaired; the others have them
    // replaced by whole pairs.
    const bool wellFormed = round % 4 != 0;
    units[0] = 0x6A19;  // never ASCII, which takes the other path
    for (size_t i = 1; i < units.size(); ++i) {
      units[i] = kUnits[random() % std::size(kUnits)];
      if (wellFormed && units[i] >= 0xD800 && units[i] <= 0xDFFF) {
        if (i + 1 == units.size()) {
          // The last place has no room for a pair, so it gets an ordinary unit.
          units[i] = 0x6A19;
        } else {
          units[i] = static_cast<uint16_t>(0xD800 + random() % 0x400);
          // Steps over the low half as well, so that the loop does not draw over it and break the
          // pair.
          units[++i] = static_cast<uint16_t>(0xDC00 + random() % 0x400);
        }
      }
    }
    const auto count = static_cast<PVIndex>(units.size());
    PVRef<const PVString> string = PVAdopt(PVStringCreateWithCharacters(units.data(), count));
    ASSERT_TRUE(string);
    // Three bytes a unit always suffice: a pair takes four bytes out of the six its two units are
    // allowed.
    std::vector<uint8_t> utf8(3 * units.size());
    PVIndex used = 0;
    // The library returns how many units it converted; fewer than count means it stopped at one
    // that UTF-8 cannot hold.
    const bool converts =
        PVStringGetBytes(string.get(), PVRangeMake(0, count), kPVStringEncodingUTF8, 0, true,
                         utf8.data(), static_cast<PVIndex>(utf8.size()), &used) == count;
    // Checks the generator: a round meant to be well formed must convert. The reverse is not
    // required, as an unrepaired round can happen to hold no lone surrogate.
    ASSERT_TRUE(converts || !wellFormed);
    TBytes expected =
        FromHex("00 00 00 07 " + FieldHex(static_cast<uint32_t>(converts ? used : 0)));
    if (converts) expected.insert(expected.end(), utf8.begin(), utf8.begin() + used);
    // Made anew in each round, so the message count below belongs to this string alone.
    TPVLogCapture capture;
    EXPECT_EQ(ToHex(FlattenToBytes(string.get())), ToHex(expected)) << "round " << round;
    EXPECT_EQ(capture.SystemMessages().size(), converts ? 0u : 1u) << "round " << round;
  }
}

// The writer's limit counts units and the reader's counts bytes, so this string is written in full
// as 2097152 bytes and then refused on reading.
TEST(FlattenPVString, APayloadPastTheReadersLimitDecodesToTheEmptyString) {
  PVRef<const PVString> string = PVAdopt(Repeated(0xE9, 1048576));
  // Encoded before the capture starts, so only the decoder's messages are compared.
  const TBytes bytes = FlattenToBytes(string.get());
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  // Compares pointers: the decoder must return the shared empty string itself, not just some empty
  // string.
  EXPECT_EQ(back.get(), PVStringGetEmpty());
  EXPECT_EQ(capture.SystemMessages(),
            std::vector<std::string>{"ERROR: Quenra got corrupted data. (pvstr)"});
}

}  // namespace
