/*
 * Holds the compressed bitmap codec to blobs written out by hand, to round trips, and to refusal
 * of malformed blobs. Compress and Expand wrap the two calls that allocate and turn their results
 * into plain byte vectors, so cases compare by value; a few tests call the measuring and expanding
 * functions directly to check sizes, bounds and the choice of fill. Inputs are plane-0 bitmaps,
 * records of further planes and arbitrary bytes. The expected blobs have their low byte first, as
 * a little-endian host writes them.
 */
#include "stream/compressed_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stream/stream_test_support.h"

namespace {

using Bytes = stream_test::TBytes;
using stream_test::FromHex;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Copies the bytes out, so the result stays valid after the PVData is released.
Bytes BytesOf(const PVData* data) {
  const uint8_t* p = PVDataGetBytePtr(data);
  return Bytes(p, p + PVDataGetLength(data));
}
// An empty result stands for null. It cannot be mistaken for a blob, since a blob has at least its
// 8-byte header and one 2-byte count.
Bytes Compress(const Bytes& input) {
  PVRef<const PVData> blob = PVAdopt(
      QNCreateCompressedBitmapRepresentation(input.data(), static_cast<PVIndex>(input.size())));
  return blob ? BytesOf(blob.get()) : Bytes{};
}
// The expansion, and whether there was one.
bool Expand(const Bytes& blob, Bytes* out) {
  PVRef<const PVData> data = PVAdopt(
      QNCopyUncompressedBitmapRepresentation(blob.data(), static_cast<PVIndex>(blob.size())));
  // On failure out is left as it was.
  if (!data) return false;
  *out = BytesOf(data.get());
  return true;
}

// A plane-0 bitmap (8192 bytes) with the given members.
Bytes Plane0(std::initializer_list<uint32_t> members) {
  // 8192 bytes are 65536 bits, so members must be below 0x10000. U+0061 is bit 1 of byte 12; with
  // U+0062 and U+0063 that byte becomes 0x0E.
  Bytes bitmap(8192, 0);
  for (uint32_t c : members)
    bitmap[c >> 3] = static_cast<uint8_t>(bitmap[c >> 3] | (1u << (c & 7)));
  return bitmap;
}

struct GoldenCase {
  const char* what;
  Bytes input;
  Bytes blob;
};

std::vector<GoldenCase> GoldenCases() {
  Bytes withPlane1 = Plane0({0x61, 0x62, 0x63});
  withPlane1.push_back(1);  // plane record 1
  withPlane1.resize(16385, 0);
  // The record's bits start at 8193, after its number at 8192. 0xF600 >> 3 is 7872, so the bit
  // lands in byte 16065, the second byte of word 8032.
  withPlane1[8193 + (0xF600 >> 3)] = 0x01;  // U+1F600

  Bytes allButMultiplesOf16;
  // 4096 words of 0xFFFE. No 32-bit sample word is all ones or all zeros, so the counts tie at 0,
  // the mode is 0, and no word matches the fill.
  for (int i = 0; i < 4096; ++i)
    allButMultiplesOf16.insert(allButMultiplesOf16.end(), {0xFE, 0xFF});

  // Fill words inside a literal run end it only when four come together or when they reach the end
  // of the input or of the 65535-word window. That is why the two zero words before 3333 stay
  // literal while the single one at the end is counted. The mode is 1 only if all-ones samples
  // outnumber zero ones, so a tie gives 0.
  return {
      {"empty set: L=0, F=4096", Bytes(8192, 0x00), FromHex("00000000 00200000 0000 0010")},
      {"all of plane 0: mode 1", Bytes(8192, 0xFF), FromHex("01000000 00200000 0000 0010")},
      {"{a,b,c}: L=0 F=6, L=1 0E00 F=4089", Plane0({0x61, 0x62, 0x63}),
       FromHex("00000000 00200000 0000 0600 0100 0E00 F90F")},
      {"{a,b,c,U+1F600}: 31 bytes, odd last byte", withPlane1,
       FromHex("00000000 01400000 0000 0600 0100 0E00 F90F 0100 0100 5F0F 0100 0001 9F00 00")},
      {"every word 0xFFFE: one literal run of 4096, no fill count", allButMultiplesOf16,
       Concat(FromHex("00000000 00200000 0010"), allButMultiplesOf16)},
      {"1-byte input: L=0 then the byte", FromHex("5A"), FromHex("00000000 01000000 0000 5A")},
      {"2-byte input that is a fill word", FromHex("0000"), FromHex("00000000 02000000 0000 0100")},
      {"3-byte input, odd byte after a literal", FromHex("1234 56"),
       FromHex("00000000 03000000 0100 1234 56")},
      {"tie of ones and zeros in the sample: mode 0", FromHex("FFFFFFFF 00000000"),
       FromHex("00000000 08000000 0200 FFFF FFFF 0200")},
      {"more ones than zeros: mode 1", FromHex("FFFFFFFF FFFFFFFF 00000000"),
       FromHex("01000000 0C000000 0000 0400 0200 0000 0000")},
      {"two fill words inside stay literal, one at the end ends the run",
       FromHex("1111 2222 0000 0000 3333 0000"),
       FromHex("00000000 0C000000 0500 1111 2222 0000 0000 3333 0100")},
      {"largest fill run: F=65535 from four body bytes", Bytes(131070, 0x00),
       FromHex("00000000 FEFF0100 0000 FFFF")},
      {"fill run past 65535 words goes on in a group with L=0", Bytes(131072, 0x00),
       FromHex("00000000 00000200 0000 FFFF 0000 0100")},
  };
}

TEST(CompressedBitmap, GoldenBlobs) {
  for (const auto& c : GoldenCases()) {
    EXPECT_EQ(Compress(c.input), c.blob) << c.what;
    // Creating a blob sizes its buffer from this measuring pass and then writes with a second
    // pass, so the two must agree. The first byte of the blob is the low byte of its mode and
    // selects the fill word; the 8 header bytes are not part of the measure.
    const auto measured =
        GetCompressedBitmapRepresentation(c.input.data(), static_cast<PVIndex>(c.input.size()),
                                          c.blob[0] == 1 ? 0xFFFF : 0x0000, nullptr);
    EXPECT_EQ(measured, static_cast<PVIndex>(c.blob.size()) - 8) << c.what;
    Bytes expanded;
    ASSERT_TRUE(Expand(c.blob, &expanded)) << c.what;
    EXPECT_EQ(expanded, c.input) << c.what;
  }
}

TEST(CompressedBitmap, LiteralRunEndsAtItsWindowWithAZeroFillCount) {
  // 70000 words, none a fill word: L=65535, F=0, then L=4465 and no fill count.
  const Bytes input(140000, 0x41);
  const Bytes blob = Compress(input);
  // The body is the 140000 input bytes plus three 2-byte counts: L, F and L. A literal run cannot
  // pass 65535 words, so a zero fill count has to stand between the two runs.
  ASSERT_EQ(blob.size(), 8u + 140006u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 10), FromHex("00000000 E0220200 FFFF"));
  // Skips the header, the first count and its 131070 literal bytes. 0x1171 is 4465, the words left
  // of 70000.
  EXPECT_EQ(Bytes(blob.begin() + 10 + 131070, blob.begin() + 10 + 131070 + 4),
            FromHex("0000 7111"));
  EXPECT_EQ(Bytes(blob.begin() + 10, blob.begin() + 10 + 131070), Bytes(131070, 0x41));
  Bytes expanded;
  ASSERT_TRUE(Expand(blob, &expanded));
  EXPECT_EQ(expanded, input);
}

