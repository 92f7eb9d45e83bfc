/*
 * Pins the encoding of scalar values byte for byte and checks what the decoder makes of those
 * bytes. Tables hold functions that create the values, next to the expected hex; one table covers
 * values that survive the round trip and another those that come back changed. Further tests cover
 * URL bases, null UUIDs and the length limits of strings, where writer and reader count
 * differently. The rest exercises the context itself: raw appends, unknown types, stream ownership
 * and a null stream. Log captures confirm both the expected messages and the absence of others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/object_testing.h"
#include "platform/value/value.h"
#include "stream/flatten_context.h"
#include "stream/stream_test_support.h"

namespace {

using namespace stream_test;

// The bytes run from A0 to AF, all different, so a swapped or shifted byte shows up in the
// expected hex.
const PVUUID* SampleUUID() {
  PVUUIDBytes bytes;
  for (uint8_t i = 0; i < 16; ++i) bytes.byte[i] = static_cast<uint8_t>(0xA0 + i);
  return PVUUIDCreateFromBytes(bytes);
}

const PVError* Error(const char* domain, PVIndex code) {
  // The name is needed only while the error is created; its reference is dropped on return, and
  // the error goes to the caller to release.
  PVRef<const PVString> name = PVAdopt(NewStr(domain));
  return PVErrorCreate(name.get(), code, nullptr);
}

// Each value encodes to exactly these bytes and decodes from them to an equal value.
struct GoldenCase {
  const char* what;
  // A function instead of a ready value means that no object is created while the static table is
  // initialized. The test wraps the result in Own, for new values and shared constants alike.
  const void* (*make)();
  // Double spaces only set the fields apart for the reader; the tests pass this text through
  // FromHex and ToHex before comparing.
  const char* hex;
};

// Every row starts with a four-byte tag. Strings, data, URLs, UUIDs and booleans follow it with a
// byte length and the payload, while numbers put a type code before the size. Long 12 is thus tag
// 16, code 0A, size 8 and eight payload bytes, 20 in all. An error has no length field: its code
// is followed by a string with its own tag.
const GoldenCase kGoldenCases[] = {
    {"empty string", []() -> const void* { return NewStr(""); }, "00 00 00 07  00 00 00 00"},
    {"abc", []() -> const void* { return NewStr("abc"); }, "00 00 00 07  00 00 00 03  61 62 63"},
    {"e with acute: two UTF-8 bytes", []() -> const void* { return NewStr("\xC3\xA9"); },
     "00 00 00 07  00 00 00 02  C3 A9"},
    {"U+1F600: a surrogate pair in, four UTF-8 bytes out", []() -> const void* { return NewStr("\xF0\x9F\x98\x80"); },
     "00 00 00 07  00 00 00 04  F0 9F 98 80"},
    {"int16 0x1234: code 2, size 2, big-endian", []() -> const void* { return Num(kPVNumberSInt16Type, 0x1234); },
     "00 00 00 16  00 00 00 02  00 00 00 02  12 34"},
    {"int8 0x7F: one byte, unchanged", []() -> const void* { return Num(kPVNumberSInt8Type, 0x7F); },
     "00 00 00 16  00 00 00 01  00 00 00 01  7F"},
    {"int32 -2: two's complement", []() -> const void* { return Num(kPVNumberSInt32Type, -2); },
     "00 00 00 16  00 00 00 03  00 00 00 04  FF FF FF FE"},
    {"long 12: code 10, size 8", []() -> const void* { return Num(kPVNumberLongType, 12); },
     "00 00 00 16  00 00 00 0A  00 00 00 08  00 00 00 00 00 00 00 0C"},
    {"float64 1.5: IEEE 754, big-endian", []() -> const void* { return Double(1.5); },
     "00 00 00 16  00 00 00 06  00 00 00 08  3F F8 00 00 00 00 00 00"},
    {"float32 1.0", []() -> const void* {
       // PVNumberCreate takes the value by address, so the float needs a variable. Its bits are
       // 3F800000: sign 0, biased exponent 127 and a zero fraction.
       const float one = 1.0f;
       return PVNumberCreate(kPVNumberFloat32Type, &one);
     },
     "00 00 00 16  00 00 00 05  00 00 00 04  3F 80 00 00"},
    {"true", []() -> const void* { return PVBooleanGetTrue(); }, "00 00 01 03  00 00 00 01  01"},
    {"false", []() -> const void* { return PVBooleanGetFalse(); }, "00 00 01 03  00 00 00 01  00"},
    {"empty data", []() -> const void* { return Data({}); }, "00 00 00 12  00 00 00 00"},
    {"three bytes of data", []() -> const void* { return Data({0x00, 0xFF, 0x10}); },
     "00 00 00 12  00 00 00 03  00 FF 10"},
    {"file URL", []() -> const void* { return NewURL("file:///a"); },
     "00 00 01 01  00 00 00 09  66 69 6C 65 3A 2F 2F 2F 61"},
    {"UUID: 16 bytes in text order", []() -> const void* { return SampleUUID(); },
     "00 00 01 02  00 00 00 10  A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
    {"error -5 in domain dom: code, then a complete string", []() -> const void* { return Error("dom", -5); },
     "00 00 01 04  FF FF FF FB  00 00 00 07  00 00 00 03  64 6F 6D"},
};

class ScalarGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(ScalarGolden, EncodesToTheBytesAndDecodesBack) {
  const GoldenCase& c = GetParam();
  PVRef<const void> value = Own(c.make());
  ASSERT_TRUE(value);
  TPVLogCapture capture;
  EXPECT_EQ(FlattenToHex(value.get()), ToHex(FromHex(c.hex)));

  // Decoding starts from the table's bytes, not from the encoder's output, so matching mistakes in
  // encoder and decoder cannot cancel out. The vector must outlive the context, which reads it in
  // place.
  const TBytes bytes = FromHex(c.hex);
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  EXPECT_TRUE(PVEqual(back.get(), value.get())) << Describe(back.get()) << " vs " << Describe(value.get());
  // The number type is checked on its own, so the test does not depend on PVEqual telling apart
  // equal numbers of different types.
  if (PVGetTypeID(value.get()) == PVNumberGetTypeID()) {
    EXPECT_EQ(PVNumberGetType(static_cast<const PVNumber*>(back.get())),
              PVNumberGetType(static_cast<const PVNumber*>(value.get())));
  }
  // The decoder must stop exactly at the end; a value that left bytes behind would misplace
  // whatever followed it in a stream.
  EXPECT_EQ(Consumed(context, bytes), static_cast<PVIndex>(bytes.size()));
  EXPECT_TRUE(capture.PlatformMessages().empty());
  EXPECT_TRUE(capture.SystemMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Scalars, ScalarGolden, testing::ValuesIn(kGoldenCases), CaseName<GoldenCase>);

// Encodings that decode to something other than the value they came from.
struct OneWayCase {
  const char* what;
  const void* (*make)();
  const char* hex;
  const void* (*readsBack)();
};

// In each row hex is what make encodes to, and readsBack creates what those bytes decode to. For
// the wide error code, 0x1FFFFFFFB keeps only FFFFFFFB, which is -5 as a signed 32-bit number.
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
     "00 00 01 04  FF FF FF FB  00 00 00 07  00 00 00 01  64", []() -> const void* { return Error("d", -5); }},
    {"an error's user info is not carried",
     []() -> const void* {
       // The dictionary has no field in the encoding: tag, code and the 9-byte domain string make
       // up all 17 bytes.
       PVRef<const PVString> domain = PVAdopt(NewStr("d"));
       PVRef<const PVDictionary> info = PVAdopt(Dictionary({NewStr("k"), NewStr("v")}));
       return PVErrorCreate(domain.get(), 1, info.get());
     },
     "00 00 01 04  00 00 00 01  00 00 00 07  00 00 00 01  64", []() -> const void* { return Error("d", 1); }},
    {"an error with an empty domain reads back as null", []() -> const void* { return Error("", 3); },
     "00 00 01 04  00 00 00 03  00 00 00 07  00 00 00 00", []() -> const void* { return nullptr; }},
};

class OneWay : public testing::TestWithParam<OneWayCase> {};

TEST_P(OneWay, EncodesToTheBytesAndReadsBackChanged) {
  const OneWayCase& c = GetParam();
  PVRef<const void> value = Own(c.make());
  ASSERT_TRUE(value);
  const TBytes bytes = FlattenToBytes(value.get());
  EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.hex)));
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  // In the empty-domain row both this and the decoded value are null, and the comparison below has
  // to count two nulls as equal.
  PVRef<const void> expected = Own(c.readsBack());
  EXPECT_TRUE(PVEqual(back.get(), expected.get())) << Describe(back.get());
  if (PVGetTypeID(back.get()) == PVErrorGetTypeID()) {
    // User info gets its own check, so the test does not rely on PVEqual to notice a difference
    // there.
    EXPECT_EQ(PVErrorGetUserInfo(static_cast<const PVError*>(back.get())), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Scalars, OneWay, testing::ValuesIn(kOneWayCases), CaseName<OneWayCase>);

TEST(FlattenPVURL, ReadsBackAsTheAbsoluteURLWithNoBase) {
  PVRef<const PVURL> base = PVAdopt(NewURL("http://h/a/"));
  PVRef<const PVURL> relative = PVAdopt(NewURL("b/c", base.get()));
  const TBytes bytes = FlattenToBytes(relative.get());
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  ASSERT_EQ(PVGetTypeID(back.get()), PVURLGetTypeID());
  const auto* url = static_cast<const PVURL*>(back.get());
  // With no base, the string checked next must be the whole address and not just the relative part
  // "b/c".
  EXPECT_EQ(PVURLGetBaseURL(url), nullptr);
  EXPECT_EQ(Describe(PVURLGetString(url)), "http://h/a/b/c");
}

TEST(FlattenPVUUID, NullWritesALengthOfZero) {
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  // The encoder is called directly because Flatten returns early on null and would write nothing.
  context.FlattenPVUUID(nullptr);
  EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()), "00 00 01 02 00 00 00 00");
}

// A string of n copies of a code unit.
const PVString* Repeated(uint16_t unit, PVIndex n) {
  // Building from UTF-16 units allows a lone surrogate such as 0xD800, which valid UTF-8 text
  // cannot express.
  const std::vector<uint16_t> units(static_cast<size_t>(n), unit);
  return PVStringCreateWithCharacters(units.data(), n);
}

struct StringLimitCase {
  const char* what;
  uint16_t unit;
  // Counted in UTF-16 units before conversion, whereas expectedLength counts UTF-8 bytes after it.
  PVIndex units;
  PVIndex expectedLength;  // of the payload; 0 with the failure message
  bool fails;
};

// The limit applies to units, not to encoded bytes: 1048576 units of 0xE9 pass although they fill
// 2097152 bytes, while 1048577 ASCII units fail. A failed string still writes its tag and a length
// of 0, so the stream keeps a complete, empty string in that place.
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
  // The comparison below reads eight header bytes, so a shorter result has to end the test here.
  ASSERT_GE(bytes.size(), 8u);
  // Only the header is compared as text; a payload of up to two million bytes is checked by its
  // size alone.
  EXPECT_EQ(ToHex(bytes.data(), 8), "00 00 00 07 " + FieldHex(static_cast<uint32_t>(c.expectedLength)));
  EXPECT_EQ(static_cast<PVIndex>(bytes.size()), 8 + c.expectedLength);
  const std::vector<std::string> expected =
      c.fails ? std::vector<std::string>{"ERROR: Quenra::TPVFlattenContext::FlattenPVString failed."}
              : std::vector<std::string>{};
  EXPECT_EQ(capture.SystemMessages(), expected);
}

INSTANTIATE_TEST_SUITE_P(Strings, StringLimits, testing::ValuesIn(kStringLimitCases), CaseName<StringLimitCase>);

TEST(FlattenPVString, APayloadPastTheReadersLimitDecodesToTheEmptyString) {
  // The writer accepts this string because it has 1048576 units, but its 2097152-byte payload is
  // more than the reader takes.
  PVRef<const PVString> string = PVAdopt(Repeated(0xE9, 1048576));
  const TBytes bytes = FlattenToBytes(string.get());
  // The capture starts after the encoding, so the messages checked below come from the reader.
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  // Pointer identity is intended: the fallback is the shared empty string, not null and not a new
  // empty one.
  EXPECT_EQ(back.get(), PVStringGetEmpty());
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{"ERROR: Quenra got corrupted data. (pvstr)"});
}

struct StreamOutCase {
  unsigned long elementSize;
  long count;
  const char* in;   // host order
  const char* out;  // what is appended
};

// For elements of 4 bytes, 01 02 03 04 05 06 07 08 becomes 04 03 02 01 08 07 06 05: bytes turn
// round inside an element, but the elements keep their order. The expected bytes assume a
// little-endian host.
const StreamOutCase kStreamOutCases[] = {
    {1, 3, "01 02 03", "01 02 03"},
    {2, 2, "01 02 03 04", "02 01 04 03"},
    {3, 2, "01 02 03 04 05 06", "01 02 03 04 05 06"},
    {4, 2, "01 02 03 04 05 06 07 08", "04 03 02 01 08 07 06 05"},
    {8, 1, "01 02 03 04 05 06 07 08", "08 07 06 05 04 03 02 01"},
    {16, 1, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
    {4, 0, "01 02 03 04", ""},
};

class StreamOut : public testing::TestWithParam<StreamOutCase> {};

TEST_P(StreamOut, AppendsAndMakesNumbersBigEndian) {
  const StreamOutCase& c = GetParam();
  const TBytes in = FromHex(c.in);
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  const uint8_t before = 0xEE;  // what the stream held already stays in front
  // With this byte in front, the elements start at offset 1, so a swap that began at the start of
  // the stream would move EE and fail the test.
  context.StreamOut(&before, 1, 1);
  context.StreamOut(in.data(), c.elementSize, c.count);
  const std::string expected = std::string("EE") + (*c.out ? " " : "") + ToHex(FromHex(c.out));
  EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()), expected);
}

INSTANTIATE_TEST_SUITE_P(ElementSizes, StreamOut, testing::ValuesIn(kStreamOutCases));

TEST(Flatten, NullLeavesTheStreamAsItWas) {
  PVRef<const PVString> abc = PVAdopt(NewStr("abc"));
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(abc.get());
  context.Flatten(nullptr);
  // These are the 11 bytes of "abc" alone; the null adds neither a tag nor a placeholder.
  EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()), "00 00 00 07 00 00 00 03 61 62 63");
  EXPECT_TRUE(context.IsEnabled());
}

TEST(Flatten, AValueOfAnUnknownTypeEmptiesTheStreamForGood) {
  PVRef<const PVString> abc = PVAdopt(NewStr("abc"));
  PVRef<const PVNumber> twelve = PVAdopt(Num(kPVNumberLongType, 12));
  PVRef<const void> opaque = Own(PVCreateOpaqueValueForTesting(kPVFirstPrivateTypeID));
  TPVLogCapture capture;
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(abc.get());
  context.Flatten(twelve.get());
  // This confirms that 11 + 20 bytes were really written, so the zero length below comes from
  // emptying the stream and not from having written nothing.
  ASSERT_EQ(context.GetLength(), 31);
  context.Flatten(opaque.get());
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_FALSE(context.IsEnabled());
  context.Flatten(abc.get());
  EXPECT_EQ(context.GetLength(), 0);
  // Exactly one message is expected, although another value was offered after the failure.
  EXPECT_EQ(capture.PlatformMessages(),
            std::vector<std::string>{"*** don't know how to flatten type 64 (object <opaque 64>)"});
  EXPECT_EQ(capture.PlatformEntries()[0].level, kPVLogLevelError);
  EXPECT_TRUE(capture.SystemMessages().empty());
}

TEST(TPVFlattenContext, TakesOverOrRetainsTheStream) {
  for (const bool takeOver : {true, false}) {
    SCOPED_TRACE(takeOver ? "take over" : "retain");
    PVData* stream = PVDataCreateMutable(0);
    PVRetain(stream);  // the test's own reference, so the count stays observable
    {
      TPVFlattenContext context(stream, takeOver);
      EXPECT_EQ(context.GetStream(), stream);
      // Creation and the test's retain make two references; a context that does not take over adds
      // a third.
      EXPECT_EQ(PVGetRetainCount(stream), takeOver ? 2 : 3);
    }
    EXPECT_EQ(PVGetRetainCount(stream), takeOver ? 1 : 2);
    // The context has used up the creation reference only if it took it over; otherwise the test
    // releases that one as well as its own.
    if (!takeOver) PVRelease(stream);
    PVRelease(stream);
  }
}

TEST(TPVFlattenContext, WithoutAStreamWritesNothingAndDoesNotFail) {
  PVRef<const PVString> abc = PVAdopt(NewStr("abc"));
  TPVFlattenContext context(nullptr, false);
  // The encoder runs as usual here, and the appends to the null stream have no effect.
  context.Flatten(abc.get());
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_EQ(context.GetBytePtr(), nullptr);
}

}  // namespace
