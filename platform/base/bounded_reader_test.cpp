#include "platform/base/bounded_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace {

using pvbase::TBoundedReader;
using pvbase::TByteOrder;

// One read of a script and what it yields on the whole input.
struct TStep {
  enum { kU8, kU16, kU32, kU64, kI32, kStruct, kBytes, kCounted, kRun, kSkip } kind;
  TByteOrder order;
  size_t size;     // bytes the step takes from the input
  uint64_t value;  // integer steps, kStruct: the value read; kBytes, kCounted, kRun: the first byte
  uint64_t extra;  // kBytes, kSkip: the count; kRun: the element count (elements of 3 bytes)
};

// The input: every step's bytes back to back.
const uint8_t kInput[] = {
    0x7f,                                            // 0: u8
    0x12, 0x34,                                      // 1: u16, big-endian
    0x78, 0x56, 0x34, 0x12,                          // 3: u32, little-endian
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 7: u64, host order
    0xfe, 0xff, 0xff, 0xff,                          // 15: int32 -2, host order
    0x01, 0x02, 0x03, 0x04,                          // 19: a struct of three fields, host order
    0xa1, 0xa2, 0xa3,                                // 23: three bytes
    0x00, 0x00, 0x00, 0x02, 0xb1, 0xb2,              // 26: big-endian count 2, two bytes
    0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6,              // 32: a run of two 3-byte elements
    0xd1, 0xd2,                                      // 38: two bytes skipped
};

const TStep kScript[] = {
    {TStep::kU8, TByteOrder::kHost, 1, 0x7f, 0},
    {TStep::kU16, TByteOrder::kBigEndian, 2, 0x1234, 0},
    {TStep::kU32, TByteOrder::kLittleEndian, 4, 0x12345678, 0},
    {TStep::kU64, TByteOrder::kHost, 8, 0x0102030405060708, 0},
    {TStep::kI32, TByteOrder::kHost, 4, static_cast<uint64_t>(-2), 0},
    {TStep::kStruct, TByteOrder::kBigEndian, 4, 0x04030201, 0},  // host order all the same
    {TStep::kBytes, TByteOrder::kHost, 3, 0xa1, 3},
    {TStep::kCounted, TByteOrder::kBigEndian, 6, 0xb1, 0},
    {TStep::kRun, TByteOrder::kHost, 6, 0xc1, 2},
    {TStep::kSkip, TByteOrder::kHost, 2, 0, 2},
};

// A frame of fixed-width fields without padding.
struct TFields {
  uint16_t first;
  uint8_t second;
  uint8_t third;
};

// Runs step on reader; true when it read, with what it read in *value or *bytes.
bool RunStep(const TStep& step, TBoundedReader& reader, uint64_t* value,
             std::span<const uint8_t>* bytes) {
  // Each out-parameter starts as a marker that a failed read must leave alone.
  switch (step.kind) {
    case TStep::kU8: {
      uint8_t v = 0xee;
      const bool read = reader.Read(v);
      *value = v;
      return read;
    }
    case TStep::kU16: {
      uint16_t v = 0xeeee;
      const bool read = reader.Read(v);
      *value = v;
      return read;
    }
    case TStep::kU32: {
      uint32_t v = 0xeeeeeeee;
      const bool read = reader.Read(v);
      *value = v;
      return read;
    }
    case TStep::kU64: {
      uint64_t v = 0xeeeeeeeeeeeeeeee;
      const bool read = reader.Read(v);
      *value = v;
      return read;
    }
    case TStep::kI32: {
      int32_t v = 0x6eeeeeee;
      const bool read = reader.Read(v);
      *value = static_cast<uint64_t>(static_cast<int64_t>(v));
      return read;
    }
    case TStep::kStruct: {
      TFields v{0xeeee, 0xee, 0xee};
      const bool read = reader.ReadHostStruct(v);
      *value = v.first | uint64_t{v.second} << 16 | uint64_t{v.third} << 24;
      return read;
    }
    case TStep::kBytes:
      return reader.ReadBytes(step.extra, *bytes);
    case TStep::kCounted: {
      TBoundedReader ordered(reader.Rest(), step.order);
      if (!ordered.ReadCounted<uint32_t>(*bytes)) return false;
      return reader.Skip(ordered.Offset());
    }
    case TStep::kRun:
      return reader.ReadRun(step.extra, 3, *bytes);
    case TStep::kSkip:
      return reader.Skip(step.extra);
  }
  return false;
}

uint64_t Marker(const TStep& step) {
  switch (step.kind) {
    case TStep::kU8:
      return 0xee;
    case TStep::kU16:
      return 0xeeee;
    case TStep::kU32:
      return 0xeeeeeeee;
    case TStep::kU64:
      return 0xeeeeeeeeeeeeeeee;
    case TStep::kI32:
      return 0x6eeeeeee;
    case TStep::kStruct:
      return 0xeeeeeeee;
    default:
      return 0;
  }
}

