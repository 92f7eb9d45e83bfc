/*
 * Builds regions on real pages and checks their size, contents and lifetime. A context is
 * constructed from a value or a data object, and its region is read through its address and
 * compared with the bytes it was made from, down to the zero tail of the last page. The lifetime
 * tests keep only address and size once the owner is gone and then try to release the region
 * themselves: success means the owner had left it mapped. The expected sizes hold for 4096-byte
 * pages, so the fixture skips the tests on others.
 */
#include "worker-transport/out_of_line_regions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/value/object_testing.h"
#include "platform/vm/vm.h"
#include "stream/stream_test_support.h"

namespace {

using stream_test::ToHex;

// The region at address is still one this process holds: released here to find out.
bool StillHeld(uint64_t address, uint64_t size) {
  // A true answer has also freed the region, so a second question about it would no longer mean
  // anything.
  return PVVMDeallocate(address, size) == kPVVMSuccess;
}

// Offsets count from address and to is exclusive. An empty range passes, as for a 4096-byte stream
// that fills its page and leaves no tail.
bool AllZero(uint64_t address, uint64_t from, uint64_t to) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(address);
  for (uint64_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The filler is nonzero, so data bytes that strayed into a region's tail would fail AllZero. The
// caller owns the object returned.
const PVData* DataOfLength(PVIndex length) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(length), 0xAB);
  return PVDataCreate(bytes.data(), length);
}

class Regions : public testing::Test {
 protected:
  void SetUp() override {
    if (PVVMPageSize() != 4096) GTEST_SKIP() << "the sizes below are for 4096-byte pages";
  }
};

TEST_F(Regions, TrueGivesOnePageWithItsNineBytes) {
  TPVVMFlattenContext context(PVBooleanGetTrue());
  ASSERT_NE(context.GetBuffer(), 0u);
  EXPECT_EQ(context.GetBufferSize(), 4096u);
  EXPECT_EQ(context.GetBuffer() % 4096, 0u);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(context.GetBuffer()), 9),
            "00 00 01 03 00 00 00 01 01");
  EXPECT_TRUE(AllZero(context.GetBuffer(), 9, 4096));
  EXPECT_EQ(context.GetLength(), 9);  // the stream stays
  EXPECT_EQ(context.GetSize(), 0u);
  EXPECT_EQ(context.GetAddr(), 0u);
}

TEST_F(Regions, TheRegionFollowsTheStreamsLength) {
  // A data value's stream is its 8-byte header and its bytes.
  const struct {
    PVIndex streamLength;
    uint64_t regionSize;
  } cases[] = {{4095, 4096}, {4096, 4096}, {4097, 8192}, {70000, 73728}, {300000, 303104}};
  for (const auto& c : cases) {
    // The 8 bytes taken off are the stream's header: 4089 data bytes make a stream of 4097, one
    // byte over a page, and so a region of 8192.
    PVRef<const PVData> data = PVAdopt(DataOfLength(c.streamLength - 8));
    TPVVMFlattenContext context(data.get());
    ASSERT_EQ(context.GetLength(), c.streamLength);
    EXPECT_EQ(context.GetBufferSize(), c.regionSize) << c.streamLength;
    const auto* region = reinterpret_cast<const uint8_t*>(context.GetBuffer());
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(std::memcmp(region, context.GetBytePtr(), static_cast<size_t>(c.streamLength)), 0);
    EXPECT_TRUE(AllZero(context.GetBuffer(), static_cast<uint64_t>(c.streamLength), c.regionSize));
  }
}

TEST_F(Regions, AStreamThatOutgrowsItsEstimateGrowsAndTheRegionHoldsAllOfIt) {
  // Every plane-0 word 0xFFFE: the compressed bitmap is 10 bytes longer than the bound allows.
  std::vector<PVCodePointRange> ranges;
  // Ranges include both ends: 1 to 15, 17 to 31 and so on, which leaves bit 0 of each 16-bit word
  // clear and sets the other fifteen.
  for (uint32_t first = 1; first < 0x10000; first += 16) ranges.push_back({first, first + 14});
  PVRef<const PVCharacterSet> set = PVAdopt(
      PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
  // Guards the premise: with an estimate of 8210 or more the stream would never have to grow. The
  // 8210 bytes are 18 more than two pages, hence the three-page region below.
  ASSERT_LT(TPVFlattenContext::EstimateSize(set.get()), 8210);
  TPVVMFlattenContext context(set.get());
  ASSERT_EQ(context.GetLength(), 8210);
  EXPECT_EQ(context.GetBufferSize(), 12288u);
  EXPECT_EQ(stream_test::FlattenToHex(set.get()),
            ToHex(reinterpret_cast<const uint8_t*>(context.GetBuffer()), context.GetLength()));
}

TEST_F(Regions, LaterFlattensReachTheStreamOnly) {
  TPVVMFlattenContext context(PVBooleanGetTrue());
  // The region was copied once, in the constructor. The second value doubles the stream from 9 to
  // 18 bytes, but offset 9 of the region is still zero.
  context.Flatten(PVBooleanGetFalse());
  EXPECT_EQ(context.GetLength(), 18);
  EXPECT_EQ(context.GetBufferSize(), 4096u);
  EXPECT_TRUE(AllZero(context.GetBuffer(), 9, 4096));
}

TEST_F(Regions, NothingGivesNoRegion) {
  TPVVMFlattenContext null(nullptr);
  EXPECT_EQ(null.GetBuffer(), 0u);
  EXPECT_EQ(null.GetBufferSize(), 0u);
  TVMDataFlattenContext nullData(nullptr);
  EXPECT_EQ(nullData.GetBuffer(), 0u);
  EXPECT_EQ(nullData.GetBufferSize(), 0u);
  PVRef<const PVData> empty = PVAdopt(PVDataCreate(nullptr, 0));
  TVMDataFlattenContext emptyData(empty.get());
  EXPECT_EQ(emptyData.GetBuffer(), 0u);
  EXPECT_EQ(emptyData.GetBufferSize(), 0u);
  // A value the stream cannot carry empties the stream: no region either.
  PVRef<const void> opaque = PVAdopt(PVCreateOpaqueValueForTesting(kPVFirstPrivateTypeID));
  // Construction still completes; the empty stream has length 0, which is what makes the region
  // step return early.
  TPVVMFlattenContext unknown(opaque.get());
  EXPECT_EQ(unknown.GetBuffer(), 0u);
  EXPECT_EQ(unknown.GetBufferSize(), 0u);
}

TEST_F(Regions, DataIsCopiedIntoAZeroFilledRegion) {
  PVRef<const PVData> data = PVAdopt(PVDataCreate(reinterpret_cast<const uint8_t*>("blob!"), 5));
  TVMDataFlattenContext context(data.get());
  ASSERT_NE(context.GetBuffer(), 0u);
  EXPECT_EQ(context.GetBufferSize(), 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.GetBuffer()), 5), "blob!");
  EXPECT_TRUE(AllZero(context.GetBuffer(), 5, 4096));
  EXPECT_EQ(context.GetSize(), 0u);
  EXPECT_EQ(context.GetAddr(), 0u);
}

