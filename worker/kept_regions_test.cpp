#include "worker/kept_regions.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"

namespace {

using namespace std::chrono_literals;

uint64_t Pages(uint64_t count) { return count * PVVMPageSize(); }

// Rules in pages, so that the tests' regions stay small: kept from 3 pages, 10 pages in all.
TKeptRegionRules SmallRules(std::chrono::milliseconds lifetime = 60s) {
  return TKeptRegionRules{Pages(3), Pages(10), lifetime};
}

bool AllZero(uint64_t address, uint64_t size) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(address);
  for (uint64_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The region claimed for key of size bytes, released again; whether there was one.
bool ClaimAndRelease(TKeptRegions& kept, const std::string& key, uint64_t bytes) {
  TKeptRegions::TClaim claim = kept.Claim(key, bytes);
  if (!claim) return false;
  const uint64_t address = claim.Take();
  EXPECT_NE(address, 0u);
  EXPECT_TRUE(PVVMRegionFind(address, bytes, nullptr));
  EXPECT_TRUE(AllZero(address, PVVMRoundToPage(bytes)));
  PVVMDeallocate(address, bytes);
  return true;
}

// A region ordered for a key is handed out once, whole and zero, to a claim of its page count
// (the length need not be whole pages), whether or not the keeper has made it yet.
TEST(KeptRegions, ARegionGoesToOneClaimOfItsPageCount) {
  const uint64_t regions = PVVMRegionCount();
  for (const bool waitUntilMade : {false, true}) {
    TKeptRegions kept(SmallRules());
    kept.Order("a", Pages(4));
    if (waitUntilMade) kept.WaitUntilMade();
    EXPECT_EQ(kept.KeptBytes(), Pages(4));
    EXPECT_FALSE(ClaimAndRelease(kept, "b", Pages(4))) << "another key's";
    EXPECT_TRUE(ClaimAndRelease(kept, "a", Pages(3) + 1));
    EXPECT_EQ(kept.KeptBytes(), 0u);
    EXPECT_FALSE(ClaimAndRelease(kept, "a", Pages(4))) << "handed out twice";
  }
  EXPECT_EQ(PVVMRegionCount(), regions);
}

// What is kept and what is dropped, order by order: a table of orders, then of claims.
TEST(KeptRegions, TheBoundsDecideWhatIsKept) {
  struct TOrder {
    const char* key;
    uint64_t pages;
  };
  struct TCase {
    const char* label;
    std::vector<TOrder> orders;
    uint64_t keptPages;                // after the orders
    std::vector<TOrder> claimedOrNot;  // pages 0: no region for the key
  };
  const TCase cases[] = {
      {"below the least size", {{"a", 2}}, 0, {{"a", 0}}},
      {"above the whole bound", {{"a", 11}}, 0, {{"a", 0}}},
      {"the whole bound", {{"a", 10}}, 10, {{"a", 10}}},
      {"one per key, the last", {{"a", 4}, {"a", 5}}, 5, {{"a", 5}}},
      {"the oldest dropped for room",
       {{"a", 4}, {"b", 4}, {"c", 4}},
       8,
       {{"a", 0}, {"b", 4}, {"c", 4}}},
      {"as many dropped as it takes",
       {{"a", 4}, {"b", 4}, {"c", 9}},
       9,
       {{"a", 0}, {"b", 0}, {"c", 9}}},
  };
  const uint64_t regions = PVVMRegionCount();
  for (const TCase& c : cases) {
    TKeptRegions kept(SmallRules());
    for (const TOrder& order : c.orders) kept.Order(order.key, Pages(order.pages));
    kept.WaitUntilMade();
    EXPECT_EQ(kept.KeptBytes(), Pages(c.keptPages)) << c.label;
    for (const TOrder& claim : c.claimedOrNot) {
      if (claim.pages == 0) {
        // A claim of any size finds nothing, and leaves nothing behind.
        EXPECT_FALSE(ClaimAndRelease(kept, claim.key, Pages(3))) << c.label << " " << claim.key;
      } else {
        EXPECT_TRUE(ClaimAndRelease(kept, claim.key, Pages(claim.pages)))
            << c.label << " " << claim.key;
      }
    }
    EXPECT_EQ(kept.KeptBytes(), 0u) << c.label;
  }
  EXPECT_EQ(PVVMRegionCount(), regions);
}

// A claim of another page count than the region kept (the answer grew or shrank) gets none, and
// the region is dropped rather than kept for a request that will not fit it either.
TEST(KeptRegions, AClaimOfAnotherSizeDropsTheRegion) {
  const uint64_t regions = PVVMRegionCount();
  TKeptRegions kept(SmallRules());
  for (const uint64_t pages : {uint64_t{5}, uint64_t{3}}) {
    kept.Order("a", Pages(4));
    EXPECT_FALSE(ClaimAndRelease(kept, "a", Pages(pages))) << pages;
    EXPECT_EQ(kept.KeptBytes(), 0u);
    EXPECT_FALSE(ClaimAndRelease(kept, "a", Pages(4))) << pages;
  }
  kept.WaitUntilMade();
  EXPECT_EQ(PVVMRegionCount(), regions);
}

// A region nobody claims goes after its lifetime, without any other call: a worker that is no
// longer asked keeps no memory for it.
TEST(KeptRegions, ARegionNotClaimedIsDroppedAfterItsLifetime) {
  const uint64_t regions = PVVMRegionCount();
  TKeptRegions kept(SmallRules(50ms));
  kept.Order("a", Pages(4));
  kept.Order("b", Pages(5));
  kept.WaitUntilMade();
  EXPECT_EQ(PVVMRegionCount(), regions + 2);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The keeper counts a region out under its lock and gives its pages back after it.
  while ((kept.KeptBytes() != 0 || PVVMRegionCount() != regions) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(kept.KeptBytes(), 0u);
  EXPECT_EQ(PVVMRegionCount(), regions);
  EXPECT_FALSE(ClaimAndRelease(kept, "a", Pages(4)));
  // Ordered again, a key is kept again.
  kept.Order("a", Pages(4));
  EXPECT_TRUE(ClaimAndRelease(kept, "a", Pages(4)));
}

// A claim that is not taken, and regions still kept when the owner goes, are released.
TEST(KeptRegions, NothingOutlivesItsOwner) {
  const uint64_t regions = PVVMRegionCount();
  {
    TKeptRegions kept(SmallRules());
    kept.Order("a", Pages(4));
    kept.Order("b", Pages(4));
    { TKeptRegions::TClaim untaken = kept.Claim("a", Pages(4)); }
    kept.Order("c", Pages(3));
  }
  EXPECT_EQ(PVVMRegionCount(), regions);
}

}  // namespace
