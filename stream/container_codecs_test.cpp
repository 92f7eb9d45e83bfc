#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/object_testing.h"
#include "platform/value/value.h"
#include "stream/container_codecs_testing.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"
#include "stream/stream_test_support.h"

namespace {

using namespace stream_test;

std::string Corrupted(const char* label) {
  return std::string("ERROR: Quenra got corrupted data. (") + label + ")";
}

const char kTruncation[] =
    "*** ResurrectPVDictionary missing either a key or a value, truncating dictionary";

const GoldenCase kGoldenCases[] = {
    {"dictionary {size: long 12}",
     []() -> const void* {
       return Dictionary({NewStr("size"), Num(kPVNumberLongType, 12)});
     },
     "00 00 00 10  00 00 00 01"
     "  00 00 00 07  00 00 00 04  73 69 7A 65"
     "  00 00 00 16  00 00 00 0A  00 00 00 08  00 00 00 00 00 00 00 0C"},
    {"array of an array of x", []() -> const void* { return Array({Array({NewStr("x")})}); },
     "00 00 00 11  00 00 00 01  00 00 00 11  00 00 00 01  00 00 00 07  00 00 00 01  78"},
    {"empty array", []() -> const void* { return Array({}); }, "00 00 00 11  00 00 00 00"},
    {"empty set", []() -> const void* { return Set({}); }, "00 00 01 00  00 00 00 00"},
    {"empty dictionary", []() -> const void* { return Dictionary({}); },
     "00 00 00 10  00 00 00 00"},
    {"set of a", []() -> const void* { return Set({NewStr("a")}); },
     "00 00 01 00  00 00 00 01  00 00 00 07  00 00 00 01  61"},
    {"array in index order: true, then int8 1",
     []() -> const void* {
       return Array({PVBooleanGetTrue(), Num(kPVNumberSInt8Type, 1)});
     },
     "00 00 00 11  00 00 00 02  00 00 01 03  00 00 00 01  01  00 00 00 16  00 00 00 01  00 00 00 "
     "01  01"},
    {"dictionary pairs in traversal order, key before value",
     []() -> const void* {
       return Dictionary({NewStr("b"), PVBooleanGetFalse(), NewStr("a"), Set({})});
     },
     "00 00 00 10  00 00 00 02"
     "  00 00 00 07  00 00 00 01  62  00 00 01 03  00 00 00 01  00"
     "  00 00 00 07  00 00 00 01  61  00 00 01 00  00 00 00 00"},
};

class ContainerGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(ContainerGolden, EncodesToTheBytesAndDecodesBack) { ExpectGoldenRoundTrip(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Containers, ContainerGolden, testing::ValuesIn(kGoldenCases),
                         CaseName<GoldenCase>);

// A stream whose count cannot be used, the container the reader must give instead, and the label
// of the one report it makes. Each call of fallback creates a value that the caller has to
// release.
struct CountCase {
  const char* what;
  const char* hex;
  const void* (*fallback)();
  const char* label;
};

const CountCase kCountCases[] = {
    {"array count -1", "00 00 00 11  FF FF FF FF", []() -> const void* { return Array({}); },
     "pvarray"},
    {"array count 10485761", "00 00 00 11  00 A0 00 01", []() -> const void* { return Array({}); },
     "pvarray"},
    {"set count -1: sets report as arrays", "00 00 01 00  FF FF FF FF",
     []() -> const void* { return Set({}); }, "pvarray"},
    {"set count 10485761", "00 00 01 00  00 A0 00 01", []() -> const void* { return Set({}); },
     "pvarray"},
    {"dictionary count -1", "00 00 00 10  FF FF FF FF",
     []() -> const void* { return Dictionary({}); }, "pvdict"},
    {"dictionary count 10485761", "00 00 00 10  00 A0 00 01",
     []() -> const void* { return Dictionary({}); }, "pvdict"},
    {"array count cut short", "00 00 00 11  00 00", []() -> const void* { return Array({}); },
     "pvindex"},
    {"dictionary count cut short", "00 00 00 10  00",
     []() -> const void* { return Dictionary({}); }, "pvindex"},
};

class Count : public testing::TestWithParam<CountCase> {};

TEST_P(Count, OutOfRangeGivesTheEmptyContainer) {
  const CountCase& c = GetParam();
  const TBytes bytes = FromHex(c.hex);
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> result = Own(context.Resurrect());
  PVRef<const void> fallback = Own(c.fallback());
  // The reader must still give a container of the announced kind; a null result would be dropped
  // by an enclosing container instead of standing in for it.
  ASSERT_TRUE(result);
  EXPECT_TRUE(PVEqual(result.get(), fallback.get())) << Describe(result.get());
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted(c.label)});
}

