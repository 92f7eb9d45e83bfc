/*
 * Drives TPVResurrectContext over small streams written as hex and checks four things together:
 * the value made, the messages logged, the bytes consumed and whether the context failed.
 * Table-driven suites cover single values, fallbacks after a failure, the reading primitives and
 * the element bounds; separate tests cover sharing, unknown tags and the logs. In most tests a log
 * capture is set up before the context reads, and is cleared where only later messages matter. The
 * byte vector has to outlive the context, which reads the region in place.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/value.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"
#include "stream/stream_test_support.h"

namespace {

using namespace stream_test;

// Messages are compared whole, so this text must match the format string in ResurrectionError
// exactly.
std::string Corrupted(const char* label) {
  return std::string("ERROR: Quenra got corrupted data. (") + label + ")";
}

// The local reference to the domain is dropped on return, so the error has to hold the domain by
// itself. The caller receives the error to own, which is why the tests wrap it in Own.
const PVError* Error(const char* domain, PVIndex code) {
  PVRef<const PVString> name = PVAdopt(NewStr(domain));
  return PVErrorCreate(name.get(), code, nullptr);
}

// One Resurrect over the bytes: what it gives, what it reports, and where it leaves the cursor.
struct DecodeCase {
  const char* what;
  const char* hex;
  const void* (*expected)();  // null: the result is null
  const char* label;          // the corruption report's label, or "" for none
  const char* platform;       // the platform log's one message, or "" for none
  // Counts from the start of the region, tag included: a two-byte number takes 4 for the tag, 4
  // for the code, 4 for the size and 2 for the value, 14 in all.
  PVIndex consumed;           // -1: the context has failed
};

// Fields are big-endian, so 00 10 00 01 is a length of 1048577. A null result does not imply
// failure: a string that is not UTF-8 or a number code unknown to the library is consumed whole
// and leaves the context usable, whereas a bad length or a short region fails it. The three-byte
// region logs twice, once to each log, because the failed tag read returns 99999 and Resurrect
// then treats that value as an unknown tag.
const DecodeCase kDecodeCases[] = {
    // strings
    {"string of length -1", "00 00 00 07  FF FF FF FF", []() -> const void* { return NewStr(""); },
     "pvstr", "", -1},
    {"string of length 1048577", "00 00 00 07  00 10 00 01",
     []() -> const void* { return NewStr(""); }, "pvstr", "", -1},
    {"string of 5 bytes with 3 left: the empty string", "00 00 00 07  00 00 00 05  61 62 63",
     []() -> const void* { return NewStr(""); }, "data", "", -1},
    {"string that is not UTF-8", "00 00 00 07  00 00 00 02  C3 28", nullptr, "",
     "string \\xc3( (length 2 : 2) could not be converted to PVString!", 10},
    // numbers
    {"int16 from 2 bytes", "00 00 00 16  00 00 00 02  00 00 00 02  12 34",
     []() -> const void* { return Num(kPVNumberSInt16Type, 0x1234); }, "", "", 14},
    {"long from 2 bytes: the value is widened", "00 00 00 16  00 00 00 0A  00 00 00 02  01 00",
     []() -> const void* { return Num(kPVNumberLongType, 256); }, "", "", 14},
    {"byte size 9: value 0, the 9 bytes unread",
     "00 00 00 16  00 00 00 0A  00 00 00 09  01 02 03 04 05 06 07 08 09",
     []() -> const void* { return Num(kPVNumberLongType, 0); }, "pvnum", "", -1},
    {"byte size 0", "00 00 00 16  00 00 00 0A  00 00 00 00",
     []() -> const void* { return Num(kPVNumberLongType, 0); }, "pvnum", "", -1},
    {"fewer value bytes than the size", "00 00 00 16  00 00 00 0A  00 00 00 08  00 0C",
     []() -> const void* { return Num(kPVNumberLongType, 0); }, "data", "", -1},
    {"a number code the library does not know",
     "00 00 00 16  00 00 00 63  00 00 00 04  00 00 00 01", nullptr, "", "", 16},
    // booleans
    {"value byte 7 is true", "00 00 01 03  00 00 00 01  07",
     []() -> const void* { return PVBooleanGetTrue(); }, "", "", 9},
    {"boolean of length 2", "00 00 01 03  00 00 00 02  01 01",
     []() -> const void* { return PVBooleanGetFalse(); }, "pvbool", "", -1},
    {"boolean of length 0", "00 00 01 03  00 00 00 00",
     []() -> const void* { return PVBooleanGetFalse(); }, "pvbool", "", -1},
    // data
    {"data of 5 bytes with 3 left", "00 00 00 12  00 00 00 05  01 02 03", nullptr, "pvdata", "",
     -1},
    {"data of length -1", "00 00 00 12  FF FF FF FF", nullptr, "pvdata", "", -1},
    // URLs
    {"URL of length 0: the URL of zero bytes", "00 00 01 01  00 00 00 00",
     []() -> const void* { return NewURL(""); }, "", "", 8},
    {"URL of length -1", "00 00 01 01  FF FF FF FF", []() -> const void* { return NewURL(""); },
     "pvurl", "", -1},
    {"URL of length 1048577", "00 00 01 01  00 10 00 01",
     []() -> const void* { return NewURL(""); }, "pvurl", "", -1},
    {"URL of 9 bytes with 4 left: nine zero bytes make no URL",
     "00 00 01 01  00 00 00 09  66 69 6C 65", nullptr, "data", "", -1},
    // UUIDs
    {"UUID of length 0", "00 00 01 02  00 00 00 00", nullptr, "", "", 8},
    {"UUID of length 8", "00 00 01 02  00 00 00 08  01 02 03 04 05 06 07 08", nullptr, "pvuuid", "",
     -1},
    // errors
    {"the tag in front of the domain is skipped whatever it is",
     "00 00 01 04  00 00 00 01  00 00 00 63  00 00 00 03  64 6F 6D",
     []() -> const void* { return Error("dom", 1); }, "", "", 19},
    {"error code FF FF FF FF is -1", "00 00 01 04  FF FF FF FF  00 00 00 07  00 00 00 01  64",
     []() -> const void* { return Error("d", -1); }, "", "", 17},
    {"error with an empty domain", "00 00 01 04  00 00 00 01  00 00 00 07  00 00 00 00", nullptr,
     "", "", 16},
    // framing
    {"a region of 3 bytes", "00 00 00", nullptr, "pvtype", "*** don't how to resurrect type 99999",
     -1},
};

class Decode : public testing::TestWithParam<DecodeCase> {};

// Runs one row through a fresh context and compares both logs in full, so an extra message fails
// the case just as a missing one does.
TEST_P(Decode, GivesReportsAndConsumes) {
  const DecodeCase& c = GetParam();
  // Built before the capture exists, so that anything logged while making the expected value stays
  // out of the lists compared below.
  PVRef<const void> expected = Own(c.expected ? c.expected() : nullptr);
  const TBytes bytes = FromHex(c.hex);
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> result = Own(context.Resurrect());

  if (c.expected) {
    // A row that names an expected value must really get one; otherwise a helper returning null
    // would turn the comparison into a check for null.
    ASSERT_TRUE(expected);
    EXPECT_TRUE(PVEqual(result.get(), expected.get()))
        << Describe(result.get()) << " vs " << Describe(expected.get());
  } else {
    EXPECT_EQ(result.get(), nullptr) << Describe(result.get());
  }
  // One entry at most, even when a decoder meets several failed reads, because only the first
  // report reaches the log.
  const std::vector<std::string> system =
      *c.label ? std::vector<std::string>{Corrupted(c.label)} : std::vector<std::string>{};
  EXPECT_EQ(capture.SystemMessages(), system);
  const std::vector<std::string> platform =
      *c.platform ? std::vector<std::string>{c.platform} : std::vector<std::string>{};
  EXPECT_EQ(capture.PlatformMessages(), platform);
  EXPECT_EQ(Consumed(context, bytes), c.consumed);
  EXPECT_EQ(context.HasFailed(), c.consumed < 0);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, Decode, testing::ValuesIn(kDecodeCases), CaseName<DecodeCase>);

// A number whose fields are all in the region is read in one step; the value must be what the
// value library makes of the payload's bytes reversed (for sizes 2, 4 and 8) or as they are,
// for every code and size, with bytes after it left unread. Cut anywhere short, it fails.
TEST(ResurrectPVNumber, EveryCodeAndSizeGivesTheLibrarysNumberOfThePayload) {
  // The fixed seed gives the same payloads on every run, so a failing code and size can be
  // reproduced.
  std::mt19937 random(14);
  // The range includes codes for which the library makes no number, such as 0. The expected value
  // is then null, yet the payload must still be consumed.
  for (uint32_t code = 0; code <= 18; ++code) {
    for (uint32_t size = 1; size <= 8; ++size) {
      // Tag, code and size come to 12 bytes, which is where the payload starts; the cuts below
      // rely on that offset.
      TBytes bytes = FromHex("00 00 00 16" + FieldHex(code) + FieldHex(size));
      uint8_t payload[8] = {};
      for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(random());
      bytes.insert(bytes.end(), payload, payload + size);
      uint8_t host[8] = {};
      // Works out the host-order bytes independently of the decoder: a payload 12 34 becomes 34
      // 12, while three bytes 01 02 03 stay as they are.
      for (uint32_t i = 0; i < size; ++i)
        host[i] = payload[size == 2 || size == 4 || size == 8 ? size - 1 - i : i];
      PVRef<const void> expected = Own(PVNumberCreate(static_cast<PVNumberType>(code), host));

      const size_t whole = bytes.size();
      // The extra byte lies past the number. For size 2 the region holds 15 bytes and the cursor
      // must stop at 14.
      bytes.push_back(0xEE);
      TPVResurrectContext context = ContextOver(bytes);
      PVRef<const void> result = Own(context.Resurrect());
      EXPECT_TRUE(expected ? PVEqual(result.get(), expected.get()) : result.get() == nullptr)
          << "code " << code << " size " << size << ": " << Describe(result.get());
      EXPECT_EQ(Consumed(context, bytes), static_cast<PVIndex>(whole));

      // Starts at 4 so that the tag is complete; a shorter cut would report "pvtype". Cuts from 4
      // to 11 lose part of the code or the size and report "pvindex", and from 12 on only value
      // bytes are missing, which reports "data".
      for (size_t cut = 4; cut < whole; ++cut) {
        // A copy of the bytes, not a shorter length over the same buffer, so nothing of the number
        // is left in memory behind the cut.
        const TBytes shortened(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        TPVLogCapture capture;
        TPVResurrectContext cutContext = ContextOver(shortened);
        PVRef<const void> cutResult = Own(cutContext.Resurrect());
        EXPECT_TRUE(cutContext.HasFailed())
            << "code " << code << " size " << size << " cut " << cut;
        EXPECT_EQ(capture.SystemMessages(),
                  std::vector<std::string>{Corrupted(cut < 12 ? "pvindex" : "data")})
            << "code " << code << " size " << size << " cut " << cut;
      }
    }
  }
}

// Compares pointers, not contents: a length of 0 and the fallback for a length of -1 must both
// give the shared constant. That constant needs no release, so the results are not wrapped in Own.
TEST(ResurrectPVString, TheEmptyStringIsTheSharedOneEvenAfterAReport) {
  for (const char* hex : {"00 00 00 07 00 00 00 00", "00 00 00 07 FF FF FF FF"}) {
    const TBytes bytes = FromHex(hex);
    TPVLogCapture capture;
    TPVResurrectContext context = ContextOver(bytes);
    EXPECT_EQ(context.Resurrect(), PVStringGetEmpty()) << hex;
  }
}

// Two separate contexts must give the same object for the bytes of "xyz", and each call must add a
// reference that its caller can release.
TEST(ResurrectPVString, EqualBytesGiveOneObjectWithAReferenceForTheCaller) {
  const TBytes bytes = FromHex("00 00 00 07 00 00 00 03 78 79 7A");
  TPVResurrectContext first = ContextOver(bytes);
  TPVResurrectContext second = ContextOver(bytes);
  PVRef<const void> a = Own(first.Resurrect());
  // Takes away the reference held by a, leaving those held elsewhere. If the count is 2 here,
  // heldByOthers is 1 and the count after the second read must be 3: that one, a's and b's.
  const PVIndex heldByOthers = PVGetRetainCount(a.get()) - 1;
  PVRef<const void> b = Own(second.Resurrect());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(PVGetRetainCount(b.get()), heldByOthers + 2);
}

// Tag 0x13 is 19, which has no decoder. Only its four bytes are consumed, so the second call
// starts at offset 4, reads the eight-byte empty string and ends at 12.
TEST(Resurrect, AnUnknownTagLeavesTheNextReadOnItsPayload) {
  const TBytes bytes = FromHex("00 00 00 13  00 00 00 07 00 00 00 00");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  EXPECT_EQ(context.Resurrect(), nullptr);
  EXPECT_EQ(context.Resurrect(), PVStringGetEmpty());
  EXPECT_EQ(Consumed(context, bytes), 12);
  EXPECT_EQ(capture.PlatformMessages(),
            std::vector<std::string>{"*** don't how to resurrect type 19"});
  EXPECT_EQ(capture.PlatformEntries()[0].level, kPVLogLevelError);
}

// A peer's stream of nothing but unknown tags logs a bounded number of lines, however long it
// is; each unknown tag still yields null and leaves the context usable.
TEST(Resurrect, UnknownTagsAreLoggedUpToABoundPerContext) {
  // Four times the limit, so that many tags arrive after the closing notice and would show up if
  // logging resumed.
  const int tags = 4 * kPVMaxLoggedUnknownTags;
  TBytes bytes;
  for (int i = 0; i < tags; ++i) {
    const TBytes tag = FromHex("00 00 00 13");
    bytes.insert(bytes.end(), tag.begin(), tag.end());
  }
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  for (int i = 0; i < tags; ++i) EXPECT_EQ(context.Resurrect(), nullptr);
  EXPECT_FALSE(context.HasFailed());
  // The limit's worth of single messages, then one notice, makes kPVMaxLoggedUnknownTags + 1 lines
  // in all.
  std::vector<std::string> expected(kPVMaxLoggedUnknownTags, "*** don't how to resurrect type 19");
  expected.push_back("*** further unrecognised types in this stream are not logged");
  EXPECT_EQ(capture.PlatformMessages(), expected);
  // A context of its own logs again.
  TPVLogCapture again;
  // The count of unknown tags is a member of the context, so a new context starts from 0 even over
  // the same bytes.
  TPVResurrectContext other = ContextOver(bytes);
  EXPECT_EQ(other.Resurrect(), nullptr);
  EXPECT_EQ(again.PlatformMessages(),
            std::vector<std::string>{"*** don't how to resurrect type 19"});
}

TEST(Resurrect, AFailedContextGivesNullAndLogsNothingMore) {
  const TBytes bytes = FromHex("00 00 00");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  EXPECT_EQ(context.Resurrect(), nullptr);
  // The first call has logged to both logs: the "pvtype" report and the unknown type 99999.
  // Clearing them leaves only what the second call adds, which is nothing because the cursor is
  // already null.
  capture.Clear();
  EXPECT_EQ(context.Resurrect(), nullptr);
  EXPECT_TRUE(capture.PlatformMessages().empty());
  EXPECT_TRUE(capture.SystemMessages().empty());
  ASSERT_EQ(capture.SystemEntries().size(), 0u);
}

TEST(Resurrect, TheCorruptionReportGoesToTheSystemLogAtErrorPriority) {
  const TBytes bytes = FromHex("00 00 00");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRelease(context.Resurrect());
  ASSERT_EQ(capture.SystemEntries().size(), 1u);
  // 3 is the value of LOG_ERR in syslog.h.
  EXPECT_EQ(capture.SystemEntries()[0].level, 3);
}

// The length of 16 shows that the null address alone decides: Resurrect returns before it tries a
// read, so there is nothing to report.
TEST(Resurrect, ANullRegionGivesNullWithoutFailing) {
  TPVLogCapture capture;
  TPVResurrectContext context(0, 16);
  EXPECT_EQ(context.Resurrect(), nullptr);
  EXPECT_FALSE(context.HasFailed());
  EXPECT_TRUE(capture.SystemMessages().empty());
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

// After the first report every read yields its failure value and every decoder its fallback,
// with no further message.
struct FallbackCase {
  const char* what;
  // Rows call the decoder itself, since Resurrect on a failed context returns null before it
  // dispatches to one. The last row covers Resurrect.
  const void* (*decode)(TPVResurrectContext&);
  const void* (*expected)();  // null: null
};

// The containers, the string, the URL and the boolean fall back to an empty or false value, the
// others to null. Callers that test only for null therefore miss some failures and need HasFailed.
const FallbackCase kFallbackCases[] = {
    {"string", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVString(); },
     []() -> const void* { return NewStr(""); }},
    {"number: code 0 makes no number",
     [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVNumber(); }, nullptr},
    {"boolean", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVBoolean(); },
     []() -> const void* { return PVBooleanGetFalse(); }},
    {"data", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVData(); }, nullptr},
    {"URL", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVURL(); },
     []() -> const void* { return NewURL(""); }},
    {"UUID", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVUUID(); }, nullptr},
    {"error", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVError(); }, nullptr},
    {"array", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVArray(); },
     []() -> const void* { return Array({}); }},
    {"set", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVSet(); },
     []() -> const void* { return Set({}); }},
    {"dictionary", [](TPVResurrectContext& c) -> const void* { return c.ResurrectPVDictionary(); },
     []() -> const void* { return Dictionary({}); }},
    {"any value", [](TPVResurrectContext& c) -> const void* { return c.Resurrect(); }, nullptr},
};

class Fallback : public testing::TestWithParam<FallbackCase> {};

// The data claims 0x20, that is 32 bytes, with 10 left, which fails the context. The bytes after
// the 01 spell a complete string "a", so a decoder that read on would give something other than
// its fallback.
TEST_P(Fallback, AfterTheFirstReport) {
  const FallbackCase& c = GetParam();
  // Plenty of bytes after the cut: a failed context must not read them.
  const TBytes bytes = FromHex("00 00 00 12 00 00 00 20 01   00 00 00 07 00 00 00 01 61");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  EXPECT_EQ(context.Resurrect(), nullptr);
  ASSERT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted("pvdata")});
  capture.Clear();

  PVRef<const void> result = Own(c.decode(context));
  PVRef<const void> expected = Own(c.expected ? c.expected() : nullptr);
  // For the rows that expect null, this relies on PVEqual treating two nulls as equal.
  EXPECT_TRUE(PVEqual(result.get(), expected.get())) << Describe(result.get());
  EXPECT_TRUE(capture.SystemMessages().empty());
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Decoders, Fallback, testing::ValuesIn(kFallbackCases),
                         CaseName<FallbackCase>);

// Eight bytes follow the bad length, enough for a tag and an index, so the failure values come
// from the failed state and not from a lack of bytes.
TEST(ReadingPrimitives, FailureValuesOnAFailedContext) {
  const TBytes bytes = FromHex("00 00 00 12 FF FF FF FF  01 02 03 04 05 06 07 08");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRelease(context.Resurrect());
  ASSERT_TRUE(context.HasFailed());
  capture.Clear();
  EXPECT_EQ(context.StreamInTPVTypeID(), 99999u);
  EXPECT_EQ(context.StreamInPVIndex(), 0);
  // Filled with non-zero bytes so that the zero fill can be seen.
  uint8_t destination[4] = {1, 2, 3, 4};
  context.StreamInData(destination, 1, 4);
  EXPECT_EQ(ToHex(destination, 4), "00 00 00 00");
  EXPECT_EQ(context.GetCursor(), nullptr);
  EXPECT_EQ(context.GetEnd(), nullptr);
  EXPECT_TRUE(capture.SystemMessages().empty());
}

struct IndexCase {
  const char* hex;
  PVIndex expected;
};

// The high bit must carry into the wider PVIndex: 80 00 00 00 is -2147483648, not 2147483648. The
// last row fixes the byte order, as 00 00 01 00 read the other way round would be 65536.
const IndexCase kIndexCases[] = {
    {"FF FF FF FF", -1},
    {"7F FF FF FF", 2147483647},
    {"80 00 00 00", -2147483648LL},
    {"00 00 01 00", 256},
};

class IndexField : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexField, IsSignExtended) {
  const TBytes bytes = FromHex(GetParam().hex);
  TPVResurrectContext context = ContextOver(bytes);
  EXPECT_EQ(context.StreamInPVIndex(), GetParam().expected);
  EXPECT_EQ(Consumed(context, bytes), 4);
}

// No name generator is given, so googletest names these cases by position and a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Values, IndexField, testing::ValuesIn(kIndexCases));

struct StreamInCase {
  unsigned long elementSize;
  long count;
  const char* in;   // the stream
  const char* out;  // the destination, host order
};

// Elements are reversed one by one: two elements of size 2 turn 01 02 03 04 into 02 01 04 03, not
// 04 03 02 01. Size 3 is copied unchanged. The expected bytes are those of a little-endian host.
const StreamInCase kStreamInCases[] = {
    {1, 3, "01 02 03", "01 02 03"},
    {2, 2, "01 02 03 04", "02 01 04 03"},
    {3, 2, "01 02 03 04 05 06", "01 02 03 04 05 06"},
    {4, 1, "01 02 03 04", "04 03 02 01"},
    {8, 1, "01 02 03 04 05 06 07 08", "08 07 06 05 04 03 02 01"},
};

class StreamIn : public testing::TestWithParam<StreamInCase> {};

TEST_P(StreamIn, CopiesAndTurnsNumbersToHostOrder) {
  const StreamInCase& c = GetParam();
  const TBytes bytes = FromHex(c.in);
  TPVResurrectContext context = ContextOver(bytes);
  // Prefilled with 0xEE, a value absent from the expected output, so a byte that was never written
  // makes the comparison fail.
  TBytes destination(bytes.size(), 0xEE);
  context.StreamInData(destination.data(), c.elementSize, c.count);
  EXPECT_EQ(ToHex(destination), ToHex(FromHex(c.out)));
  EXPECT_EQ(Consumed(context, bytes), static_cast<PVIndex>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(ElementSizes, StreamIn, testing::ValuesIn(kStreamInCases));

// One element of 4 bytes is asked for with 3 present. The whole destination is cleared, and none
// of the three available bytes is copied into it.
TEST(StreamInData, ATooShortRegionZeroFillsAndReportsData) {
  const TBytes bytes = FromHex("01 02 03");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  uint8_t destination[4] = {9, 9, 9, 9};
  context.StreamInData(destination, 4, 1);
  EXPECT_EQ(ToHex(destination, 4), "00 00 00 00");
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted("data")});
  EXPECT_TRUE(context.HasFailed());
}

TEST(ResurrectionError, ADerivedContextMayTakeOverTheReport) {
  class TQuiet : public TPVResurrectContext {
   public:
    using TPVResurrectContext::TPVResurrectContext;
    // Records the label and leaves the cursor, the end and fFailed untouched, so decoding goes on
    // after the error.
    void ResurrectionError(const char* label) override { labels.emplace_back(label); }
    std::vector<std::string> labels;
  };
  // A string of length -1, then a boolean of length 2. With the base report the second call would
  // return null from a failed context; here the cursor stays just after the bad length, so the
  // boolean is decoded too and reports its own label.
  const TBytes bytes = FromHex("00 00 00 07 FF FF FF FF  00 00 01 03 00 00 00 02");
  TPVLogCapture capture;
  TQuiet context(reinterpret_cast<uintptr_t>(bytes.data()), bytes.size());
  EXPECT_EQ(context.Resurrect(), PVStringGetEmpty());
  EXPECT_EQ(context.Resurrect(), PVBooleanGetFalse());
  EXPECT_EQ(context.labels, (std::vector<std::string>{"pvstr", "pvbool"}));
  EXPECT_TRUE(capture.SystemMessages().empty());
}

}  // namespace

// Bounds a reader sets: every element a container claims is charged when its count is read,
// at every depth; a claim past a bound fails the context at once, with nothing of the
// container read and no corruption reported.
struct BoundsCase {
  const char* what;
  const char* hex;
  TPVResurrectBounds bounds;
  // Also the expected value of HasFailed, since these streams are otherwise well formed and only a
  // bound can fail them.
  bool exceeded;
};

// 32 bytes: tag and count, then three empty strings of eight bytes each. Each string is one
// element, however few bytes it holds.
constexpr const char* kThreeStrings =
    "00 00 00 11  00 00 00 03  00 00 00 07 00 00 00 00  00 00 00 07 00 00 00 00"
    "  00 00 00 07 00 00 00 00";
// [[""], ["", ""]]: 2 + 1 + 2 elements.
constexpr const char* kNested =
    "00 00 00 11  00 00 00 02  00 00 00 11 00 00 00 01  00 00 00 07 00 00 00 00"
    "  00 00 00 11 00 00 00 02  00 00 00 07 00 00 00 00  00 00 00 07 00 00 00 00";
// {"": "", "": ""} claims 2 pairs: 4 elements.
constexpr const char* kTwoPairs =
    "00 00 00 10  00 00 00 02  00 00 00 07 00 00 00 00  00 00 00 07 00 00 00 00"
    "  00 00 00 16 00 00 00 09 00 00 00 01 07  00 00 00 07 00 00 00 00";

// With a limit of 4 the nested stream is charged 2, then 1, which leaves 1, so the last claim of 2
// fails. For bytes, 300 / 100 allows 3 elements but 299 / 100 rounds down to 2. The final row
// claims 0x7A1200, that is 8000000, against a limit of 1048576, and is refused although a single
// string follows.
const BoundsCase kBoundsCases[] = {
    {"no bounds", kThreeStrings, {}, false},
    {"three elements within three", kThreeStrings, {.maxElements = 3}, false},
    {"three elements past two", kThreeStrings, {.maxElements = 2}, true},
    {"nested: five elements within five", kNested, {.maxElements = 5}, false},
    {"nested: the inner array passes four", kNested, {.maxElements = 4}, true},
    {"a dictionary's pairs count twice", kTwoPairs, {.maxElements = 3}, true},
    {"bytes: three of 100 within 300",
     kThreeStrings,
     {.maxBytes = 300, .elementBytes = 100},
     false},
    {"bytes: three of 100 past 299", kThreeStrings, {.maxBytes = 299, .elementBytes = 100}, true},
    {"a claim of 8 M elements with one present",
     "00 00 00 11  00 7A 12 00  00 00 00 07 00 00 00 00",
     {.maxElements = 1u << 20},
     true},
};

class Bounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(Bounds, ChargeEveryClaimedElementBeforeReadingIt) {
  const BoundsCase& c = GetParam();
  const TBytes bytes = FromHex(c.hex);
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  // Has to come before the read, because bounds apply only to containers whose count is read
  // afterwards.
  context.SetBounds(c.bounds);
  PVRef<const void> result = Own(context.Resurrect());
  EXPECT_EQ(context.ExceededBounds(), c.exceeded);
  EXPECT_EQ(context.HasFailed(), c.exceeded);
  // A refused claim goes to the platform log alone, which keeps an oversized stream apart from a
  // corrupted one.
  EXPECT_TRUE(capture.SystemMessages().empty()) << "no corruption is reported";
  if (c.exceeded) {
    // Exactly one line, also for the nested case, where the outer container is still being read
    // when the inner claim is refused.
    EXPECT_EQ(capture.PlatformMessages().size(), 1u);
  } else {
    EXPECT_EQ(Consumed(context, bytes), static_cast<PVIndex>(bytes.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Claims, Bounds, testing::ValuesIn(kBoundsCases), CaseName<BoundsCase>);