// The input cut at every length: each step before the cut reads its value, the step the cut
// falls in fails and leaves the offset and its out-parameter as they were, and nothing past the
// cut is touched (each cut input is a heap block of exactly its length).
TEST(BoundedReader, EveryTruncationFailsAtTheStepItCuts) {
  size_t total = 0;
  for (const TStep& step : kScript) total += step.size;
  ASSERT_EQ(total, sizeof kInput);
  for (size_t cut = 0; cut <= sizeof kInput; ++cut) {
    SCOPED_TRACE(cut);
    const std::unique_ptr<uint8_t[]> block(new uint8_t[cut > 0 ? cut : 1]);
    std::memcpy(block.get(), kInput, cut);
    TBoundedReader reader(block.get(), cut);
    size_t at = 0;
    for (const TStep& step : kScript) {
      TBoundedReader stepReader(reader.Rest(), step.order);
      uint64_t value = 0;
      std::span<const uint8_t> bytes;
      const bool read = RunStep(step, stepReader, &value, &bytes);
      const bool fits = at + step.size <= cut;
      ASSERT_EQ(read, fits) << "step at " << at;
      if (!fits) {
        EXPECT_EQ(stepReader.Offset(), 0u);
        EXPECT_EQ(value, Marker(step));
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(reader.Offset(), at);
        break;
      }
      EXPECT_EQ(stepReader.Offset(), step.size);
      if (step.kind <= TStep::kStruct) {
        EXPECT_EQ(value, step.value);
      }
      if (step.kind == TStep::kBytes || step.kind == TStep::kRun) {
        ASSERT_EQ(bytes.size(), step.size);
        EXPECT_EQ(bytes.data(), block.get() + at);
      }
      if (step.kind == TStep::kCounted) {
        ASSERT_EQ(bytes.size(), 2u);
        EXPECT_EQ(bytes.data(), block.get() + at + 4);
      }
      if (!bytes.empty()) {
        EXPECT_EQ(bytes[0], step.value);
      }
      ASSERT_TRUE(reader.Skip(step.size));
      at += step.size;
    }
    // The reader stands after the last whole step.
    EXPECT_EQ(reader.Offset(), at);
    EXPECT_EQ(reader.Remaining(), cut - at);
  }
}

// Counts and offsets a peer chooses, at the edges of size_t: none wraps a bound.
TEST(BoundedReader, CountsNearTheLimitsAreRefusedWithoutWrapping) {
  const uint8_t bytes[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  TBoundedReader reader(bytes, sizeof bytes);
  ASSERT_TRUE(reader.Skip(2));
  std::span<const uint8_t> span;
  uint32_t word = 0;
  EXPECT_FALSE(reader.ReadBytes(kMax, span));
  EXPECT_FALSE(reader.ReadBytes(7, span));
  EXPECT_FALSE(reader.Skip(kMax));
  EXPECT_FALSE(reader.Skip(7));
  EXPECT_FALSE(reader.ReadRun(uint64_t{1} << 62, 8, span));  // the product wraps to 0
  EXPECT_FALSE(reader.ReadRun(kMax, 2, span));
  EXPECT_FALSE(reader.ReadAt(kMax, word));
  EXPECT_FALSE(reader.ReadAt(kMax - 2, word));
  EXPECT_FALSE(reader.ReadAt(5, word));
  EXPECT_FALSE(reader.BytesAt(1, kMax, span));
  EXPECT_FALSE(reader.BytesAt(9, 0, span));
  EXPECT_FALSE(reader.SeekTo(9));
  EXPECT_FALSE(reader.ReadCounted<uint32_t>(span));  // a count of 0xffffffff, 2 bytes behind it
  EXPECT_EQ(reader.Offset(), 2u);
  EXPECT_EQ(word, 0u);
  EXPECT_TRUE(span.empty());

  // What does fit, up to the very end.
  EXPECT_TRUE(reader.ReadAt(4, word));
  EXPECT_EQ(word, 0xffffffffu);
  EXPECT_TRUE(reader.ReadRun(0, 8, span));
  EXPECT_TRUE(reader.ReadRun(2, 3, span));
  EXPECT_EQ(span.size(), 6u);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_TRUE(reader.BytesAt(8, 0, span));
  EXPECT_TRUE(reader.SeekTo(8));
  EXPECT_TRUE(reader.SeekTo(0));
}

// A reader made over null has nothing to read, whatever size it was given; a sub-reader sees
// its own bytes only, in its parent's order.
TEST(BoundedReader, NullSpansAndSubReadersAreBoundedToo) {
  TBoundedReader none(nullptr, 100);
  uint8_t byte = 0;
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_FALSE(none.Read(byte));
  EXPECT_TRUE(none.AtEnd());

  const uint8_t bytes[] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03};
  TBoundedReader reader(bytes, sizeof bytes, TByteOrder::kBigEndian);
  TBoundedReader part;
  ASSERT_TRUE(reader.Skip(1));
  ASSERT_TRUE(reader.ReadReader(3, part));
  EXPECT_EQ(reader.Offset(), 4u);
  uint16_t value = 0;
  ASSERT_TRUE(part.Read(value));
  EXPECT_EQ(value, 0x0100);
  EXPECT_FALSE(part.Read(value));  // one byte of the part left; the parent's next bytes unseen
  EXPECT_FALSE(reader.ReadReader(3, part));
  EXPECT_EQ(part.Remaining(), 1u);
}

}  // namespace