TEST(CompressedBitmap, FewFillWordsAtTheWindowsEndEndTheLiteralRun) {
  // Words 0 to 65532 literal, 65533 to 65535 fill (the last one past the first window), then
  // literals: the fill run found at the window's end counts on past it.
  Bytes input(2 * 65540, 0x41);
  // Three fill words would stay literal in the middle of a window. Here the window ends after word
  // 65534, so the two inside it reach its end and stop the run; counting them is bounded by the
  // remaining input instead, which brings in the third.
  std::memset(input.data() + 2 * 65533, 0, 6);
  const Bytes blob = Compress(input);
  // The header, L and its 65533 words, F, then L and the 4 words left: 65540 - 65533 - 3.
  ASSERT_EQ(blob.size(), 8u + 2 + 2 * 65533 + 2 + 2 + 2 * 4);
  size_t at = 8;
  EXPECT_EQ(Bytes(blob.begin() + at, blob.begin() + at + 2), FromHex("FDFF"));  // L = 65533
  at += 2 + 2 * 65533;
  EXPECT_EQ(Bytes(blob.begin() + at, blob.end()),
            FromHex("0300 0400 4141 4141 4141 4141"));  // F = 3, L = 4
  Bytes expanded;
  ASSERT_TRUE(Expand(blob, &expanded));
  EXPECT_EQ(expanded, input);
}

