#include "platform/base/small_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every length from 1 to the longest, at every alignment of a word: the bytes arrive as memcpy
// puts them, and not one byte on either side is written.
TEST(CopySmall, CopiesExactlyTheBytesAskedFor) {
  std::vector<uint8_t> from(pvbase::kSmallCopyMax + 8);
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n = 1; n <= pvbase::kSmallCopyMax; ++n) {
    for (size_t offset = 0; offset < 8; ++offset) {
      std::vector<uint8_t> to(pvbase::kSmallCopyMax + 24, 0xEE);
      std::vector<uint8_t> expected = to;
      std::memcpy(expected.data() + 8 + offset, from.data() + offset, n);
      pvbase::CopySmall(to.data() + 8 + offset, from.data() + offset, n);
      EXPECT_EQ(to, expected) << n << " bytes at offset " << offset;
    }
  }
}

}  // namespace