INSTANTIATE_TEST_SUITE_P(Limits, Count, testing::ValuesIn(kCountCases), CaseName<CountCase>);

// Counterpart of the rows with 10485761: the limit itself is inclusive.
TEST(ResurrectPVArray, TheLargestCountIsAccepted) {
  // 10485760 elements announced, none present: the first element's tag is what fails.
  const TBytes bytes = FromHex("00 00 00 11  00 A0 00 00");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> result = Own(context.Resurrect());
  ASSERT_EQ(PVGetTypeID(result.get()), PVArrayGetTypeID());
  EXPECT_EQ(PVArrayGetCount(static_cast<const PVArray*>(result.get())), 0);
  // The label is what proves the point: pvarray would mean that the count was refused, pvtype
  // means that the reader got past it and failed on the missing element.
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted("pvtype")});
}

// A dictionary that announces three pairs but whose second pair lacks its key or its value.
struct TruncationCase {
  const char* what;
  const char* hex;
  // Expected platform messages in the order they are logged; the reader of the element may speak
  // before the dictionary does.
  std::vector<std::string> platform;
  PVIndex consumed;  // where the cursor stays: just after the incomplete pair
};

// The consumed counts add up from the encoding. The header takes 8 bytes and pair a takes 9 + 9,
// which makes 26. In the first row key b brings it to 35 and the 4 bytes of the unknown tag to 39;
// the payload behind that tag has no known length and is not skipped. In the second row the null
// UUID brings it to 34 and the string v to 43, because the value is read even when its key is
// missing.
const TruncationCase kTruncationCases[] = {
    {"three pairs, the second value of tag 19",
     "00 00 00 10  00 00 00 03"
     "  00 00 00 07 00 00 00 01 61   00 00 00 07 00 00 00 01 31"  // a: 1
     "  00 00 00 07 00 00 00 01 62   00 00 00 13"                 // b: tag 19
     "  00 00 00 07 00 00 00 01 32"                               // its payload, unread
     "  00 00 00 07 00 00 00 01 63   00 00 00 07 00 00 00 01 33", // c: 3, unread
     {"*** don't how to resurrect type 19", kTruncation}, 39},
    {"a missing key: its value is still read",
     "00 00 00 10  00 00 00 03"
     "  00 00 00 07 00 00 00 01 61   00 00 00 07 00 00 00 01 31"  // a: 1
     "  00 00 01 02 00 00 00 00      00 00 00 07 00 00 00 01 76"  // null UUID: v
     "  00 00 00 07 00 00 00 01 63   00 00 00 07 00 00 00 01 33", // c: 3, unread
     {kTruncation}, 43},
};

class Truncation : public testing::TestWithParam<TruncationCase> {};

TEST_P(Truncation, KeepsThePairsBeforeTheIncompleteOne) {
  const TruncationCase& c = GetParam();
  const TBytes bytes = FromHex(c.hex);
  PVRef<const void> expected = Own(Dictionary({NewStr("a"), NewStr("1")}));
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> result = Own(context.Resurrect());
  EXPECT_TRUE(PVEqual(result.get(), expected.get())) << Describe(result.get());
  EXPECT_EQ(capture.PlatformMessages(), c.platform);
  // No corruption is reported, so the stream remains readable from the cursor on; the bytes of the
  // later pairs are simply left there.
  EXPECT_TRUE(capture.SystemMessages().empty());
  EXPECT_EQ(Consumed(context, bytes), c.consumed);
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, Truncation, testing::ValuesIn(kTruncationCases),
                         CaseName<TruncationCase>);

struct NullElementCase {
  const char* what;
  const char* hex;
  const void* (*expected)();
};

// Elements that resurrect to null without a report: a UUID of length 0, an error with an
// empty domain.
const NullElementCase kNullElementCases[] = {
    {"array",
     "00 00 00 11  00 00 00 03  00 00 00 07 00 00 00 01 61  00 00 01 02 00 00 00 00  00 00 00 07 "
     "00 00 00 01 62",
     []() -> const void* {
       return Array({NewStr("a"), NewStr("b")});
     }},
    {"set",
     "00 00 01 00  00 00 00 03  00 00 01 04 00 00 00 01 00 00 00 07 00 00 00 00  00 00 00 07 00 00 "
     "00 01 62"
     "  00 00 01 02 00 00 00 00",
     []() -> const void* { return Set({NewStr("b")}); }},
};

