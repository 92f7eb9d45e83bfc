/*
 * Pins the byte-order helpers to literal bytes, so a swap missing from both a store and its load
 * still fails. The first test reuses one buffer, each store overwriting the last before its load.
 * The second runs a table of element sizes through the in-place swap.
 */
#include "platform/base/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Every field is read and written at an odd address, in the order its format names.
TEST(ByteOrder, FieldsAtAnyAlignmentInTheirOrder) {
  uint8_t bytes[17] = {};
  uint8_t* odd = bytes + 1;
  pvbase::StoreBigEndian32(odd, 0x01020304);
  EXPECT_EQ(odd[0], 0x01);
  EXPECT_EQ(odd[3], 0x04);
  EXPECT_EQ(pvbase::LoadBigEndian32(odd), 0x01020304u);
  pvbase::StoreBigEndian64(odd, 0x0102030405060708);
  EXPECT_EQ(odd[0], 0x01);
  EXPECT_EQ(odd[7], 0x08);
  EXPECT_EQ(pvbase::LoadBigEndian64(odd), 0x0102030405060708u);
  pvbase::StoreLittleEndian32(odd, 0x01020304);
  EXPECT_EQ(odd[0], 0x04);
  EXPECT_EQ(pvbase::LoadLittleEndian32(odd), 0x01020304u);
  pvbase::StoreLittleEndian64(odd, 0x0102030405060708);
  EXPECT_EQ(odd[0], 0x08);
  EXPECT_EQ(pvbase::LoadLittleEndian64(odd), 0x0102030405060708u);
  pvbase::StoreHost<uint16_t>(odd, 0xBEEF);
  EXPECT_EQ(pvbase::LoadHost<uint16_t>(odd), 0xBEEF);
}

TEST(ByteOrder, SwapElementsReversesNumbersOnly) {
  // Each row holds four bytes, so a size that swaps must have size * count of at most 4. The
  // 8-byte row has count 0 because one element would run past the buffer. Size 3 fits, yet must
  // come back unchanged.
  struct {
    unsigned long size;
    unsigned long count;
    const char* in;
    const char* out;
  } const cases[] = {
      {1, 4, "\x01\x02\x03\x04", "\x01\x02\x03\x04"},
      {2, 2, "\x01\x02\x03\x04", "\x02\x01\x04\x03"},
      {3, 1, "\x01\x02\x03\x04", "\x01\x02\x03\x04"},
      {4, 1, "\x01\x02\x03\x04", "\x04\x03\x02\x01"},
      {8, 0, "\x01\x02\x03\x04", "\x01\x02\x03\x04"},
  };
  for (const auto& c : cases) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(c.in[i]);
    pvbase::SwapElements(bytes, c.size, c.count);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(bytes[i], static_cast<uint8_t>(c.out[i])) << c.size << " " << i;
  }
}

}  // namespace