TEST(CompressedBitmap, ModeSelectsTheFillByte) {
  struct Case {
    const char* mode;
    Bytes expanded;
  } cases[] = {
      {"00000000", FromHex("0000 0000 1234")},
      {"01000000", FromHex("FFFF FFFF 1234")},
      {"02000000", FromHex("0000 0000 1234")},  // any mode but 1 fills with zeros
      {"FFFFFFFF", FromHex("0000 0000 1234")},
  };
  for (const auto& c : cases) {
    Bytes out;
    // The body is L = 0, F = 2, L = 1 and one literal word: 4 fill bytes and 2 literal bytes make
    // the header's length of 6.
    ASSERT_TRUE(Expand(FromHex(std::string(c.mode) + "06000000 0000 0200 0100 1234"), &out))
        << c.mode;
    EXPECT_EQ(out, c.expanded) << c.mode;
  }
}

TEST(CompressedBitmap, RoundTripsRandomInputs) {
  std::mt19937 random(20240611);
  // Covers lengths below and just past the 2-, 4- and 8-byte steps, one plane with and without a
  // byte more, and both sides of 65536 words. 139280 is plane 0 plus 16 records of 8193 bytes.
  const size_t lengths[] = {1,    2,    3,    4,     5,      7,      8,      9,     63,
                            4096, 8192, 8193, 16385, 131071, 131072, 139280, 140001};
  for (size_t length : lengths) {
    for (int density = 0; density < 3; ++density) {
      // Runs of zeros, of ones and of noise; density shifts the mix.
      Bytes input;
      while (input.size() < length) {
        // Kind 0 is zeros, 1 is ones, and the rest are noise, so noise goes from one run in three
        // to three in five as density rises. Runs may start at odd bytes, which leaves words that
        // are only half fill.
        const auto kind = random() % (3 + static_cast<unsigned>(density));
        const size_t run = 1 + random() % (kind == 0 ? 64 : 4000);
        const uint8_t fixed = kind == 1 ? 0xFF : 0x00;
        for (size_t i = 0; i < run && input.size() < length; ++i)
          input.push_back(kind >= 2 ? static_cast<uint8_t>(random()) : fixed);
      }
      const Bytes blob = Compress(input);
      ASSERT_FALSE(blob.empty());
      Bytes expanded;
      ASSERT_TRUE(Expand(blob, &expanded)) << length << " " << density;
      EXPECT_EQ(expanded, input) << length << " " << density;
    }
  }
}