// Unlike a dictionary, which stops at an incomplete pair, an array or set skips a null element and
// goes on with the next.
class NullElement : public testing::TestWithParam<NullElementCase> {};

// In the array row the null sits between a and b, so b has to move up into its place; in the set
// row nulls come first and last. The resulting count is therefore smaller than the announced 3.
TEST_P(NullElement, IsLeftOut) {
  const TBytes bytes = FromHex(GetParam().hex);
  PVRef<const void> expected = Own(GetParam().expected());
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> result = Own(context.Resurrect());
  EXPECT_TRUE(PVEqual(result.get(), expected.get())) << Describe(result.get());
  // A null element must still have its own bytes read in full, or the next tag would be looked for
  // in the wrong place. The error in the set row, for example, takes 16 bytes: tag, code, and the
  // tag and length of its empty domain.
  EXPECT_EQ(Consumed(context, bytes), static_cast<PVIndex>(bytes.size()));
  EXPECT_TRUE(capture.SystemMessages().empty());
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Containers, NullElement, testing::ValuesIn(kNullElementCases),
                         CaseName<NullElementCase>);

TEST(ResurrectPVArray, TheCorruptionIsReportedOnceAndLaterElementsAreNull) {
  // Three strings; the second claims 5 bytes and has 2, so the third is never reached.
  const TBytes bytes = FromHex(
      "00 00 00 11  00 00 00 03  00 00 00 07 00 00 00 01 61  00 00 00 07 00 00 00 05 62 63");
  // The damaged string becomes an empty string, which is a value and is kept, while the third
  // element comes back as null and is left out. Hence two elements from a count of three.
  PVRef<const void> expected = Own(Array({NewStr("a"), NewStr("")}));
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> result = Own(context.Resurrect());
  EXPECT_TRUE(PVEqual(result.get(), expected.get())) << Describe(result.get());
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted("data")});
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

// Selects the matching create and access calls in the helpers below, so that one test body can
// cover the three containers.
enum class Kind { kArray, kSet, kDictionary };

