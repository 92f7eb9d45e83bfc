/*
 * Exercises PVData through its public functions, across the copied, borrowed, taken-over and
 * mutable forms. The tests build an object, change it or its source, and then read it back through
 * Contents or Describe, so content, length and pointer identity are checked separately. Pointer
 * comparisons show whether bytes were shared, copied or moved, which content alone cannot tell.
 * Refused calls are checked by their null or false result, or by the data staying as it was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/value/pv_data.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/value_test_support.h"

namespace {

using pv_test::Describe;

// A null byte pointer, as a mutable data has before its first allocation, reads as an empty
// string. The length is passed explicitly, so zero bytes inside the data survive.
std::string Contents(const PVData* data) {
  const uint8_t* p = PVDataGetBytePtr(data);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(PVDataGetLength(data)))
           : std::string();
}

void Append(PVData* data, const std::string& bytes) {
  PVDataAppendBytes(data, reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<PVIndex>(bytes.size()));
}

TEST(Data, CopyIsIndependentOfItsSource) {
  uint8_t source[] = {1, 2, 3};
  PVRef<const PVData> d = PVAdopt(PVDataCreate(source, 3));
  ASSERT_NE(d.get(), nullptr);
  EXPECT_NE(PVDataGetBytePtr(d.get()), source);
  source[0] = 9;
  EXPECT_EQ(Contents(d.get()), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(PVDataGetMutableBytePtr(const_cast<PVData*>(d.get())), nullptr);
  PVDataAppendBytes(const_cast<PVData*>(d.get()), source, 3);  // refused: immutable
  PVDataSetLength(const_cast<PVData*>(d.get()), 10);
  EXPECT_EQ(PVDataGetLength(d.get()), 3);

  // A null pointer is accepted only together with length 0; with length 1 the same pointer is
  // refused.
  PVRef<const PVData> empty = PVAdopt(PVDataCreate(nullptr, 0));
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(PVDataGetLength(empty.get()), 0);
  EXPECT_EQ(PVDataCreate(nullptr, 1), nullptr);
  EXPECT_EQ(PVDataCreate(source, -1), nullptr);
}

TEST(Data, NoCopyNeitherCopiesNorFrees) {
  uint8_t stackBytes[4] = {'f', 'o', 'n', 't'};  // freeing these would be caught at once
  {
    PVRef<const PVData> d = PVAdopt(PVDataCreateWithBytesNoCopy(stackBytes, 4));
    EXPECT_EQ(PVDataGetBytePtr(d.get()), stackBytes);
    // Writing to the caller's array shows through the object, because both use the same bytes.
    stackBytes[0] = 'F';
    EXPECT_EQ(Contents(d.get()), "Font");
  }
  EXPECT_EQ(stackBytes[3], 't');
}

TEST(Data, TakingABufferFreesItExactlyOnce) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(5));
  std::memcpy(buffer, "glyph", 5);
  const PVData* d = PVDataCreateTakingBuffer(buffer, 5);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(PVDataGetBytePtr(d), buffer);
  // This pair leaves the creation reference in place, so the buffer must still be readable
  // afterwards.
  PVRetain(d);
  PVRelease(d);
  EXPECT_EQ(Contents(d), "glyph");
  PVRelease(d);  // frees the buffer; a leak or a second free shows under the sanitizer

  // The length is checked before any object exists, so a refused call has not taken ownership.
  void* kept = std::malloc(3);
  EXPECT_EQ(PVDataCreateTakingBuffer(kept, -1), nullptr);
  std::free(kept);  // still the caller's

  PVRef<const PVData> empty = PVAdopt(PVDataCreateTakingBuffer(nullptr, 0));
  EXPECT_EQ(PVDataGetLength(empty.get()), 0);
}

TEST(Data, MutableGrowsPastItsReservation) {
  // The reservation is used as asked: "abc" and "d" fill its 4 bytes exactly, and the next byte
  // forces a move.
  PVRef<PVData> d = PVAdopt(PVDataCreateMutable(4));
  ASSERT_NE(d.get(), nullptr);
  EXPECT_EQ(PVDataGetLength(d.get()), 0);
  Append(d.get(), "abc");
  const uint8_t* reserved = PVDataGetBytePtr(d.get());
  Append(d.get(), "d");
  EXPECT_EQ(PVDataGetBytePtr(d.get()), reserved);  // within the reservation: no move
  std::string expected = "abcd";
  // The pieces add 794 bytes to the first 4, taking the capacity from 4 through 64, 128, 256 and
  // 512 to 1024, so content is checked across several moves.
  for (int i = 0; i < 200; ++i) {
    const std::string piece(size_t(i % 7 + 1), static_cast<char>('A' + i % 26));
    Append(d.get(), piece);
    expected += piece;
  }
  EXPECT_EQ(Contents(d.get()), expected);

  // Appending its own bytes while it grows.
  PVRef<PVData> self = PVAdopt(PVDataCreateMutable(0));
  Append(self.get(), "xyz");
  // Each pass doubles the length: 3, 6, 12, 24, 48, 96, 192. The last two passes outgrow 64 and
  // then 128 bytes, so the source pointer passed in goes stale during the call and must be found
  // again by its offset in the new buffer.
  for (int i = 0; i < 6; ++i)
    PVDataAppendBytes(self.get(), PVDataGetBytePtr(self.get()), PVDataGetLength(self.get()));
  EXPECT_EQ(PVDataGetLength(self.get()), 3 * 64);
  // 183 is 61 times 3, so the last nine bytes start on an "x".
  EXPECT_EQ(Contents(self.get()).substr(183), "xyzxyzxyz");

  PVDataReserve(d.get(), 10000);
  EXPECT_EQ(Contents(d.get()), expected);
  EXPECT_EQ(PVDataCreateMutable(-1), nullptr);
}

TEST(Data, AppendRoomLengthensInPlaceOrByGrowingAndRefusesTheRest) {
  PVRef<PVData> d = PVAdopt(PVDataCreateMutable(4));
  Append(d.get(), "ab");
  std::string expected = "ab";
  for (const PVIndex length :
       {PVIndex{2}, PVIndex{1}, PVIndex{61}, PVIndex{1000}}) {  // in the reservation, then past it
    // From 2 bytes used of 4, the lengths reach 4, 5, 66 and 1066: the first fits, and each later
    // one needs a larger buffer.
    uint8_t* room = PVDataAppendRoom(d.get(), length);
    ASSERT_NE(room, nullptr) << length;
    // expected still has the old length here, while the byte pointer is read after any move, so
    // room must start right behind the old content in the current buffer.
    EXPECT_EQ(room, PVDataGetBytePtr(d.get()) + expected.size());
    const std::string piece(size_t(length), static_cast<char>('a' + length % 26));
    std::memcpy(room, piece.data(), piece.size());
    expected += piece;
    EXPECT_EQ(Contents(d.get()), expected);
  }
  // INT64_MAX is compared with the space left below the length limit, so no sum can overflow.
  for (const PVIndex length : {PVIndex{0}, PVIndex{-1}, INT64_MAX}) {
    EXPECT_EQ(PVDataAppendRoom(d.get(), length), nullptr) << length;
    EXPECT_EQ(Contents(d.get()), expected);
  }
  const uint8_t bytes[] = {1, 2};
  PVRef<const PVData> immutable = PVAdopt(PVDataCreate(bytes, 2));
  EXPECT_EQ(PVDataAppendRoom(const_cast<PVData*>(immutable.get()), 1), nullptr);
  EXPECT_EQ(PVDataGetLength(immutable.get()), 2);
  EXPECT_EQ(PVDataAppendRoom(nullptr, 1), nullptr);
  // An object of another type must be turned away by its type ID before its fields are read as
  // data.
  PVRef<const PVString> notData = PVAdopt(PVStringCreateWithCString("x"));
  EXPECT_EQ(PVDataAppendRoom(reinterpret_cast<PVData*>(const_cast<PVString*>(notData.get())), 1),
            nullptr);
}

TEST(Data, SetLengthZeroFillsAndCuts) {
  PVRef<PVData> d = PVAdopt(PVDataCreateMutable(0));
  Append(d.get(), "abcdef");
  // Cutting only lowers the length; the capacity stays at 64, so the later 100 also needs growth.
  PVDataSetLength(d.get(), 3);
  EXPECT_EQ(Contents(d.get()), "abc");
  PVDataSetLength(d.get(), 100);  // the cut bytes must not come back
  EXPECT_EQ(Contents(d.get()), std::string("abc") + std::string(97, '\0'));
  PVDataSetLength(d.get(), -5);
  EXPECT_EQ(PVDataGetLength(d.get()), 100);
  uint8_t* p = PVDataGetMutableBytePtr(d.get());
  ASSERT_NE(p, nullptr);
  p[99] = 'z';
  EXPECT_EQ(Contents(d.get()).back(), 'z');
}

TEST(Data, MutableCopyAndEqualityAcrossForms) {
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef};
  PVRef<const PVData> copy = PVAdopt(PVDataCreate(bytes, 4));
  PVRef<const PVData> borrowed = PVAdopt(PVDataCreateWithBytesNoCopy(bytes, 4));
  // The requested capacity of 1 is raised to the source's 4 bytes.
  PVRef<PVData> grown = PVAdopt(PVDataCreateMutableCopy(1, copy.get()));
  for (const PVData* d : {borrowed.get(), static_cast<const PVData*>(grown.get())}) {
    EXPECT_TRUE(PVEqual(copy.get(), d));
    // Equality and hash depend on the bytes and length, not on how they are stored.
    EXPECT_EQ(PVHash(copy.get()), PVHash(d));
  }
  Append(grown.get(), "!");
  EXPECT_FALSE(PVEqual(copy.get(), grown.get()));
  EXPECT_EQ(PVDataGetLength(copy.get()), 4);
  EXPECT_EQ(PVDataCreateMutableCopy(0, nullptr), nullptr);
}

TEST(Data, CopyRangeOutIsBoundsChecked) {
  PVRef<const PVData> d = PVAdopt(PVDataCreate(reinterpret_cast<const uint8_t*>("0123456789"), 10));
  // A range may start at the very end if it is empty, as {10, 0} does, but {11, 0} may not. For
  // {1, INT64_MAX} the length is compared with 10 - 1 = 9, which avoids adding location and
  // length.
  struct {
    PVRange range;
    bool ok;
    const char* bytes;
  } const cases[] = {
      {{0, 10}, true, "0123456789"}, {{3, 4}, true, "3456"},   {{10, 0}, true, ""},
      {{9, 2}, false, ""},           {{-1, 2}, false, ""},     {{11, 0}, false, ""},
      {{2, -1}, false, ""},          {{1, INT64_MAX}, false, ""},
  };
  for (const auto& c : cases) {
    // Zero filling ends the copied text, at most 10 bytes here, and lets the refused cases show
    // that nothing was written.
    char buffer[16] = {};
    EXPECT_EQ(PVDataGetBytes(d.get(), c.range, reinterpret_cast<uint8_t*>(buffer)), c.ok)
        << c.range.location << "+" << c.range.length;
    EXPECT_STREQ(buffer, c.bytes);
  }
}

TEST(Data, DescriptionShowsCountAndFirstBytes) {
  std::vector<uint8_t> bytes(20);
  // Multiples of 17 give 00, 11, up to ff at index 15; index 16 is 272, which wraps to 10.
  // Starting at index 14 therefore yields ee, ff, 10, and 20 bytes pass the 16 that are shown.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 17);
  PVRef<const PVData> three = PVAdopt(PVDataCreate(bytes.data() + 14, 3));
  PVRef<const PVData> twenty = PVAdopt(PVDataCreate(bytes.data(), 20));
  PVRef<const PVData> none = PVAdopt(PVDataCreate(nullptr, 0));
  EXPECT_EQ(Describe(three.get()), "<data 3 bytes: eeff10>");
  EXPECT_EQ(Describe(twenty.get()), "<data 20 bytes: 00112233445566778899aabbccddeeff...>");
  EXPECT_EQ(Describe(none.get()), "<data 0 bytes>");
}

}  // namespace