TEST(CompressedBitmap, NothingToDo) {
  const uint8_t byte = 0;
  EXPECT_EQ(QNCreateCompressedBitmapRepresentation(nullptr, 4), nullptr);
  EXPECT_EQ(QNCreateCompressedBitmapRepresentation(&byte, 0), nullptr);
  EXPECT_EQ(QNCreateCompressedBitmapRepresentation(&byte, -1), nullptr);
  EXPECT_EQ(QNCopyUncompressedBitmapRepresentation(nullptr, 12), nullptr);
  EXPECT_EQ(QNCopyUncompressedBitmapRepresentation(&byte, 0), nullptr);
  // The groups themselves are consistent, with no literals and nothing to fill, so it is the
  // header length of 0 that gives null.
  const Bytes emptyInput = FromHex("00000000 00000000 0000");  // no input makes this blob
  EXPECT_EQ(QNCopyUncompressedBitmapRepresentation(emptyInput.data(),
                                                   static_cast<PVIndex>(emptyInput.size())),
            nullptr);
}

// Each blob breaks one rule of the walk: a count or run must fit in the body, no run may pass the
// header's length, and the groups must add up to it exactly. With an odd length the last byte is
// set aside first, so a missing one shows as a literal run that no longer fits.
TEST(CompressedBitmap, MalformedBlobsGiveNull) {
  struct Case {
    const char* what;
    const char* blob;
  } cases[] = {
      {"shorter than the header", "00000000 080000"},
      {"header only, length 8", "00000000 08000000"},
      {"literal run cut short by the blob's end", "00000000 08000000 0400 1111 2222"},
      {"literal run past the header's length", "00000000 04000000 0400 1111 2222 3333 4444"},
      {"fill run past the header's length", "00000000 08000000 0000 0500"},
      {"groups short of the header's length", "00000000 08000000 0000 0300"},
      {"literals short of the header's length", "00000000 08000000 0200 1111 2222"},
      {"a count field cut in half", "00000000 08000000 0100 1111 03"},
      {"odd length, last byte missing", "00000000 05000000 0200 1111 2222"},
      {"odd length, blob of header and byte only", "00000000 03000000 00"},
      {"stray byte after the groups", "00000000 04000000 0200 1111 2222 00"},
      {"huge header length from 12 bytes", "00000000 FFFFFFFF 0000 FFFF"},
      {"huge header length, groups that fill a little", "01000000 FEFFFFFF 0000 FFFF 0000 FFFF"},
  };
  for (const auto& c : cases) {
    const Bytes blob = FromHex(c.blob);
    Bytes out;
    EXPECT_FALSE(Expand(blob, &out)) << c.what;
    // Expand can refuse a huge length before walking the blob: 12 bytes with an odd length allow
    // one word at most. This call has no such bound, so it shows that the walk refuses the blob
    // too.
    EXPECT_FALSE(GetUncompressedBitmapRepresentationData(
        blob.data(), static_cast<PVIndex>(blob.size()), nullptr))
        << c.what;
  }
}

TEST(CompressedBitmap, ExpansionWritesNoMoreThanTheHeadersLength) {
  // Fill run past the length: the worker must refuse before writing past its 8-byte buffer.
  const Bytes blob = FromHex("00000000 08000000 0200 1111 2222 0400");
  // Eight bytes for the output and four guard bytes whose value differs from the fill.
  Bytes out(8 + 4, 0xAB);
  EXPECT_FALSE(GetUncompressedBitmapRepresentation(blob.data(), static_cast<PVIndex>(blob.size()),
                                                   0x00, out.data()));
  // The two literal words use 4 of the 8 bytes, and a fill of 4 words would need 8 more. Only the
  // guard is checked, because a refused blob may leave the output partly written.
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(4, 0xAB));
}

TEST(CompressedBitmap, ReportsTheClaimedLength) {
  // 0x4001 is 16385. The groups here fall far short of it, yet the claim is reported, because only
  // the header is read.
  const Bytes blob = FromHex("00000000 01400000 0000");
  EXPECT_EQ(QNGetUncompressedBitmapLength(blob.data(), static_cast<PVIndex>(blob.size())), 16385);
  EXPECT_EQ(QNGetUncompressedBitmapLength(blob.data(), 7), -1);
  EXPECT_EQ(QNGetUncompressedBitmapLength(nullptr, 12), -1);
}

}  // namespace