// A container of kind holding count distinct data elements (dictionaries: string keys).
const void* Filled(Kind kind, int count) {
  std::vector<const void*> keys;
  std::vector<const void*> elements;
  for (int i = 0; i < count; ++i) {
    elements.push_back(Data({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    keys.push_back(PVStringCreateWithFormat("key %d", i));
  }
  const auto n = static_cast<PVIndex>(count);
  const void* container = nullptr;
  switch (kind) {
    case Kind::kArray: container = PVArrayCreate(elements.data(), n, nullptr); break;
    case Kind::kSet: container = PVSetCreate(elements.data(), n, nullptr); break;
    case Kind::kDictionary:
      container = PVDictionaryCreate(keys.data(), elements.data(), n, nullptr, nullptr);
      break;
  }
  ReleaseAll(keys);
  ReleaseAll(elements);
  return container;
}

std::vector<const void*> ElementsOf(Kind kind, const void* container) {
  std::vector<const void*> elements;
  switch (kind) {
    case Kind::kArray: {
      const auto* array = static_cast<const PVArray*>(container);
      elements.resize(static_cast<size_t>(PVArrayGetCount(array)));
      PVArrayGetValues(array, PVRangeMake(0, PVArrayGetCount(array)), elements.data());
      break;
    }
    case Kind::kSet:
      elements.resize(static_cast<size_t>(PVSetGetCount(static_cast<const PVSet*>(container))));
      PVSetGetValues(static_cast<const PVSet*>(container), elements.data());
      break;
    case Kind::kDictionary:
      elements.resize(
          static_cast<size_t>(PVDictionaryGetCount(static_cast<const PVDictionary*>(container))));
      PVDictionaryGetKeysAndValues(static_cast<const PVDictionary*>(container), nullptr,
                                   elements.data());
      break;
  }
  return elements;
}

class Sizes : public testing::TestWithParam<std::tuple<Kind, int>> {};

// Around the 30 slots that live on the stack: round trip, and the container holds the only
// reference to each element.
TEST_P(Sizes, RoundTripWithBalancedReferences) {
  const auto [kind, count] = GetParam();
  PVRef<const void> value = Own(Filled(kind, count));
  const TBytes bytes = FlattenToBytes(value.get());
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  EXPECT_TRUE(PVEqual(back.get(), value.get()));
  // Ending exactly at the last byte shows that the reader neither stopped early nor took anything
  // beyond the container.
  EXPECT_EQ(Consumed(context, bytes), static_cast<PVIndex>(bytes.size()));
  const std::vector<const void*> elements = ElementsOf(kind, back.get());
  ASSERT_EQ(elements.size(), static_cast<size_t>(count));
  // A decoder that kept the references in its slots after building the container would leave 2
  // here; one that released too many would leave the elements dangling.
  for (const void* element : elements) EXPECT_EQ(PVGetRetainCount(element), 1);
}

INSTANTIATE_TEST_SUITE_P(Containers, Sizes,
                         testing::Combine(testing::Values(Kind::kArray, Kind::kSet,
                                                          Kind::kDictionary),
                                          testing::Values(1, 29, 30, 31, 100)));

// A container with a value of an unknown type somewhere inside, as an element, as a key or several
// levels down.
struct UnencodableCase {
  const char* what;
  const void* (*make)(const void* opaque);  // consumes nothing; retains opaque
};

const UnencodableCase kUnencodableCases[] = {
    {"the second element of an array",
     [](const void* opaque) -> const void* {
       return Array({NewStr("a"), PVRetain(opaque), NewStr("b")});
     }},
    {"a dictionary key",
     [](const void* opaque) -> const void* {
       return Dictionary({NewStr("a"), NewStr("b"), PVRetain(opaque), NewStr("c")});
     }},
    {"deep inside",
     [](const void* opaque) -> const void* {
       return Set({Array({Dictionary({NewStr("k"), PVRetain(opaque)})})});
     }},
};

class Unencodable : public testing::TestWithParam<UnencodableCase> {};

TEST_P(Unencodable, LeavesAnEmptyStream) {
  // The type ID shows up in the expected message: the first private ID is 64, so this value is of
  // type 65.
  PVRef<const void> opaque = Own(PVCreateOpaqueValueForTesting(kPVFirstPrivateTypeID + 1));
  PVRef<const void> value = Own(GetParam().make(opaque.get()));
  ASSERT_TRUE(value);
  TPVLogCapture capture;
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value.get());
  // In the first two rows encodable strings precede the opaque value. The length must be 0 all the
  // same: the writer discards what it has already written instead of leaving a partial container.
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_FALSE(context.IsEnabled());
  EXPECT_EQ(capture.PlatformMessages(),
            std::vector<std::string>{"*** don't know how to flatten type 65 (object <opaque 65>)"});
}

INSTANTIATE_TEST_SUITE_P(Containers, Unencodable, testing::ValuesIn(kUnencodableCases),
                         CaseName<UnencodableCase>);

// ---- nesting depth ----

struct KindBytes {
  const char* what;
  Kind kind;
  // The label in the corruption report; sets share pvarray with arrays, as in the count cases.
  const char* label;
  const char* level;  // a container holding one element, that element to follow
  const char* leaf;   // a container holding the string x
};

const KindBytes kKinds[] = {
    {"array", Kind::kArray, "pvarray", "00 00 00 11 00 00 00 01",
     "00 00 00 11 00 00 00 01  00 00 00 07 00 00 00 01 78"},
    {"set", Kind::kSet, "pvarray", "00 00 01 00 00 00 00 01",
     "00 00 01 00 00 00 00 01  00 00 00 07 00 00 00 01 78"},
    {"dictionary", Kind::kDictionary, "pvdict",
     "00 00 00 10 00 00 00 01  00 00 00 07 00 00 00 01 6B",
     "00 00 00 10 00 00 00 01  00 00 00 07 00 00 00 01 6B  00 00 00 07 00 00 00 01 78"},
};

// levels containers, each holding the next; the innermost holds x.
TBytes Chain(const KindBytes& k, int levels) {
  std::string hex;
  // Starts at 1 because the leaf is itself a container: 3 levels are two level strings and one
  // leaf.
  for (int i = 1; i < levels; ++i) hex += std::string(k.level) + " ";
  return FromHex(hex + k.leaf);
}

// Builds in memory the value that Chain spells out in bytes, from the inside out: 1 level is a
// container holding x. Each round passes the value so far into the new container, so only the
// outermost one is left for the caller to release.
const void* Nested(Kind kind, int levels) {
  const void* value = NewStr("x");
  for (int i = 0; i < levels; ++i) {
    switch (kind) {
      case Kind::kArray: value = Array({value}); break;
      case Kind::kSet: value = Set({value}); break;
      case Kind::kDictionary: value = Dictionary({NewStr("k"), value}); break;
    }
  }
  return value;
}

// How many containers nest in value, and whether the innermost holds x.
std::pair<int, bool> Shape(Kind kind, const void* value) {
  int levels = 0;
  while (value != nullptr && PVGetTypeID(value) != PVStringGetTypeID()) {
    ++levels;
    const std::vector<const void*> elements = ElementsOf(kind, value);
    // The container has been counted by now, so an empty one at the end adds a level but yields
    // false.
    if (elements.size() != 1) return {levels, false};
    value = elements[0];
  }
  // The loop is left here either at a string, which gives true, or at a null value, which gives
  // false.
  return {levels, value != nullptr};
}

// Runs each kind of container at the nesting bound and one level past it, in both directions.
class Depth : public testing::TestWithParam<KindBytes> {};

TEST_P(Depth, TheDeepestAcceptedNestingRoundTrips) {
  const KindBytes& k = GetParam();
  PVRef<const void> value = Own(Nested(k.kind, kPVMaxNestingDepth));
  TPVLogCapture capture;
  const TBytes bytes = FlattenToBytes(value.get());
  // Comparing with the hand-made chain checks the writer by itself; a round trip alone would miss
  // a mistake that reader and writer share.
  EXPECT_EQ(ToHex(bytes), ToHex(Chain(k, kPVMaxNestingDepth)));
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  EXPECT_EQ(Shape(k.kind, back.get()), std::make_pair(kPVMaxNestingDepth, true));
  EXPECT_TRUE(capture.SystemMessages().empty());
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

// The refusal is local: the levels within the bound survive and only the container beyond it loses
// its content.
TEST_P(Depth, OneLevelMoreIsCorruptAndTheContainerFallsBackToEmpty) {
  const KindBytes& k = GetParam();
  const TBytes bytes = Chain(k, kPVMaxNestingDepth + 1);
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  // With a bound of 64 the stream nests 65 containers. The first 64 are entered as usual and the
  // 65th comes back empty, so Shape still counts 65 levels but finds no x.
  EXPECT_EQ(Shape(k.kind, back.get()), std::make_pair(kPVMaxNestingDepth + 1, false));
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted(k.label)});
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

TEST_P(Depth, WhatTheReaderGivesBeyondTheBoundIsWrittenAndReadAgainUnchanged) {
  const KindBytes& k = GetParam();
  const TBytes corrupt = Chain(k, kPVMaxNestingDepth + 1);
  TPVLogCapture capture;
  TPVResurrectContext first = ContextOver(corrupt);
  PVRef<const void> fallback = Own(first.Resurrect());
  // Drops the corruption report of the first read, so that the checks at the end see only what
  // writing and the second read log.
  capture.Clear();
  // The empty container one level beyond the bound recurses no further, so it passes.
  const TBytes bytes = FlattenToBytes(fallback.get());
  // An empty result would mean that the writer refused the value, and the second read would then
  // have nothing to compare.
  ASSERT_FALSE(bytes.empty());
  TPVResurrectContext second = ContextOver(bytes);
  PVRef<const void> back = Own(second.Resurrect());
  EXPECT_TRUE(PVEqual(back.get(), fallback.get()));
  EXPECT_EQ(Consumed(second, bytes), static_cast<PVIndex>(bytes.size()));
  EXPECT_TRUE(capture.SystemMessages().empty());
  EXPECT_TRUE(capture.PlatformMessages().empty());
  // The estimate has to count an empty container beyond the bound as well. For arrays both sides
  // are 64 x 8 + 8 = 520 bytes; for dictionaries the stream takes 64 x 17 + 8 = 1096 and the
  // estimate is 64 x 19 + 8 = 1224, as k counts 3 bytes instead of 1.
  EXPECT_GE(TPVFlattenContext::EstimateSize(fallback.get()), static_cast<PVIndex>(bytes.size()));
}

TEST_P(Depth, OneLevelMoreIsNotFlattened) {
  const KindBytes& k = GetParam();
  PVRef<const void> value = Own(Nested(k.kind, kPVMaxNestingDepth + 1));
  TPVLogCapture capture;
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value.get());
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_FALSE(context.IsEnabled());
  EXPECT_EQ(capture.PlatformMessages(),
            std::vector<std::string>{"*** value nested deeper than 64 levels; not flattened"});
  EXPECT_EQ(capture.PlatformEntries()[0].level, kPVLogLevelError);
}

INSTANTIATE_TEST_SUITE_P(Containers, Depth, testing::ValuesIn(kKinds), CaseName<KindBytes>);

// Eight million bytes of headers must not turn into a million nested calls. The recursion ends at
// the nesting bound however long the stream is, and the enclosing arrays then return without
// reporting the corruption again.
TEST(ResurrectPVArray, AMillionNestedArrayHeadersEndInOneReport) {
  TBytes bytes;
  const TBytes level = FromHex("00 00 00 11 00 00 00 01");
  for (int i = 0; i < 1000000; ++i) bytes.insert(bytes.end(), level.begin(), level.end());
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = Own(context.Resurrect());
  EXPECT_EQ(Shape(Kind::kArray, back.get()), std::make_pair(kPVMaxNestingDepth + 1, false));
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted("pvarray")});
}

