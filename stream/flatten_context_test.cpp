/*
 * Checks the bytes TPVFlattenContext appends and how it treats the stream it is given. Most cases
 * compare the whole stream as hex, so a wrong tag, length or byte order shows in the failure text.
 * A context keeps its state between calls, both what it has written and whether it is disabled, so
 * the order of the calls inside a test matters.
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

struct StreamOutCase {
  unsigned long elementSize;
  long count;
  const char* in;   // host order
  const char* out;  // what is appended
};

// Sizes 3 and 16 keep their byte order, and the last row shows that count, not the length of in,
// decides what is read. The swapped rows expect a little-endian host: two 2-byte elements 01 02 03
// 04 come out as 02 01 04 03.
const StreamOutCase kStreamOutCases[] = {
    {1, 3, "01 02 03", "01 02 03"},
    {2, 2, "01 02 03 04", "02 01 04 03"},
    {3, 2, "01 02 03 04 05 06", "01 02 03 04 05 06"},
    {4, 2, "01 02 03 04 05 06 07 08", "04 03 02 01 08 07 06 05"},
    {8, 1, "01 02 03 04 05 06 07 08", "08 07 06 05 04 03 02 01"},
    {16, 1, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
    {4, 0, "01 02 03 04", ""},
};

class StreamOut : public testing::TestWithParam<StreamOutCase> {};

TEST_P(StreamOut, AppendsAndMakesNumbersBigEndian) {
  const StreamOutCase& c = GetParam();
  const TBytes in = FromHex(c.in);
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  const uint8_t before = 0xEE;  // what the stream held already stays in front
  context.StreamOut(&before, 1, 1);
  context.StreamOut(in.data(), c.elementSize, c.count);
  // The space is added only when the row appends something: count 0 must leave just EE.
  const std::string expected = std::string("EE") + (*c.out ? " " : "") + ToHex(FromHex(c.out));
  EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()), expected);
}

INSTANTIATE_TEST_SUITE_P(ElementSizes, StreamOut, testing::ValuesIn(kStreamOutCases));

TEST(Flatten, NullLeavesTheStreamAsItWas) {
  PVRef<const PVString> abc = PVAdopt(NewStr("abc"));
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(abc.get());
  context.Flatten(nullptr);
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
  // 11 bytes for the string (tag, length, 3 characters) and 20 for the number (12 of fields, 8 of
  // value).
  ASSERT_EQ(context.GetLength(), 31);
  context.Flatten(opaque.get());
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_FALSE(context.IsEnabled());
  // This string was encoded before; now it adds nothing, for the disable outlasts the value that
  // caused it.
  context.Flatten(abc.get());
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_EQ(capture.PlatformMessages(),
            std::vector<std::string>{"*** don't know how to flatten type 64 (object <opaque 64>)"});
  EXPECT_EQ(capture.PlatformEntries()[0].level, kPVLogLevelError);
  EXPECT_TRUE(capture.SystemMessages().empty());
}

TEST(Flatten, ItsOwnStreamIsWrittenAsItWasBeforeTheWrite) {
  for (const PVIndex reserved :
       {PVIndex{0}, PVIndex{4096}}) {  // growing moves the bytes; a reservation does not
    SCOPED_TRACE(reserved);
    PVRef<PVData> stream = PVAdopt(PVDataCreateMutable(reserved));
    TPVFlattenContext context(stream.get(), false);
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    context.StreamOut(abc, 1, 3);
    // The length written must be 3, the size before this call, although the stream grows by 11
    // bytes to hold it.
    context.Flatten(stream.get());
    EXPECT_EQ(ToHex(context.GetBytePtr(), context.GetLength()),
              "61 62 63 00 00 00 12 00 00 00 03 61 62 63");
  }
}

TEST(TPVFlattenContext, TakesOverOrRetainsTheStream) {
  for (const bool takeOver : {true, false}) {
    SCOPED_TRACE(takeOver ? "take over" : "retain");
    PVData* stream = PVDataCreateMutable(0);
    PVRetain(stream);  // the test's own reference, so the count stays observable
    {
      TPVFlattenContext context(stream, takeOver);
      EXPECT_EQ(context.GetStream(), stream);
      // Creation and PVRetain make 2; adopting adds nothing, retaining makes it 3.
      EXPECT_EQ(PVGetRetainCount(stream), takeOver ? 2 : 3);
    }
    EXPECT_EQ(PVGetRetainCount(stream), takeOver ? 1 : 2);
    // Only a takeover uses up the creation reference; otherwise it is still the test's to release.
    if (!takeOver) PVRelease(stream);
    PVRelease(stream);
  }
}

TEST(TPVFlattenContext, WithoutAStreamWritesNothingAndDoesNotFail) {
  PVRef<const PVString> abc = PVAdopt(NewStr("abc"));
  TPVFlattenContext context(nullptr, false);
  context.Flatten(abc.get());
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_EQ(context.GetBytePtr(), nullptr);
}

}  // namespace
