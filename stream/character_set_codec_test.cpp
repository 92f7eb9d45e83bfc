/*
 * Holds the character-set codec to fixed bytes, to round trips, and to the set that the same blob
 * gives by way of an expanded bitmap. A set is flattened, a context over the bytes resurrects it,
 * and the two are compared by value, while the cursor shows what was consumed and a log capture
 * what was reported. A stream starts with 8 bytes of big-endian tag and payload length; the blob
 * after them has its integers in host order, so the fixed bytes are those of a little-endian host.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/value.h"
#include "stream/compressed_bitmap.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_test_support.h"

namespace {

using Bytes = stream_test::TBytes;
using stream_test::ContextOver;
using stream_test::FlattenToBytes;
using stream_test::FromHex;

// Ranges include both ends, so {0x61, 0x63} is three characters. An empty list must give an empty
// set, not null: the cases below assert it.
PVRef<const PVCharacterSet> SetOf(std::initializer_list<PVCodePointRange> ranges) {
  return PVAdopt(
      PVCharacterSetCreateWithRanges(ranges.begin(), static_cast<PVIndex>(ranges.size())));
}

std::string Corrupted(const char* label) {
  // The fixed text takes 36 characters and the terminator one, which leaves 43 for the label;
  // snprintf would cut a longer one and the comparison would then fail.
  char message[80];
  std::snprintf(message, sizeof message, "ERROR: Quenra got corrupted data. (%s)", label);
  return message;
}

struct StreamCase {
  const char* what;
  PVRef<const PVCharacterSet> set;
  // Left empty by the round-trip cases, which do not compare bytes.
  Bytes stream;
};

TEST(CharacterSetCodec, GoldenStreams) {
  // In the first case tag 0x1B is 27 and 0x12 is an 18-byte payload. U+0061 to U+0063 are bits 1
  // to 3 of byte 12, so 6 fill words are followed by the literal 0E 00 and 4089 more fill words: 6
  // + 1 + 4089 = 4096 words, or 8192 bytes. The last case adds a plane number and 8192 more bytes,
  // 16385 in all, so its final byte stands alone after the groups.
  StreamCase cases[] = {
      {"{a,b,c}: 26 bytes", SetOf({{0x61, 0x63}}),
       FromHex("0000001B 00000012 00000000 00200000 0000 0600 0100 0E00 F90F")},
      {"empty set", SetOf({}), FromHex("0000001B 0000000C 00000000 00200000 0000 0010")},
      {"all of plane 0: mode 1", SetOf({{0, 0xFFFF}}),
       FromHex("0000001B 0000000C 01000000 00200000 0000 0010")},
      {"{a,b,c,U+1F600}: one plane record, odd length", SetOf({{0x61, 0x63}, {0x1F600, 0x1F600}}),
       FromHex("0000001B 0000001F 00000000 01400000 0000 0600 0100 0E00 F90F 0100 0100 5F0F 0100 "
               "0001 9F00 00")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set) << c.what;
    EXPECT_EQ(FlattenToBytes(c.set.get()), c.stream) << c.what;

    TPVLogCapture capture;
    TPVResurrectContext context = ContextOver(c.stream);
    PVRef<const void> back = PVAdopt(context.Resurrect());
    // Resurrect checks only the blob's layout, so wrong members show up in this comparison and not
    // as a null result.
    EXPECT_TRUE(PVEqual(back.get(), c.set.get())) << c.what;
    EXPECT_EQ(context.GetCursor(), c.stream.data() + c.stream.size()) << c.what;
    EXPECT_TRUE(capture.SystemMessages().empty()) << c.what;
    EXPECT_TRUE(capture.PlatformMessages().empty()) << c.what;
  }
}

// Covers what one plane cannot. Plane numbers may skip, as from 2 to 16, but must ascend. A range
// such as 0x10000 to 0x2FFFF is closed at the end of plane 1 and has to be joined again with the
// run that starts plane 2, or the sets would differ.
TEST(CharacterSetCodec, RoundTripsSetsOfEveryShape) {
  StreamCase cases[] = {
      {"Latin coverage",
       SetOf({{0x20, 0x7E}, {0xA0, 0x17F}, {0x2018, 0x201E}, {0x20AC, 0x20AC}}),
       {}},
      {"CJK-like block", SetOf({{0x3000, 0x30FF}, {0x4E00, 0x9FFF}, {0xFF00, 0xFFEF}}), {}},
      {"every other code point of plane 0", SetOf({{1, 1}, {3, 3}, {5, 5}, {0xFFFD, 0xFFFD}}), {}},
      {"planes 1 and 2: two records",
       SetOf({{0x41, 0x41}, {0x1F300, 0x1F5FF}, {0x20000, 0x2A6DF}}),
       {}},
      {"planes 1, 2 and 16: three records", SetOf({{0x10000, 0x2FFFF}, {0x100000, 0x10FFFF}}), {}},
      {"all of Unicode", SetOf({{0, 0x10FFFF}}), {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set) << c.what;
    const Bytes stream = FlattenToBytes(c.set.get());
    ASSERT_GE(stream.size(), 8u) << c.what;
    TPVResurrectContext context = ContextOver(stream);
    PVRef<const void> back = PVAdopt(context.Resurrect());
    EXPECT_TRUE(PVEqual(back.get(), c.set.get())) << c.what;
    EXPECT_EQ(context.GetCursor(), stream.data() + stream.size()) << c.what;
  }
}

// Separates two outcomes. A length that cannot be read or that the region cannot supply fails the
// context with one report. A payload that is there but makes no set gives null quietly and is
// still skipped whole, so the value after it can be read.
TEST(CharacterSetCodec, PayloadsThatMakeNoSet) {
  struct Case {
    const char* what;
    const char* stream;
    const char* report;  // null: no report, and the context goes on
    // The 8 bytes of tag and length plus the payload: a 12-byte blob gives 20. For length 0 it is
    // 8, which leaves the trailing 00000007 unread.
    size_t consumed;     // when there is no report
  } cases[] = {
      {"payload length 0", "0000001B 00000000 00000007", nullptr, 8},
      {"payload length FF FF FF FF", "0000001B FFFFFFFF 00000000 00200000 0000 0010", "pvcharset",
       0},
      {"payload length 80 00 00 00", "0000001B 80000000", "pvcharset", 0},
      {"payload longer than the region", "0000001B 00000020 00000000 00200000 0000 0010",
       "pvcharset", 0},
      {"length field cut short", "0000001B 0000", "pvindex", 0},
      {"malformed blob: fill run past its length", "0000001B 0000000C 00000000 00200000 0000 0020",
       nullptr, 20},
      {"malformed blob: shorter than its header", "0000001B 00000004 00000000", nullptr, 12},
      {"well-formed blob, not a bitmap representation",
       "0000001B 0000000C 00000000 64000000 0000 3200", nullptr, 20},
      {"well-formed blob longer than any bitmap representation",
       "0000001B 00000010 00000000 FCFF0300 0000 FFFF 0000 FFFF", nullptr, 24},
  };
  for (const auto& c : cases) {
    const Bytes stream = FromHex(c.stream);
    TPVLogCapture capture;
    TPVResurrectContext context = ContextOver(stream);
    EXPECT_EQ(context.Resurrect(), nullptr) << c.what;
    EXPECT_TRUE(capture.PlatformMessages().empty()) << c.what;
    if (c.report != nullptr) {
      // Comparing the whole list also checks that a failure is reported once. A length field cut
      // short is reported by the index reader, hence its own label.
      EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted(c.report)}) << c.what;
      EXPECT_TRUE(context.HasFailed()) << c.what;
    } else {
      EXPECT_TRUE(capture.SystemMessages().empty()) << c.what;
      EXPECT_FALSE(context.HasFailed()) << c.what;
      EXPECT_EQ(context.GetCursor(), stream.data() + c.consumed) << c.what;
    }
  }
}

TEST(CharacterSetCodec, FailedContextReportsNothingMore) {
  const Bytes stream = FromHex("0000001B FFFFFFFF 0000001B 00000000");
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(stream);
  EXPECT_EQ(context.Resurrect(), nullptr);
  // Called directly, without a tag being read first, so the character-set reader itself has to
  // stay silent on a context that has already failed.
  EXPECT_EQ(context.ResurrectPVCharacterSet(), nullptr);
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{Corrupted("pvcharset")});
}

TEST(CharacterSetCodec, TheSetOutlivesTheRegion) {
  Bytes stream = FromHex("0000001B 00000012 00000000 00200000 0000 0600 0100 0E00 F90F");
  PVRef<const void> set;
  {
    // The inner scope ends the context before the set is used.
    TPVResurrectContext context = ContextOver(stream);
    set = PVAdopt(context.Resurrect());
  }
  // Swapping with a temporary frees the buffer at the end of the statement, where clear() would
  // keep it allocated. It has to come before the comparison: the set's ranges are made late, and
  // must come from its own copy of the blob.
  Bytes().swap(stream);  // the region is gone
  PVRef<const PVCharacterSet> expected = SetOf({{0x61, 0x63}});
  EXPECT_TRUE(PVEqual(set.get(), expected.get()));
}

// A set written again is written from the blob it kept the first time: the same bytes, and no
// second blob. A mutable set keeps none (it may change) and is written afresh each time.
TEST(CharacterSetCodec, WritingAgainGivesTheSameBytes) {
  PVRef<PVCharacterSet> growing = PVAdopt(PVCharacterSetCreateMutable());
  // PVRange is a start and a count, so this adds 0x61 to 0x63, unlike the first and last pairs
  // that SetOf takes.
  PVCharacterSetAddCharactersInRange(growing.get(), PVRange{0x61, 3});
  const Bytes abc = FromHex("0000001B 00000012 00000000 00200000 0000 0600 0100 0E00 F90F");
  EXPECT_EQ(FlattenToBytes(growing.get()), abc);
  EXPECT_EQ(PVCharacterSetGetStreamForm(growing.get()), nullptr);
  PVCharacterSetAddCharactersInRange(growing.get(), PVRange{0x1F600, 1});
  PVRef<const PVCharacterSet> grown = SetOf({{0x61, 0x63}, {0x1F600, 0x1F600}});
  // Had the first write left a blob on the mutable set, this one would repeat the old 26 bytes
  // without U+1F600.
  EXPECT_EQ(FlattenToBytes(growing.get()), FlattenToBytes(grown.get()));

  const PVRef<const PVCharacterSet> sets[] = {
      SetOf({{0x61, 0x63}}), SetOf({}), SetOf({{0x20, 0x7E}, {0x4E00, 0x9FFF}, {0x20000, 0x2A6DF}}),
      SetOf({{0, 0x10FFFF}})};
  for (const auto& set : sets) {
    // Nothing may be kept yet, or the first write below would not go through compression.
    ASSERT_EQ(PVCharacterSetGetStreamForm(set.get()), nullptr);
    const Bytes first = FlattenToBytes(set.get());
    const PVData* kept = PVCharacterSetGetStreamForm(set.get());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(FlattenToBytes(set.get()), first);
    // Compares pointers, not contents: an equal blob made anew would fail here.
    EXPECT_EQ(PVCharacterSetGetStreamForm(set.get()), kept);
    ASSERT_EQ(first.size(), 8 + static_cast<size_t>(PVDataGetLength(kept)));
    EXPECT_EQ(Bytes(PVDataGetBytePtr(kept), PVDataGetBytePtr(kept) + PVDataGetLength(kept)),
              Bytes(first.begin() + 8, first.end()));
    // Its value is untouched: a set equal to it that kept nothing is equal and hashes the same.
    std::vector<PVCodePointRange> ranges(
        static_cast<size_t>(PVCharacterSetGetRanges(set.get(), nullptr, 0)));
    // The call above, with null and 0, gave only the number of ranges; this one fills them in. For
    // the empty set the number is 0.
    PVCharacterSetGetRanges(set.get(), ranges.data(), static_cast<PVIndex>(ranges.size()));
    // This copy is never written, so it has no kept blob that could influence equality or the
    // hash.
    PVRef<const PVCharacterSet> copy =
        PVAdopt(PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
    EXPECT_TRUE(PVEqual(copy.get(), set.get()));
    EXPECT_EQ(PVHash(copy.get()), PVHash(set.get()));
  }
}

// The set a payload makes, read through a whole bitmap: what the reader must agree with.
PVRef<const PVCharacterSet> ThroughBitmap(const Bytes& blob) {
  const auto length = static_cast<PVIndex>(blob.size());
  // The same limit as the reader's, so both refuse an oversized blob. A blob too short for its
  // header gives -1, passes here and becomes null in the copy below.
  if (QNGetUncompressedBitmapLength(blob.data(), length) > kPVCharacterSetMaxBitmapSize) return {};
  PVRef<const PVData> bitmap = PVAdopt(QNCopyUncompressedBitmapRepresentation(blob.data(), length));
  if (!bitmap) return {};
  return PVAdopt(PVCharacterSetCreateWithBitmapRepresentation(bitmap.get()));
}

// Wraps a blob as a full stream and reads it. The stream is local, so the set returned must not
// refer to it.
PVRef<const void> ReadPayload(const Bytes& blob) {
  Bytes stream = FromHex("0000001B");
  const auto length = static_cast<uint32_t>(blob.size());
  // Highest byte first: a length of 18 becomes 00 00 00 12.
  for (int shift = 24; shift >= 0; shift -= 8)
    stream.push_back(static_cast<uint8_t>(length >> shift));
  stream.insert(stream.end(), blob.begin(), blob.end());
  TPVLogCapture capture;
  TPVResurrectContext context = ContextOver(stream);
  return PVAdopt(context.Resurrect());
}

// The reader takes the members from the runs without a bitmap: for sets of every shape and for
// payloads damaged at random (plane numbers, counts, lengths, mode), it makes the set the bitmap
// would, or none when the bitmap would make none.
TEST(CharacterSetCodec, ReadsWhatTheBitmapHolds) {
  // The fixed seed makes a failing round repeatable; the standard fixes this generator's output.
  std::mt19937 random(11);
  for (int round = 0; round < 400; ++round) {
    std::vector<PVCodePointRange> ranges;
    const int count = static_cast<int>(random() % 40);
    // Rounds take turns between all 17 planes, plane 0 alone, and planes 0 to 2.
    const uint32_t span = round % 3 == 0 ? 0x110000u : round % 3 == 1 ? 0x10000u : 0x30000u;
    for (int i = 0; i < count; ++i) {
      const uint32_t first = static_cast<uint32_t>(random() % span);
      const uint32_t length = random() % 4 == 0 ? static_cast<uint32_t>(random() % 5000)
                                                : static_cast<uint32_t>(random() % 70);
      // Ranges are neither sorted nor kept apart, so they may overlap. The clamp matters for a
      // start near the top: 0x10FFF0 + 69 would pass the last code point.
      ranges.push_back(PVCodePointRange{first, std::min(first + length, 0x10FFFFu)});
    }
    PVRef<const PVCharacterSet> set =
        PVAdopt(PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
    const Bytes stream = FlattenToBytes(set.get());
    const Bytes blob(stream.begin() + 8, stream.end());
    PVRef<const void> back = ReadPayload(blob);
    ASSERT_TRUE(PVEqual(back.get(), set.get())) << "round " << round;

    for (int damage = 0; damage < 8; ++damage) {
      Bytes broken = blob;
      // One damage in three falls in the first 12 bytes, which are the mode, the length and, when
      // the first literal count is 0, the first fill count.
      const size_t at = random() % 3 == 0 ? random() % std::min<size_t>(broken.size(), 12)
                                          : random() % broken.size();
      broken[at] =
          static_cast<uint8_t>(random() % 3 == 0 ? broken[at] ^ (1u << (random() % 8)) : random());
      if (random() % 5 == 0) broken.resize(random() % broken.size());
      // A cut can leave 0 or 1 bytes, which are passed over; 2 to 7 bytes still go through, and
      // both ways must refuse them as shorter than a header.
      if (broken.size() < 2) continue;
      PVRef<const PVCharacterSet> expected = ThroughBitmap(broken);
      PVRef<const void> got = ReadPayload(broken);
      // Damage can leave a valid blob for another set, so the result is held against the bitmap's
      // reading of the damaged bytes, not against the original set.
      ASSERT_EQ(got.get() == nullptr, expected.get() == nullptr)
          << "round " << round << ", damage at " << at;
      if (expected) {
        ASSERT_TRUE(PVEqual(got.get(), expected.get()))
            << "round " << round << ", damage at " << at;
      }
    }
  }
}

}  // namespace