// ---- memory per byte of the stream ----

// Each level of nesting claims the largest count and slots sized from a claim, or from the bytes
// left, would be held at every level at once. The slots of all levels together stay within 3
// bytes per byte of the stream: a reference for each element read (8 bytes of the stream at
// least), twice that in a buffer that has just doubled, and the old one until its elements move.
constexpr uint64_t kSlotBytesPerStreamByte = 3;
// Small next to what is claimed: at 8 bytes a reference, one claim of 10485760 elements would take
// 80 MiB, and 64 levels of them 5 GiB, while the limit for a stream of this size is 3 x 65536 =
// 196608 bytes.
constexpr size_t kClaimSize = 64 * 1024;

// 00 A0 00 00 is the largest count that is accepted, so the check of the count does not stop these
// claims and the size of the slot buffers is what gets tested.
const char kArrayClaimingAll[] = "00 00 00 11  00 A0 00 00";
const char kDictionaryClaimingAll[] = "00 00 00 10  00 A0 00 00";
const char kEmptyString[] = "00 00 00 07  00 00 00 00";

// levels, each once; then filler, repeated until the stream is kClaimSize bytes long.
TBytes Claims(const std::vector<std::string>& levels, const char* filler) {
  TBytes bytes;
  for (const std::string& level : levels) {
    const TBytes b = FromHex(level);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  const TBytes fill = FromHex(filler);
  while (bytes.size() + fill.size() <= kClaimSize)
    bytes.insert(bytes.end(), fill.begin(), fill.end());
  bytes.resize(kClaimSize);
  return bytes;
}

// With 63 arrays the innermost container is the 64th level, the deepest one still entered. One
// more would be refused for its nesting and its slots never be filled.
std::vector<std::string> Levels(int arrays, const char* innermost) {
  std::vector<std::string> levels(static_cast<size_t>(arrays), kArrayClaimingAll);
  levels.push_back(innermost);
  return levels;
}

struct ClaimCase {
  const char* what;
  TBytes bytes;
};

TEST(ResurrectContainers, SlotsStayWithinASmallMultipleOfTheStreamWhateverTheCountsClaim) {
  const ClaimCase cases[] = {
      // Tag 0 is unknown: every 4 bytes of zeros read as no value, and the innermost array reads
      // them all.
      {"63 arrays and a dictionary, then zeros",
       Claims(Levels(63, kDictionaryClaimingAll), "00 00 00 00")},
      {"63 arrays, then an array of empty strings",
       Claims(Levels(63, kArrayClaimingAll), kEmptyString)},
      {"63 arrays, then a dictionary of empty strings",
       Claims(Levels(63, kDictionaryClaimingAll), kEmptyString)},
      {"one array of empty strings", Claims({kArrayClaimingAll}, kEmptyString)},
      {"one set of empty strings", Claims({"00 00 01 00  00 A0 00 00"}, kEmptyString)},
  };
  for (const ClaimCase& c : cases) {
    TPVLogCapture capture;
    QNResetPeakSlotBytesForTesting();
    TPVResurrectContext context = ContextOver(c.bytes);
    PVRef<const void> back = Own(context.Resurrect());
    EXPECT_TRUE(back) << c.what;
    EXPECT_LE(QNGetPeakSlotBytesForTesting(), kSlotBytesPerStreamByte * c.bytes.size()) << c.what;
    // Each stream ends inside a claim that it cannot fill.
    EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted("pvtype")}) << c.what;
  }
}

