/*
 * Checks the number, boolean, UUID and error values through their public functions. For numbers,
 * Make turns a double into the bytes of a code's C type and creates the value, and Read widens
 * what PVNumberGetValue wrote back to a double, so one table of doubles can drive every code. Most
 * tests walk such a table and print the failing row. Created objects go straight into a PVRef
 * through PVAdopt, which keeps the retain counts under test exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/value/object_testing.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_scalars.h"
#include "platform/value/pv_string.h"
#include "platform/value/value_test_support.h"

namespace {

using pv_test::Describe;

// NaN is never equal to itself in C++, so rows using it can only test PVEqual or a conversion
// result, not a value read back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A list of its own rather than a call to PVNumberTypeIsFloat, so that the last test can hold the
// library's answer against it. Size alone cannot decide: int32 and float32 both take 4 bytes.
bool IsFloatCode(PVNumberType code) {
  return code == kPVNumberFloat32Type || code == kPVNumberFloat64Type ||
         code == kPVNumberFloatType || code == kPVNumberDoubleType;
}

// A number of code holding value, converted to the code's C type the way C would.
PVRef<const PVNumber> Make(PVNumberType code, double value) {
  // Eight bytes hold the largest of the C types.
  uint8_t buffer[8] = {};
  const PVIndex size = PVNumberGetByteSizeOfType(code);
  // A 4-byte float needs a real conversion first; copying the low bytes of the double would give
  // an unrelated value.
  if (IsFloatCode(code) && size == 4) {
    const float f = static_cast<float>(value);
    std::memcpy(buffer, &f, 4);
  } else if (IsFloatCode(code)) {
    std::memcpy(buffer, &value, 8);
  } else {
    // The literal rounds to 2^63 as a double, one more than int64_t can hold, and casting that
    // would be undefined. Such values become INT64_MAX instead, which is how a table asks for the
    // largest integer. NaN must not be given with an integer code, since it passes the comparison
    // and reaches the cast.
    const int64_t i = value >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(value);
    std::memcpy(buffer, &i, static_cast<size_t>(size));  // little-endian: the low bytes
  }
  return PVAdopt(PVNumberCreate(code, buffer));
}

// The value PVNumberGetValue wrote for code, widened.
double Read(PVNumberType code, const uint8_t* buffer) {
  // The key is the byte size, plus 100 for a float code: 4 is int32, 104 is float and 108 falls to
  // the default, double. The signed types extend the sign, so a single byte 0x80 reads as -128.
  switch (PVNumberGetByteSizeOfType(code) + (IsFloatCode(code) ? 100 : 0)) {
    case 1: { int8_t v; std::memcpy(&v, buffer, 1); return v; }
    case 2: { int16_t v; std::memcpy(&v, buffer, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, buffer, 4); return v; }
    case 8: { int64_t v; std::memcpy(&v, buffer, 8); return static_cast<double>(v); }
    case 104: { float v; std::memcpy(&v, buffer, 4); return v; }
    default: { double v; std::memcpy(&v, buffer, 8); return v; }
  }
}

// A number keeps the code it was made with: one made as int reports int, not int32, though both
// are 4 bytes. Each value in the table is exact in its own type, so reading it back under the same
// code must report no loss and compare equal without a tolerance.
TEST(Number, CodesSizesAndOwnValues) {
  struct {
    PVNumberType code;
    PVIndex size;
    double value;
  } const cases[] = {
      {kPVNumberSInt8Type, 1, -128},         {kPVNumberSInt16Type, 2, 0x1234},
      {kPVNumberSInt32Type, 4, -70000},      {kPVNumberSInt64Type, 8, -5e15},
      {kPVNumberFloat32Type, 4, 0.5},        {kPVNumberFloat64Type, 8, 0.1},
      {kPVNumberCharType, 1, 65},            {kPVNumberShortType, 2, -2},
      {kPVNumberIntType, 4, 2147483647},     {kPVNumberLongType, 8, 1099511627776.0},
      {kPVNumberLongLongType, 8, -1},        {kPVNumberFloatType, 4, -1.25},
      {kPVNumberDoubleType, 8, 1e300},       {kPVNumberIndexType, 8, 9007199254740992.0},
  };
  for (const auto& c : cases) {
    PVRef<const PVNumber> n = Make(c.code, c.value);
    ASSERT_NE(n.get(), nullptr) << c.code;
    EXPECT_EQ(PVNumberGetType(n.get()), c.code);
    EXPECT_EQ(PVNumberGetByteSize(n.get()), c.size) << c.code;
    EXPECT_EQ(PVNumberGetByteSizeOfType(c.code), c.size);
    EXPECT_EQ(PVNumberIsFloatType(n.get()), IsFloatCode(c.code));
    uint8_t out[8] = {};
    EXPECT_TRUE(PVNumberGetValue(n.get(), c.code, out)) << c.code;
    EXPECT_EQ(Read(c.code, out), c.value) << c.code;
    // Reading a value out must not leave an extra reference behind.
    EXPECT_EQ(PVGetRetainCount(n.get()), 1);
  }
  // Passes a real C long instead of bytes built by Make, and pins the code's numeric value, 10,
  // which the names table at the end also relies on.
  const long sixtyFour = 1L << 40;
  PVRef<const PVNumber> asLong = PVAdopt(PVNumberCreate(kPVNumberLongType, &sixtyFour));
  EXPECT_EQ(PVNumberGetType(asLong.get()), 10);
  EXPECT_EQ(PVNumberGetByteSize(asLong.get()), 8);
}

// Valid codes run from 1 to 14, so 0 and 15 are the nearest misses on either side.
TEST(Number, UnknownCodesMakeNothing) {
  const int64_t value = 1;
  for (PVNumberType code : {0, -1, 15, 1000}) {
    EXPECT_EQ(PVNumberCreate(code, &value), nullptr) << code;
    EXPECT_EQ(PVNumberGetByteSizeOfType(code), 0) << code;
  }
  PVRef<const PVNumber> n = Make(kPVNumberIntType, 3);
  // The preset 99 shows that a failed read leaves the caller's buffer alone.
  int64_t out = 99;
  EXPECT_FALSE(PVNumberGetValue(n.get(), 15, &out));
  EXPECT_EQ(out, 99);
  EXPECT_EQ(PVNumberCreate(kPVNumberIntType, nullptr), nullptr);
  EXPECT_EQ(PVNumberGetType(nullptr), 0);
  EXPECT_EQ(PVNumberGetByteSize(nullptr), 0);
}

// The result tells whether the value survived exactly, but a converted value is written either
// way. Narrowing integers keeps the low bytes: 300 is 0x12C, whose low byte 0x2C is 44, and 32768
// is 0x8000, which reads as -32768 in 16 bits. A double going to an integer drops its fraction,
// saturates when too large and turns NaN into 0.
TEST(Number, ConversionsReportLoss) {
  struct {
    PVNumberType from;
    double value;
    PVNumberType to;
    // Relates to the stored value, not the one in the table: float32 0.1 widens to double exactly,
    // because the rounding already happened in Make.
    bool exact;
    // Compared after Read has widened it, so INT64_MAX appears here as 2^63, the nearest double.
    double written;
  } const cases[] = {
      {kPVNumberSInt32Type, 300, kPVNumberSInt8Type, false, 44},  // truncated to the low byte
      {kPVNumberSInt32Type, -1, kPVNumberSInt64Type, true, -1},
      {kPVNumberSInt64Type, 32767, kPVNumberShortType, true, 32767},
      {kPVNumberSInt64Type, 32768, kPVNumberShortType, false, -32768},
      {kPVNumberFloat64Type, 1.5, kPVNumberSInt32Type, false, 1},
      {kPVNumberFloat64Type, -3.0, kPVNumberSInt16Type, true, -3},
      {kPVNumberFloat64Type, 1e10, kPVNumberSInt64Type, true, 1e10},
      {kPVNumberFloat64Type, 1e300, kPVNumberSInt64Type, false, 9223372036854775807.0},
      {kPVNumberFloat64Type, -9223372036854775808.0, kPVNumberSInt64Type, true,
       -9223372036854775808.0},
      {kPVNumberFloat64Type, kNaN, kPVNumberSInt64Type, false, 0},
      {kPVNumberSInt64Type, 9007199254740992.0, kPVNumberDoubleType, true, 9007199254740992.0},
      {kPVNumberSInt64Type, 16777217, kPVNumberFloat64Type, true, 16777217},
      {kPVNumberSInt64Type, 16777217, kPVNumberFloat32Type, false, 16777216},
      {kPVNumberFloat64Type, 0.1, kPVNumberFloatType, false, static_cast<double>(0.1f)},
      {kPVNumberFloat64Type, 0.5, kPVNumberFloatType, true, 0.5},
      {kPVNumberFloat64Type, 1e300, kPVNumberFloat32Type, false, kInf},
      {kPVNumberFloat32Type, 0.1, kPVNumberDoubleType, true, static_cast<double>(0.1f)},
  };
  for (const auto& c : cases) {
    PVRef<const PVNumber> n = Make(c.from, c.value);
    uint8_t out[8] = {};
    EXPECT_EQ(PVNumberGetValue(n.get(), c.to, out), c.exact) << c.value << " to code " << c.to;
    EXPECT_EQ(Read(c.to, out), c.written) << c.value << " to code " << c.to;
  }
  // 2^53 + 1 has no double: the loss shows although the double is written.
  const int64_t odd = (int64_t{1} << 53) + 1;
  // Created directly because Make takes a double, which could not carry 2^53 + 1 in the first
  // place.
  PVRef<const PVNumber> big = PVAdopt(PVNumberCreate(kPVNumberSInt64Type, &odd));
  double d = 0;
  EXPECT_FALSE(PVNumberGetValue(big.get(), kPVNumberFloat64Type, &d));
  EXPECT_EQ(d, 9007199254740992.0);
}

// Numbers compare by mathematical value, whatever their codes. Float32 0.1 differs from float64
// 0.1 because each rounds differently, while 0.5 is exact in both. NaN equals NaN here, unlike in
// C++. In the INT64_MAX row Make stores 2^63 - 1 on one side and 2^63 on the other; comparing both
// as doubles would wrongly call them equal.
TEST(Number, EqualityByValueAcrossCodes) {
  struct {
    PVNumberType a;
    double x;
    PVNumberType b;
    double y;
    bool equal;
  } const cases[] = {
      {kPVNumberSInt8Type, 1, kPVNumberDoubleType, 1.0, true},
      {kPVNumberCharType, 7, kPVNumberLongType, 7, true},
      {kPVNumberSInt32Type, 1, kPVNumberFloat64Type, 1.5, false},
      {kPVNumberSInt16Type, 0, kPVNumberFloat64Type, -0.0, true},
      {kPVNumberFloat32Type, 0.5, kPVNumberFloat64Type, 0.5, true},
      {kPVNumberFloat32Type, 0.1, kPVNumberFloat64Type, 0.1, false},
      {kPVNumberFloat64Type, kNaN, kPVNumberFloat32Type, kNaN, true},
      {kPVNumberFloat64Type, kNaN, kPVNumberSInt64Type, 0, false},
      {kPVNumberSInt64Type, 9223372036854775807.0, kPVNumberFloat64Type, 9223372036854775808.0,
       false},
      {kPVNumberSInt64Type, 2, kPVNumberSInt64Type, 3, false},
  };
  for (const auto& c : cases) {
    PVRef<const PVNumber> p = Make(c.a, c.x);
    PVRef<const PVNumber> q = Make(c.b, c.y);
    EXPECT_EQ(PVEqual(p.get(), q.get()), c.equal) << c.x << " vs " << c.y;
    // Run both ways round, since the mixed integer and float cases must be symmetric.
    EXPECT_EQ(PVEqual(q.get(), p.get()), c.equal) << c.x << " vs " << c.y;
    if (c.equal) {
      // Equal values must hash alike across codes, or a hashed container would miss them; 0 and
      // -0.0 are such a pair. Unequal values may collide, so nothing is asked of them.
      EXPECT_EQ(PVHash(p.get()), PVHash(q.get())) << c.x;
    }
  }
}

// A float prints in the shortest form for its own width: float 0.1 gives "0.1", not the longer
// digits of its widened double. A whole double has no decimal point.
TEST(Number, Description) {
  EXPECT_EQ(Describe(Make(kPVNumberSInt32Type, -42).get()), "-42");
  EXPECT_EQ(Describe(Make(kPVNumberDoubleType, 0.1).get()), "0.1");
  EXPECT_EQ(Describe(Make(kPVNumberFloatType, 0.1).get()), "0.1");
  EXPECT_EQ(Describe(Make(kPVNumberDoubleType, 2).get()), "2");
}

TEST(Boolean, ConstantsSurviveManyReleases) {
  const PVBoolean* t = PVBooleanGetTrue();
  const PVBoolean* f = PVBooleanGetFalse();
  // These releases match no retain. The constants must ignore them, which the count fixed at
  // INT64_MAX confirms.
  for (int i = 0; i < 100000; ++i) {
    PVRelease(t);
    PVRelease(f);
  }
  EXPECT_EQ(PVRetain(t), t);
  EXPECT_EQ(PVGetRetainCount(t), INT64_MAX);
  EXPECT_TRUE(PVBooleanGetValue(t));
  EXPECT_FALSE(PVBooleanGetValue(f));
  EXPECT_FALSE(PVBooleanGetValue(nullptr));
  EXPECT_FALSE(PVEqual(t, f));
  EXPECT_NE(PVHash(t), PVHash(f));
  EXPECT_EQ(PVGetTypeID(f), PVBooleanGetTypeID());
  EXPECT_EQ(Describe(t), "true");
  EXPECT_EQ(Describe(f), "false");
}

// The result owns the string. Used inside a call, the temporary lives until the end of the full
// expression, so the pointer from get() stays valid for that call.
PVRef<const PVString> Text(const char* utf8) { return PVAdopt(PVStringCreateWithCString(utf8)); }

// Only the 8-4-4-4-12 form is accepted, with hex digits of either case, and it is written back in
// lower case. The row with braces still has 36 characters, so it fails on its characters and not
// on its length.
TEST(UUID, TextRoundTrip) {
  struct {
    const char* text;
    const char* canonical;  // null: not a UUID
  } const cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233-4455-6677-8899-aabbccddeef", nullptr},     // one digit short
      {"00112233-4455-6677-8899-aabbccddeeff0", nullptr},   // one digit long
      {"001122334-455-6677-8899-aabbccddeeff", nullptr},    // dash moved
      {"00112233-4455-6677-8899+aabbccddeeff", nullptr},    // not a dash
      {"0011223g-4455-6677-8899-aabbccddeeff", nullptr},    // not hex
      {"{0112233-4455-6677-8899-aabbccddeef}", nullptr},
      {"00112233-4455-6677-8899-aabbccddee\xEF\xBC\x90", nullptr},  // a full-width digit
      {"", nullptr},
  };
  for (const auto& c : cases) {
    PVRef<const PVUUID> u = PVAdopt(PVUUIDCreateFromString(Text(c.text).get()));
    if (!c.canonical) {
      EXPECT_EQ(u.get(), nullptr) << c.text;
      // A rejected text has no object to examine further.
      continue;
    }
    ASSERT_NE(u.get(), nullptr) << c.text;
    PVRef<const PVString> back = PVAdopt(PVUUIDCreateString(u.get()));
    EXPECT_STREQ(PVStringGetCStringPtr(back.get()), c.canonical);
    EXPECT_EQ(Describe(u.get()), c.canonical);
  }
  PVRef<const PVUUID> u =
      PVAdopt(PVUUIDCreateFromString(Text("00112233-4455-6677-8899-aabbccddeeff").get()));
  const PVUUIDBytes bytes = PVUUIDGetBytes(u.get());
  // The text was chosen so that byte i is i * 0x11: byte 1 is 0x11 and byte 15 is 0xFF. A swapped
  // byte order in any group would show.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes.byte[i], i * 0x11) << i;
  PVRef<const PVUUID> same = PVAdopt(PVUUIDCreateFromBytes(bytes));
  EXPECT_TRUE(PVEqual(u.get(), same.get()));
  EXPECT_EQ(PVHash(u.get()), PVHash(same.get()));
  EXPECT_EQ(PVUUIDCreateFromString(nullptr), nullptr);
  const PVUUIDBytes none = PVUUIDGetBytes(nullptr);
  for (uint8_t b : none.byte) EXPECT_EQ(b, 0);
}

// Version 4 stands in the high half of byte 6, and the variant, binary 10, in the top two bits of
// byte 8, which therefore lies between 0x80 and 0xBF. The other bits are random, so two values
// practically never match.
TEST(UUID, RandomIsVersion4AndVaries) {
  PVRef<const PVUUID> a = PVAdopt(PVUUIDCreateRandom());
  PVRef<const PVUUID> b = PVAdopt(PVUUIDCreateRandom());
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  EXPECT_FALSE(PVEqual(a.get(), b.get()));
  const PVUUIDBytes bytes = PVUUIDGetBytes(a.get());
  EXPECT_EQ(bytes.byte[6] >> 4, 4);
  EXPECT_EQ(bytes.byte[8] >> 6, 2);
}

// An error holds a reference to its domain and to its user info, and gives both up when it is
// destroyed. The inner block ends the errors' lives so that the counts can be checked afterwards.
TEST(Error, HoldsItsDomainAndUserInfo) {
  PVRef<const PVString> domain = Text("GlyphmillWorker");
  // An opaque object is passed as the dictionary: the test is about the reference the error keeps,
  // not about any contents.
  const void* info = PVCreateOpaqueValueForTesting(kPVFirstPrivateTypeID);
  const auto* userInfo = static_cast<const PVDictionary*>(info);
  {
    PVRef<const PVError> e = PVAdopt(PVErrorCreate(domain.get(), -7, userInfo));
    ASSERT_NE(e.get(), nullptr);
    // One reference is the test's own and one is the error's.
    EXPECT_EQ(PVGetRetainCount(domain.get()), 2);
    EXPECT_EQ(PVGetRetainCount(info), 2);
    EXPECT_EQ(PVErrorGetDomain(e.get()), domain.get());
    EXPECT_EQ(PVErrorGetCode(e.get()), -7);
    EXPECT_EQ(PVErrorGetUserInfo(e.get()), userInfo);
    EXPECT_EQ(Describe(e.get()), "<error GlyphmillWorker -7 <opaque 64>>");

    PVRef<const PVError> plain = PVAdopt(PVErrorCreate(domain.get(), -7, nullptr));
    // The temporary domain string is dropped at the end of this statement, so the comparison below
    // works only if the error retained it. It is also a separate object, which makes the equality
    // one of text and not of pointers.
    PVRef<const PVError> again = PVAdopt(PVErrorCreate(Text("GlyphmillWorker").get(), -7, nullptr));
    PVRef<const PVError> other = PVAdopt(PVErrorCreate(domain.get(), 7, nullptr));
    EXPECT_EQ(PVErrorGetUserInfo(plain.get()), nullptr);
    EXPECT_TRUE(PVEqual(plain.get(), again.get()));
    EXPECT_EQ(PVHash(plain.get()), PVHash(again.get()));
    EXPECT_FALSE(PVEqual(plain.get(), other.get()));
    // The domain and code match here; only the user info differs.
    EXPECT_FALSE(PVEqual(plain.get(), e.get()));
  }
  // Back to the test's own reference, now that all four errors are gone.
  EXPECT_EQ(PVGetRetainCount(domain.get()), 1);
  EXPECT_EQ(PVGetRetainCount(info), 1);
  // Held as a raw pointer, so it has to be released by hand.
  PVRelease(info);
  EXPECT_EQ(PVErrorCreate(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(PVErrorGetCode(nullptr), 0);
}

// The names and float-ness of the codes, as the tools show them; an unknown code has neither.
TEST(Number, EachCodeHasItsCTypeName) {
  // Indexed by code, with an empty name for 0. A new code needs an entry here, since the loop runs
  // up to kPVNumberMaxType.
  const char* const names[] = {"",        "int8",      "int16", "int32",  "int64",
                               "float32", "float64",   "char",  "short",  "int",
                               "long",    "long long", "float", "double", "index"};
  for (PVNumberType code = 0; code <= kPVNumberMaxType; ++code) {
    EXPECT_STREQ(PVNumberTypeGetName(code), names[code]) << code;
    EXPECT_EQ(PVNumberTypeIsFloat(code), code != 0 && IsFloatCode(code)) << code;
  }
  for (const PVNumberType unknown : {-1, kPVNumberMaxType + 1, 1000}) {
    // Unknown codes give an empty string and not null, so callers can print the result unchecked.
    EXPECT_STREQ(PVNumberTypeGetName(unknown), "") << unknown;
    EXPECT_FALSE(PVNumberTypeIsFloat(unknown)) << unknown;
  }
}

}  // namespace