TEST_F(Regions, FourGiBOrMoreMakesNoRegion) {
  // The bytes are never read: the size is refused first.
  static const uint8_t kByte = 0;
  // The middle length is the smallest one refused: 0xFFFFF001 is one byte above the largest region
  // and rounds up to 4 GiB, which 32 bits cannot hold.
  for (const PVIndex length : {PVIndex{1} << 32, (PVIndex{1} << 32) - 4095, PVIndex{1} << 40}) {
    // Wrapping one static byte without a copy lets the object claim a huge length with no such
    // memory behind it.
    PVRef<const PVData> huge = PVAdopt(PVDataCreateWithBytesNoCopy(&kByte, length));
    ASSERT_EQ(PVDataGetLength(huge.get()), length);
    TVMDataFlattenContext context(huge.get());
    EXPECT_EQ(context.GetBuffer(), 0u) << length;
    EXPECT_EQ(context.GetBufferSize(), 0u) << length;
  }
  EXPECT_EQ(GMMaxRegionSize(), 0xFFFFF000u);
}

TEST_F(Regions, ADestroyedContextReleasesItsRegionAnOrphanedOneDoesNot) {
  uint64_t address = 0;
  uint64_t size = 0;
  {
    TPVVMFlattenContext context(PVBooleanGetTrue());
    address = context.GetBuffer();
    size = context.GetBufferSize();
  }
  EXPECT_FALSE(StillHeld(address, size));

  {
    TPVVMFlattenContext context(PVBooleanGetTrue());
    // Orphaning clears the address but not the size, so the size can still be read afterwards for
    // the message. The destructor then has no address left to release.
    address = context.OrphanBuffer();
    EXPECT_NE(address, 0u);
    EXPECT_EQ(context.GetBuffer(), 0u);
    EXPECT_EQ(context.GetBufferSize(), 4096u);
    EXPECT_EQ(context.OrphanBuffer(), 0u);
  }
  EXPECT_TRUE(StillHeld(address, 4096));

  PVRef<const PVData> data = PVAdopt(DataOfLength(100000));
  {
    TVMDataFlattenContext context(data.get());
    address = context.OrphanBuffer();
    EXPECT_EQ(context.GetBufferSize(), 102400u);
  }
  EXPECT_TRUE(StillHeld(address, 102400));
  {
    TVMDataFlattenContext context(data.get());
    address = context.GetBuffer();
  }
  EXPECT_FALSE(StillHeld(address, 102400));
}

TEST_F(Regions, OOLMemoryReleasesTheWholeRegionOnlyWhenBothFieldsAreSet) {
  const struct {
    uint64_t regionSize;
    uint32_t count;
    bool clearAddress;
    bool released;
  } cases[] = {
      {8192, 5000, false, true},    // 5000 bytes release two pages
      {4096, 4096, false, true},
      {131072, 131072, false, true},
      {uint64_t{20} << 20, 1, false, true},  // a count short of the region: all of it goes
      {262144, 70000, false, true},
      {8192, 0, false, false},      // size 0: nothing
      {8192, 5000, true, false},    // address 0: nothing
  };
  for (const auto& c : cases) {
    uint64_t address = 0;
    ASSERT_EQ(PVVMAllocate(&address, c.regionSize, kPVVMFlagsRegion), kPVVMSuccess);
    {
      // The inner scope ends the owner's life before the probe below, which then sees what the
      // destructor did. In the rows where it releases nothing, the probe frees the region.
      OOLMemory reply;
      EXPECT_EQ(reply.fAddress, 0u);
      EXPECT_EQ(reply.fSize, 0u);
      reply.fAddress = c.clearAddress ? 0 : address;
      reply.fSize = c.count;
    }
    EXPECT_EQ(StillHeld(address, c.regionSize), !c.released) << c.regionSize << " " << c.count;
  }
}

}  // namespace