// Containers that hold themselves; their callbacks take no references, so no cycle leaks.
const PVArrayCallBacks kUnretainedArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

// Makes a container that is reachable from itself, so following its elements never comes to an
// end.
struct SelfCase {
  const char* what;
  PVRef<const void> (*make)();
};

const SelfCase kSelfCases[] = {
    {"array holding itself",
     []() {
       PVArray* array = PVArrayCreateMutable(0, &kUnretainedArrayCallBacks);
       PVArrayAppendValue(array, array);
       return Own(array);
     }},
    {"dictionary holding itself as a value",
     []() {
       // Only the values use the callbacks without references, because only the value closes the
       // cycle.
       PVDictionary* dictionary =
           PVDictionaryCreateMutable(0, &kPVTypeDictionaryKeyCallBacks, &kUnretainedArrayCallBacks);
       PVRef<const PVString> key = PVAdopt(NewStr("self"));
       PVDictionaryAddValue(dictionary, key.get(), dictionary);
       return Own(dictionary);
     }},
    {"array holding itself twice",
     []() {
       // Two references per level double the paths at each step: without an early stop, 64 levels
       // would mean 2^64 visits.
       PVArray* array = PVArrayCreateMutable(0, &kUnretainedArrayCallBacks);
       PVArrayAppendValue(array, array);
       PVArrayAppendValue(array, array);
       return Own(array);
     }},
};

