/*
 * Checks code point sets through their public functions, mostly with tables of named inputs and
 * the sorted, merged ranges expected from them. Small helpers build a set from ranges and read its
 * ranges back, so most tests come down to comparing two vectors. The bitmap tests pin exact byte
 * offsets first, then send sets through the bitmap and back, then feed malformed bitmaps. The
 * deferred tests count calls of a range maker through a shared atomic counter, which a test must
 * reset before it relies on the number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/value/pv_character_set.h"
#include "platform/value/pv_data.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/value_test_support.h"

// Beside the type (global), where the matchers look for them.
static bool operator==(const PVCodePointRange& a, const PVCodePointRange& b) {
  return a.first == b.first && a.last == b.last;
}
// Switches the stream back to decimal at the end, because std::hex is sticky and would change how
// later numbers print.
static std::ostream& operator<<(std::ostream& os, const PVCodePointRange& r) {
  return os << std::hex << "[" << r.first << "," << r.last << "]" << std::dec;
}

namespace {

using pv_test::Describe;

using Ranges = std::vector<PVCodePointRange>;

// The ranges may be unsorted, overlapping or reversed, since the create function normalises them.
// An empty vector is fine even if its data() is null: a null pointer is refused only with a
// positive count.
PVRef<const PVCharacterSet> FromRanges(const Ranges& ranges) {
  return PVAdopt(
      PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
}

// Asks twice: a null buffer gets the count, then a buffer of that size gets the ranges. On a
// deferred set the first call already makes the ranges. A null set counts 0 and gives an empty
// vector.
Ranges RangesOf(const PVCharacterSet* set) {
  Ranges out(static_cast<size_t>(PVCharacterSetGetRanges(set, nullptr, 0)));
  PVCharacterSetGetRanges(set, out.data(), static_cast<PVIndex>(out.size()));
  return out;
}

PVRef<const PVData> Bytes(const std::vector<uint8_t>& bytes) {
  return PVAdopt(PVDataCreate(bytes.data(), static_cast<PVIndex>(bytes.size())));
}

// ---- the bitmap representation, byte by byte ----

struct LayoutCase {
  const char* name;
  // Goes through FromRanges, so order does not matter: planes_2_and_16 lists its plane 16 member
  // first.
  Ranges members;
  // 8192 bytes for plane 0, plus 8193 for each higher plane that has members.
  size_t length;
  std::vector<std::pair<size_t, uint8_t>> nonZero;  // every byte not listed is 0
};

// In across_planes, 0xFFFE and 0xFFFF are bits 6 and 7 of byte 8191, hence 0xC0. Then 0x10000 and
// 0x10001 are bits 0 and 1 behind the plane byte, hence 0x03 at 8193. In planes_2_and_16, the nine
// points from 0x20000 fill one byte and one bit of the next, and 0x10FFFF is the top bit of the
// buffer's last byte.
const LayoutCase kLayoutCases[] = {
    // Bits 1, 2, 3 of byte 12 (0x61 >> 3): 0x0E.
    {"abc", {{0x61, 0x63}}, 8192, {{12, 0x0E}}},
    // Plane record 1 at 8192: its plane byte, then bit 0 of byte 7872 (0xF600 >> 3).
    {"abc_and_U+1F600",
     {{0x61, 0x63}, {0x1F600, 0x1F600}},
     16385,
     {{12, 0x0E}, {8192, 0x01}, {8192 + 1 + 7872, 0x01}}},
    {"empty", {}, 8192, {}},
    // A range across the plane boundary sets the top of plane 0 and the start of plane 1.
    {"across_planes", {{0xFFFE, 0x10001}}, 16385, {{8191, 0xC0}, {8192, 0x01}, {8193, 0x03}}},
    // Only the planes with members get a record, in ascending order.
    {"planes_2_and_16",
     {{0x10FFFF, 0x10FFFF}, {0x20000, 0x20008}},
     8192 + 2 * 8193,
     {{8192, 0x02}, {8193, 0xFF}, {8194, 0x01}, {8192 + 8193, 0x10}, {8192 + 8193 + 8192, 0x80}}},
};

class BitmapLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(BitmapLayoutTest, IsPlaneZeroThenOneRecordPerPlaneWithMembers) {
  const LayoutCase& test = GetParam();
  PVRef<const PVCharacterSet> set = FromRanges(test.members);
  PVRef<const PVData> bitmap = PVAdopt(PVCharacterSetCreateBitmapRepresentation(set.get()));
  ASSERT_TRUE(bitmap);
  // Stops the test on a mismatch, because the comparison below reads test.length bytes from the
  // buffer and would run past a shorter one.
  ASSERT_EQ(static_cast<size_t>(PVDataGetLength(bitmap.get())), test.length);
  // Starts from all zeros and compares the whole buffer, so a stray bit anywhere fails, not just a
  // wrong listed byte.
  std::vector<uint8_t> expected(test.length, 0);
  for (auto [offset, byte] : test.nonZero) expected[offset] = byte;
  const uint8_t* bytes = PVDataGetBytePtr(bitmap.get());
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + test.length), expected);

  // The reader scans plane by plane, so the across_planes range comes back as a piece ending at
  // 0xFFFF and one starting at 0x10000. They touch, and must be joined for the ranges to match.
  PVRef<const PVCharacterSet> back =
      PVAdopt(PVCharacterSetCreateWithBitmapRepresentation(bitmap.get()));
  EXPECT_EQ(RangesOf(back.get()), RangesOf(set.get()));
}

INSTANTIATE_TEST_SUITE_P(Sets, BitmapLayoutTest, testing::ValuesIn(kLayoutCases),
                         [](const testing::TestParamInfo<LayoutCase>& layout) {
                           // Test names may not contain '+', so abc_and_U+1F600 becomes
                           // abc_and_U_1F600.
                           std::string name = layout.param.name;
                           for (char& c : name) c = c == '+' ? '_' : c;
                           return name;
                         });

// Dense and ragged shapes: every run boundary lands at another bit of a 64-bit word.
TEST(BitmapRoundTripTest, GivesBackTheSameSet) {
  Ranges everyThird;  // a CJK-like dense plane with holes
  // Each range covers c and c + 1 and leaves c + 2 out, so none touch and none merge. As 64 leaves
  // a remainder of 1 when divided by 3, the pattern shifts by one bit from word to word.
  for (uint32_t c = 0x4E00; c < 0x9FFF; c += 3) everyThird.push_back({c, c + 1});
  Ranges sixtyFours;  // runs that start and end on and next to word boundaries
  // The first run is 0x2003F to 0x2007F: it starts on the last bit of one word and fills the next
  // word to its end. The 63 points that follow are a hole, which keeps the runs apart.
  for (uint32_t c = 0x20000; c < 0x21000; c += 128) sixtyFours.push_back({c + 63, c + 64 + 63});
  // The everything case leaves a run open at the end of each plane, so it comes back as one range
  // only if the planes' pieces are joined.
  const std::pair<const char*, Ranges> cases[] = {
      {"all_of_plane_0", {{0, 0xFFFF}}},
      {"everything", {{0, 0x10FFFF}}},
      {"every_third_in_cjk", everyThird},
      {"word_edges", sixtyFours},
      {"single_points",
       {{0, 0}, {63, 63}, {64, 64}, {0xFFFF, 0xFFFF}, {0x10000, 0x10000}, {0x10FFFF, 0x10FFFF}}},
  };
  for (const auto& [name, ranges] : cases) {
    SCOPED_TRACE(name);
    PVRef<const PVCharacterSet> set = FromRanges(ranges);
    PVRef<const PVData> bitmap = PVAdopt(PVCharacterSetCreateBitmapRepresentation(set.get()));
    PVRef<const PVCharacterSet> back =
        PVAdopt(PVCharacterSetCreateWithBitmapRepresentation(bitmap.get()));
    ASSERT_TRUE(back);
    // Equality compares the stored ranges, so the set read back must have the same merged form,
    // not merely the same members. Equal sets must then hash alike too.
    EXPECT_TRUE(PVEqual(back.get(), set.get()));
    EXPECT_EQ(PVHash(back.get()), PVHash(set.get()));
    EXPECT_EQ(PVCharacterSetGetCount(back.get()), PVCharacterSetGetCount(set.get()));
  }
}

TEST(BitmapReadTest, RejectsWrongLengthsAndPlaneNumbers) {
  // A bitmap of plane 0 followed by records with these plane bytes, then extra bytes.
  auto bitmap = [](std::vector<uint8_t> planes, size_t extra = 0, long cut = 0) {
    std::vector<uint8_t> bytes(8192, 0);
    for (uint8_t plane : planes) {
      bytes.push_back(plane);
      // Fills the record with 0x11 so that its planes have members, which the placement checks at
      // the end of the test use.
      bytes.resize(bytes.size() + 8192, 0x11);
    }
    // Cutting one byte from a lone plane 0 leaves 8191, less than a plane. Cutting one from a
    // single record leaves 8192 bytes after plane 0, not a whole number of 8193-byte records.
    bytes.resize(bytes.size() + extra - static_cast<size_t>(cut), 0);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  std::vector<uint8_t> allPlanes;
  for (uint8_t p = 1; p <= 16; ++p) allPlanes.push_back(p);
  std::vector<uint8_t> seventeen = allPlanes;
  // One record more than there are planes above 0. The plane byte itself stays a valid number,
  // unlike in plane_byte_17.
  seventeen.push_back(16);
  // Plane bytes must rise strictly, starting above 0. That one rule refuses plane byte 0, the
  // descending pair and the repeated pair.
  const Case cases[] = {
      {"plane_0_only", bitmap({}), true},
      {"all_sixteen_records", bitmap(allPlanes), true},
      {"one_byte_short", bitmap({}, 0, 1), false},
      {"one_byte_long", bitmap({}, 1), false},
      {"record_cut_short", bitmap({1}, 0, 1), false},
      {"empty_data", {}, false},
      {"plane_byte_0", bitmap({0}), false},
      {"plane_byte_17", bitmap({17}), false},
      {"descending", bitmap({2, 1}), false},
      {"repeated", bitmap({3, 3}), false},
      {"seventeen_records", bitmap(seventeen), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PVRef<const PVData> data = Bytes(test.bytes);
    PVRef<const PVCharacterSet> set =
        PVAdopt(PVCharacterSetCreateWithBitmapRepresentation(data.get()));
    EXPECT_EQ(static_cast<bool>(set), test.accepted);
  }
  EXPECT_EQ(PVCharacterSetCreateWithBitmapRepresentation(nullptr), nullptr);
  EXPECT_EQ(PVCharacterSetCreateBitmapRepresentation(nullptr), nullptr);

  // The record's plane byte places its bits: 0x11 is code points 0 and 4 of every 8.
  PVRef<const PVData> plane5 = Bytes(bitmap({5}));
  PVRef<const PVCharacterSet> set =
      PVAdopt(PVCharacterSetCreateWithBitmapRepresentation(plane5.get()));
  // Offset 4 is bit 4 of the record's first bitmap byte, set in 0x11; offset 5 is bit 5, which is
  // clear.
  EXPECT_TRUE(PVCharacterSetIsLongCharacterMember(set.get(), 0x50004));
  EXPECT_FALSE(PVCharacterSetIsLongCharacterMember(set.get(), 0x50005));
  // Two bits of each 8 are set, a quarter of the plane: 16384 members.
  EXPECT_EQ(PVCharacterSetGetCount(set.get()), 65536 / 4);
  EXPECT_FALSE(PVCharacterSetHasMemberInPlane(set.get(), 0));
  EXPECT_TRUE(PVCharacterSetHasMemberInPlane(set.get(), 5));
}

// ---- making sets ----

TEST(CharacterSetTest, RangesAreSortedAndMerged) {
  struct Case {
    const char* name;
    Ranges input;
    Ranges expected;
  };
  // Ranges merge when the next one starts at most one past the last: 0x43 follows 0x42, so the
  // touching case gives one range. In the last case the first range is cut at 0x10FFFF, while the
  // second starts beyond it and is dropped.
  const Case cases[] = {
      {"unordered", {{0x70, 0x72}, {0x41, 0x42}}, {{0x41, 0x42}, {0x70, 0x72}}},
      {"overlapping", {{0x41, 0x50}, {0x45, 0x60}}, {{0x41, 0x60}}},
      {"touching", {{0x41, 0x42}, {0x43, 0x43}}, {{0x41, 0x43}}},
      {"contained", {{0x41, 0x60}, {0x45, 0x46}}, {{0x41, 0x60}}},
      {"reversed_is_empty", {{0x63, 0x61}, {0x30, 0x30}}, {{0x30, 0x30}}},
      {"past_the_last_code_point",
       {{0x10FFF0, 0x7FFFFFFF}, {0x110000, 0x110005}},
       {{0x10FFF0, 0x10FFFF}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(RangesOf(FromRanges(test.input).get()), test.expected);
  }
  // At most capacity ranges are written; the count is always the whole.
  PVRef<const PVCharacterSet> three = FromRanges({{1, 1}, {3, 3}, {5, 5}});
  // Filled with a marker value, so that a write past the given capacity of 1 would show in out[1].
  PVCodePointRange out[2] = {{9, 9}, {9, 9}};
  EXPECT_EQ(PVCharacterSetGetRanges(three.get(), out, 1), 3);
  EXPECT_EQ(out[0], (PVCodePointRange{1, 1}));
  EXPECT_EQ(out[1], (PVCodePointRange{9, 9}));
}

TEST(CharacterSetTest, CharactersInRange) {
  struct Case {
    PVRange range;
    bool made;
    Ranges expected;
  };
  // A negative location or length gives no set, while a zero length or a start past the last code
  // point gives an empty one. With location 5 and length INT64_MAX, location + length would
  // overflow, so the code under test must compare the length with the room left before it adds.
  const Case cases[] = {
      {{0x61, 3}, true, {{0x61, 0x63}}},
      {{0x61, 0}, true, {}},
      {{0x10FFFE, 10}, true, {{0x10FFFE, 0x10FFFF}}},
      {{0x110000, 1}, true, {}},
      {{5, INT64_MAX}, true, {{5, 0x10FFFF}}},
      {{-1, 2}, false, {}},
      {{0, -1}, false, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.range.location << "+" << test.range.length);
    PVRef<const PVCharacterSet> set =
        PVAdopt(PVCharacterSetCreateWithCharactersInRange(test.range));
    ASSERT_EQ(static_cast<bool>(set), test.made);
    // The refused cases have no set to read, and the assertion above has already confirmed that.
    if (set) {
      EXPECT_EQ(RangesOf(set.get()), test.expected);
    }
  }
}

TEST(CharacterSetTest, CharactersInStringJoinPairsAndKeepLoneSurrogates) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    Ranges expected;
  };
  // The high surrogate lands at index 1023, the last unit of the first chunk, and its partner
  // opens the next. The pair joins only if the pending high surrogate is carried from chunk to
  // chunk.
  std::vector<uint16_t> pairAcrossChunks(1023, 'a');  // a pair that straddles 1024 units
  pairAcrossChunks.insert(pairAcrossChunks.end(), {0xD83D, 0xDE00});
  // In two_highs_then_low the second high surrogate shows that the first is alone, so 0xD800 is
  // stored as itself and the second pairs with 0xDC00 to give 0x10000. In high_at_end no unit
  // follows to settle the pending one, so it has to be stored after the loop.
  const Case cases[] = {
      {"letters", {'c', 'a', 'b', 'a'}, {{0x61, 0x63}}},
      {"pair", {0xD83D, 0xDE00}, {{0x1F600, 0x1F600}}},
      {"lone_high_then_letter", {0xD83D, 'x'}, {{'x', 'x'}, {0xD83D, 0xD83D}}},
      {"lone_low", {0xDE00}, {{0xDE00, 0xDE00}}},
      {"high_at_end", {'x', 0xDBFF}, {{'x', 'x'}, {0xDBFF, 0xDBFF}}},
      {"two_highs_then_low", {0xD800, 0xD800, 0xDC00}, {{0xD800, 0xD800}, {0x10000, 0x10000}}},
      {"pair_across_chunks", pairAcrossChunks, {{'a', 'a'}, {0x1F600, 0x1F600}}},
      {"empty", {}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PVRef<const PVString> string = PVAdopt(
        PVStringCreateWithCharacters(test.units.data(), static_cast<PVIndex>(test.units.size())));
    PVRef<const PVCharacterSet> set =
        PVAdopt(PVCharacterSetCreateWithCharactersInString(string.get()));
    ASSERT_TRUE(set);
    EXPECT_EQ(RangesOf(set.get()), test.expected);
  }
  EXPECT_EQ(PVCharacterSetCreateWithCharactersInString(nullptr), nullptr);
}

TEST(CharacterSetTest, MutableAddsMergeInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<PVRange> adds;
    Ranges expected;
  };
  // The adds are location and length, the expected ranges first and last. In
  // gap_filled_joins_three, {2, 7} means 2 to 8: it touches 1 and 9 and covers 5, so three ranges
  // collapse into 1 to 9. In inserted_between, 5 touches neither neighbour, and the range of 9 has
  // to move up to make room.
  const Case cases[] = {
      {"ascending_points_merge", {{1, 1}, {2, 1}, {3, 1}}, {{1, 3}}},
      {"descending_points_merge", {{3, 1}, {2, 1}, {1, 1}}, {{1, 3}}},
      {"gap_filled_joins_three", {{1, 1}, {5, 1}, {9, 1}, {2, 7}}, {{1, 9}}},
      {"inserted_between", {{1, 1}, {9, 1}, {5, 1}}, {{1, 1}, {5, 5}, {9, 9}}},
      {"covering_swallows", {{3, 1}, {6, 1}, {0, 20}}, {{0, 19}}},
      {"ignored", {{-1, 5}, {0x110000, 1}, {7, 0}}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PVRef<PVCharacterSet> set = PVAdopt(PVCharacterSetCreateMutable());
    for (PVRange range : test.adds) PVCharacterSetAddCharactersInRange(set.get(), range);
    EXPECT_EQ(RangesOf(set.get()), test.expected);
    // A mutable set equals an immutable one with the same ranges: mutability and spare capacity
    // take no part in equality.
    EXPECT_TRUE(PVEqual(set.get(), FromRanges(test.expected).get()));
  }
  // Immutable sets refuse additions.
  PVRef<const PVCharacterSet> fixed = FromRanges({{1, 1}});
  // The cast only satisfies the signature. The function looks at the object's own mutable flag and
  // returns before it writes.
  PVCharacterSetAddCharactersInRange(const_cast<PVCharacterSet*>(fixed.get()), PVRangeMake(5, 1));
  EXPECT_EQ(RangesOf(fixed.get()), (Ranges{{1, 1}}));
}

TEST(CharacterSetTest, MembershipPlanesCountAndDescription) {
  PVRef<const PVCharacterSet> set =
      FromRanges({{0x61, 0x63}, {0x1F600, 0x1F600}, {0x10FFFF, 0x10FFFF}});
  // Probes both sides of each range end, where an off-by-one in the binary search would show.
  const std::pair<uint32_t, bool> members[] = {{0x60, false},    {0x61, true},     {0x63, true},
                                               {0x64, false},    {0x1F600, true},  {0x1F601, false},
                                               {0x10FFFF, true}, {0x110000, false}};
  for (auto [c, member] : members)
    EXPECT_EQ(PVCharacterSetIsLongCharacterMember(set.get(), c), member) << c;
  // Plane 16 has a member through 0x10FFFF alone. Plane numbers outside 0 to 16 answer false.
  const std::pair<PVIndex, bool> planes[] = {{0, true},  {1, true},   {2, false}, {15, false},
                                             {16, true}, {17, false}, {-1, false}};
  for (auto [plane, has] : planes)
    EXPECT_EQ(PVCharacterSetHasMemberInPlane(set.get(), plane), has) << plane;
  // Three letters and two single points; the full range below counts 17 planes of 65536, which is
  // 0x110000.
  EXPECT_EQ(PVCharacterSetGetCount(set.get()), 5);
  EXPECT_EQ(PVCharacterSetGetCount(FromRanges({{0, 0x10FFFF}}).get()), 0x110000);
  EXPECT_EQ(Describe(set.get()), "<character set: U+0061-U+0063, U+1F600, U+10FFFF>");
  EXPECT_EQ(Describe(FromRanges({}).get()), "<character set: empty>");
}

}  // namespace

namespace {

// A maker that reads its bytes as little-endian pairs of 32-bit code points, counts its calls,
// and refuses a length that is not whole pairs.
std::atomic<int> sMakerCalls{0};
// The counter is atomic because threads that ask a deferred set at once may each run the maker.
// Pairs are passed on as they come, unsorted or out of range, since the set normalises what the
// maker appends.
bool PairsMaker(const uint8_t* bytes, PVIndex length, PVCharacterSetRangeSink& out) {
  sMakerCalls.fetch_add(1);
  if (length % 8 != 0) return false;
  for (PVIndex i = 0; i < length; i += 8) {
    uint32_t first, last;
    // Copied with memcpy because the byte pointer carries no promise of alignment for a 32-bit
    // read.
    std::memcpy(&first, bytes + i, 4);
    std::memcpy(&last, bytes + i + 4, 4);
    PVCharacterSetRangeSinkAppend(out, first, last);
  }
  return true;
}

// The inverse of PairsMaker: 8 bytes per range, first then last. Both sides copy in the host's
// byte order, so they agree with each other on any host.
std::vector<uint8_t> PairBytes(const Ranges& ranges) {
  std::vector<uint8_t> bytes(ranges.size() * 8);
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::memcpy(bytes.data() + 8 * i, &ranges[i].first, 4);
    std::memcpy(bytes.data() + 8 * i + 4, &ranges[i].last, 4);
  }
  return bytes;
}

PVRef<const PVCharacterSet> Deferred(const std::vector<uint8_t>& bytes) {
  return PVAdopt(
      PVCharacterSetCreateDeferred(bytes.data(), static_cast<PVIndex>(bytes.size()), PairsMaker));
}

// A deferred set answers every question as the set made at once from the same ranges, and its
// maker runs once, when the first question comes, from a copy of the bytes.
TEST(DeferredCharacterSetTest, AnswersAsTheSetMadeAtOnce) {
  // The third case is out of order and overlaps: 0x50 to 0x62 bridges the other two, so one range,
  // 0x41 to 0x7A, is expected. The last case ends with a range past the last code point, which
  // both ways of making the set must drop. The empty case has a source of length 0.
  const Ranges cases[] = {{},
                          {{0x41, 0x5A}},
                          {{0x61, 0x7A}, {0x41, 0x5A}, {0x50, 0x62}},
                          {{0x20, 0x7E},
                           {0xA0, 0x17F},
                           {0x1F600, 0x1F64F},
                           {0x10FFFF, 0x10FFFF},
                           {0x110000, 0x110005}}};
  for (const Ranges& ranges : cases) {
    std::vector<uint8_t> bytes = PairBytes(ranges);
    // Reset for each case, so that the counts below belong to this set alone.
    sMakerCalls = 0;
    PVRef<const PVCharacterSet> deferred = Deferred(bytes);
    ASSERT_TRUE(deferred);
    std::fill(bytes.begin(), bytes.end(), uint8_t{0xEE});  // the set keeps its own copy
    EXPECT_EQ(sMakerCalls.load(), 0);
    PVRef<const PVCharacterSet> eager = FromRanges(ranges);
    // The first question, and so the one that runs the maker, after the caller's bytes have been
    // overwritten.
    EXPECT_EQ(RangesOf(deferred.get()), RangesOf(eager.get()));
    EXPECT_EQ(sMakerCalls.load(), 1);
    // Asked in both directions, so that the deferred set stands once on each side of the
    // comparison.
    EXPECT_TRUE(PVEqual(deferred.get(), eager.get()));
    EXPECT_TRUE(PVEqual(eager.get(), deferred.get()));
    EXPECT_EQ(PVHash(deferred.get()), PVHash(eager.get()));
    EXPECT_EQ(Describe(deferred.get()), Describe(eager.get()));
    EXPECT_EQ(PVCharacterSetGetCount(deferred.get()), PVCharacterSetGetCount(eager.get()));
    EXPECT_EQ(PVCharacterSetIsLongCharacterMember(deferred.get(), 0x41),
              PVCharacterSetIsLongCharacterMember(eager.get(), 0x41));
    EXPECT_EQ(PVCharacterSetHasMemberInPlane(deferred.get(), 1),
              PVCharacterSetHasMemberInPlane(eager.get(), 1));
    PVRef<const PVData> a = PVAdopt(PVCharacterSetCreateBitmapRepresentation(deferred.get()));
    PVRef<const PVData> b = PVAdopt(PVCharacterSetCreateBitmapRepresentation(eager.get()));
    EXPECT_TRUE(PVEqual(a.get(), b.get()));
    // Still one call after all the questions above: the published ranges are reused.
    EXPECT_EQ(sMakerCalls.load(), 1);
    // None of the questions may leave an extra reference on the set.
    EXPECT_EQ(PVGetRetainCount(deferred.get()), 1);
  }
}

TEST(DeferredCharacterSetTest, RefusedBytesMakeTheEmptySetAndBadArgumentsNoSet) {
  // Three bytes are not a whole pair, so PairsMaker returns false. Creation still succeeds because
  // the maker has not run yet; the refusal shows later, as a set without ranges.
  const std::vector<uint8_t> odd = {1, 2, 3};
  PVRef<const PVCharacterSet> refused = Deferred(odd);
  ASSERT_TRUE(refused);
  EXPECT_EQ(PVCharacterSetGetRanges(refused.get(), nullptr, 0), 0);
  EXPECT_TRUE(PVEqual(refused.get(), FromRanges({}).get()));
  // A null maker, a negative length and null bytes with a positive length are refused at creation,
  // before anything is allocated.
  EXPECT_EQ(PVCharacterSetCreateDeferred(odd.data(), 3, nullptr), nullptr);
  EXPECT_EQ(PVCharacterSetCreateDeferred(odd.data(), -1, PairsMaker), nullptr);
  EXPECT_EQ(PVCharacterSetCreateDeferred(nullptr, 3, PairsMaker), nullptr);
}

// Threads that ask a shared deferred set at once all see one and the same ranges.
TEST(DeferredCharacterSetTest, ThreadsAskingAtOnceSeeOneSetOfRanges) {
  Ranges ranges;
  // Gives 1334 separate ranges, since the hole at c + 2 prevents merging.
  for (uint32_t c = 0; c < 4000; c += 3) ranges.push_back(PVCodePointRange{c, c + 1});
  const std::vector<uint8_t> bytes = PairBytes(ranges);
  const Ranges expected = RangesOf(FromRanges(ranges).get());
  for (int round = 0; round < 20; ++round) {
    // A new set each round, because a set publishes its ranges once and so offers just one chance
    // for threads to race.
    PVRef<const PVCharacterSet> shared = Deferred(bytes);
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes its own element without a lock.
    std::vector<Ranges> seen(8);
    std::vector<std::thread> threads;
    for (Ranges& out : seen) threads.emplace_back([&] { out = RangesOf(shared.get()); });
    // All threads must be joined before seen is read, and before shared and seen, captured by
    // reference, go out of scope.
    for (std::thread& thread : threads) thread.join();
    for (const Ranges& got : seen) ASSERT_EQ(got, expected) << "round " << round;
  }
}

}  // namespace