class HoldsItself : public testing::TestWithParam<SelfCase> {};

TEST_P(HoldsItself, FlattensToAnEmptyStream) {
  PVRef<const void> value = GetParam().make();
  TPVLogCapture capture;
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value.get());
  EXPECT_EQ(context.GetLength(), 0);
  EXPECT_FALSE(context.IsEnabled());
  EXPECT_EQ(capture.PlatformMessages(),
            std::vector<std::string>{"*** value nested deeper than 64 levels; not flattened"});
}

TEST_P(HoldsItself, HasAFiniteSizeEstimate) {
  PVRef<const void> value = GetParam().make();
  // Returning at all is the main check. The array counts 64 headers of 8 bytes, 512 in total; the
  // one that holds itself twice gives the same, because the first container beyond the bound ends
  // the whole walk.
  const PVIndex estimate = TPVFlattenContext::EstimateSize(value.get());
  EXPECT_GT(estimate, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, HoldsItself, testing::ValuesIn(kSelfCases),
                         CaseName<SelfCase>);

}  // namespace

// A derived context that overrides the scalar decoders sees every element of every container
// through them, at any depth: the containers' own way of reading the commonest elements is
// the base class's alone.
TEST(ResurrectContainers, ADerivedContextsDecodersReadEveryElement) {
  class TCounting : public TPVResurrectContext {
   public:
    using TPVResurrectContext::TPVResurrectContext;
    const PVString* ResurrectPVString() override {
      ++strings;
      return TPVResurrectContext::ResurrectPVString();
    }
    const PVNumber* ResurrectPVNumber() override {
      ++numbers;
      return TPVResurrectContext::ResurrectPVNumber();
    }
    const PVBoolean* ResurrectPVBoolean() override {
      ++booleans;
      return TPVResurrectContext::ResurrectPVBoolean();
    }
    int strings = 0, numbers = 0, booleans = 0;
  };
  PVRef<const void> graph = Own(Array(
      {Dictionary({NewStr("a"), Num(kPVNumberSInt32Type, 1), NewStr("b"), PVBooleanGetTrue()}),
       Set({NewStr("c"), Array({Num(kPVNumberSInt64Type, 2), NewStr("d")})}),
       PVBooleanGetFalse()}));
  const TBytes bytes = FlattenToBytes(graph.get());
  TCounting context(reinterpret_cast<uintptr_t>(bytes.data()), bytes.size());
  PVRef<const void> back = Own(context.Resurrect());
  EXPECT_TRUE(PVEqual(back.get(), graph.get()));
  EXPECT_EQ(context.strings, 4);
  EXPECT_EQ(context.numbers, 2);
  EXPECT_EQ(context.booleans, 2);
}
