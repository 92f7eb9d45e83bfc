#include "platform/vm/vm.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/sanitizer_build.h"
#include "platform/vm/vm_region.h"

namespace {

constexpr bool kThreadSanitizer = GM_THREAD_SANITIZER;

bool AllZero(uint64_t address, uint64_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(address);
  for (uint64_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// True when some line of /proc/self/maps starts at address.
bool Mapped(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  char prefix[32];
  // The dash ends the number, so address 0x1000 gives "1000-" and does not match a line starting
  // "10000-".
  std::snprintf(prefix, sizeof prefix, "%lx-", static_cast<unsigned long>(address));
  for (std::string line; std::getline(maps, line);) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(PVVM, PageSizeAndRounding) {
  const uint64_t p = PVVMPageSize();
  EXPECT_EQ(p, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  // The last case is the smallest size refused: with 4096-byte pages, adding 4095 to it would wrap
  // to 0.
  const struct {
    uint64_t n, rounded;
  } cases[] = {{0, 0}, {1, p}, {p, p}, {p + 1, 2 * p}, {UINT64_MAX, 0}, {UINT64_MAX - p + 2, 0}};
  for (const auto& c : cases) EXPECT_EQ(PVVMRoundToPage(c.n), c.rounded) << c.n;
}

TEST(PVVM, FlagsWords) {
  const struct {
    uint32_t flags;
    int32_t result;
  } cases[] = {
      {kPVVMFlagsRegion, kPVVMSuccess},   {kPVVMFlagsAnywhere, kPVVMSuccess},
      {0x00000011, kPVVMSuccess},         {0x00000000, kPVVMInvalidArgument},  // fixed placement
      {0x58000010, kPVVMInvalidArgument}, {0x00000003, kPVVMInvalidArgument},  // unknown bit
  };
  for (const auto& c : cases) {
    // Zero marks the variable as unwritten, so a refused call that stored an address would show.
    uint64_t address = 0;
    EXPECT_EQ(PVVMAllocate(&address, 4096, c.flags), c.result) << std::hex << c.flags;
    if (c.result == kPVVMSuccess) {
      EXPECT_NE(address, 0u);
      EXPECT_EQ(PVVMDeallocate(address, 4096), kPVVMSuccess);
    } else {
      EXPECT_EQ(address, 0u) << "left untouched on failure";
    }
  }
}

TEST(PVVM, SizeZeroGivesAddressZero) {
  // A nonzero start proves that the call really writes 0.
  uint64_t address = 0xDEAD;
  EXPECT_EQ(PVVMAllocate(&address, 0, kPVVMFlagsRegion), kPVVMSuccess);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(PVVMDeallocate(0, 4096), kPVVMSuccess);
  // Size 0 returns before the table look-up, so an address that was never handed out still
  // succeeds.
  EXPECT_EQ(PVVMDeallocate(0x1000, 0), kPVVMSuccess);
}

// Pooled and memfd-backed regions alike: page-aligned, zero-filled, zero again when reused;
// and so the large ones whose pages are made in parts (at the size they start from, and in
// parts that do not divide evenly).
TEST(PVVM, RegionsAreZeroedEvenWhenReused) {
  const uint64_t p = PVVMPageSize();
  const uint64_t spread = uint64_t{8} << 20;
  for (uint64_t size : {uint64_t{1}, p, p + 1, kPVVMPooledRegionLimit, kPVVMPooledRegionLimit + 1,
                        16 * p * 64, spread - 1, spread, spread + 5 * p + 1}) {
    for (int round = 0; round < 3; ++round) {
      uint64_t address = 0;
      ASSERT_EQ(PVVMAllocate(&address, size, kPVVMFlagsRegion), kPVVMSuccess);
      EXPECT_EQ(address % p, 0u);
      EXPECT_TRUE(AllZero(address, PVVMRoundToPage(size))) << size;
      std::memset(reinterpret_cast<void*>(address), 0xA5, PVVMRoundToPage(size));
      EXPECT_EQ(PVVMDeallocate(address, size), kPVVMSuccess);
    }
  }
}

// A region made with its bytes reads as the slow path's (zeroed pages, then the copy) even on
// pages that their last owner left dirty: the bytes, then zeros to the end of the last page.
TEST(PVVM, CopiedRegionsMatchAllocateThenCopy) {
  const uint64_t p = PVVMPageSize();
  const uint64_t sizes[] = {
      1, 7, p - 1, p, p + 1, 3 * p - 5, kPVVMPooledRegionLimit, kPVVMPooledRegionLimit + 1};
  std::vector<uint8_t> source(kPVVMPooledRegionLimit + p);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
  for (uint64_t size : sizes) {
    for (int round = 0; round < 3; ++round) {
      uint64_t dirty = 0;  // leaves the pool a page of this size full of 0xA5
      ASSERT_EQ(PVVMAllocate(&dirty, size, kPVVMFlagsRegion), kPVVMSuccess);
      std::memset(reinterpret_cast<void*>(dirty), 0xA5, PVVMRoundToPage(size));
      ASSERT_EQ(PVVMDeallocate(dirty, size), kPVVMSuccess);

      uint64_t copied = 0;
      ASSERT_EQ(PVVMAllocateCopy(&copied, source.data(), size), kPVVMSuccess);
      uint64_t slow = 0;
      ASSERT_EQ(PVVMAllocate(&slow, size, kPVVMFlagsRegion), kPVVMSuccess);
      std::memcpy(reinterpret_cast<void*>(slow), source.data(), size);
      EXPECT_EQ(copied % p, 0u);
      EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(copied), reinterpret_cast<void*>(slow),
                            PVVMRoundToPage(size)),
                0)
          << size;
      EXPECT_TRUE(AllZero(copied + size, PVVMRoundToPage(size) - size)) << size;
      EXPECT_EQ(PVVMDeallocate(copied, size), kPVVMSuccess);
      EXPECT_EQ(PVVMDeallocate(slow, size), kPVVMSuccess);
    }
  }
  uint64_t untouched = 1;
  EXPECT_EQ(PVVMAllocateCopy(&untouched, source.data(), 0), kPVVMSuccess);
  EXPECT_EQ(untouched, 0u);
  untouched = 1;
  EXPECT_EQ(PVVMAllocateCopy(&untouched, nullptr, p), kPVVMInvalidArgument);
  EXPECT_EQ(untouched, 1u);
}

size_t Threads() {
  DIR* tasks = opendir("/proc/self/task");
  size_t count = 0;
  while (const dirent* entry = tasks ? readdir(tasks) : nullptr) count += entry->d_name[0] != '.';
  if (tasks) closedir(tasks);
  return count;
}

// A region made from a sealed memfd that arrived reads as its bytes, whole, at sizes mapped on
// the calling thread alone (the layer's default, which starts no thread) and, once the process
// asked for it, on several (in parts that do not divide evenly); a page the receiver writes is
// its own copy, so the same memfd mapped again reads as before. Made regions likewise.
TEST(PVVM, AdoptedRegionsReadAsTheirBytesAndWritesStayPrivate) {
  const uint64_t p = PVVMPageSize();
  const size_t threads = Threads();
  for (const bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "on helper threads" : "on the calling thread");
    if (spread) PVVMMakeLargeRegionsOnHelperThreads();
    for (const uint64_t size : {p, 5 * p, (uint64_t{8} << 20) + 3 * p}) {
      uint64_t made = 0;
      ASSERT_EQ(PVVMAllocate(&made, size, kPVVMFlagsRegion), kPVVMSuccess);
      EXPECT_TRUE(AllZero(made, PVVMRoundToPage(size))) << size;
      std::memset(reinterpret_cast<void*>(made), 0x5A, size);
      EXPECT_EQ(PVVMDeallocate(made, size), kPVVMSuccess);
      std::vector<uint8_t> bytes(size);
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + i / p + 7);
      pvbase::TUniqueFd fd = PVVMCreateSealedCopy(bytes.data(), size);
      ASSERT_TRUE(fd) << size;
      uint64_t first = 0;
      ASSERT_EQ(PVVMRegionAdoptFd(fd.Get(), size, &first), kPVVMSuccess);
      EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(first), bytes.data(), size), 0) << size;
      EXPECT_TRUE(PVVMRegionFind(first, size, nullptr));
      std::memset(reinterpret_cast<void*>(first + size - p), 0xA5, p);
      uint64_t second = 0;
      ASSERT_EQ(PVVMRegionAdoptFd(fd.Get(), size, &second), kPVVMSuccess);
      EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(second), bytes.data(), size), 0) << size;
      EXPECT_EQ(PVVMDeallocate(first, size), kPVVMSuccess);
      EXPECT_EQ(PVVMDeallocate(second, size), kPVVMSuccess);
      if (!spread) {
        EXPECT_EQ(Threads(), threads) << size;
      }
    }
  }
}

// Parts of a region said to be written keep their bytes, whatever its kind and wherever the
// part lies: read again in place, and for a memfd region through the sealed memfd the send takes.
TEST(PVVM, AWrittenPartKeepsItsBytes) {
  const uint64_t p = PVVMPageSize();
  const uint64_t large = (uint64_t{8} << 20) + 3 * p + 100;
  const struct {
    uint64_t size, offset, length;
    const char* label;
  } cases[] = {
      {3 * p, 0, 3 * p, "a pooled region, whole"},
      {3 * p, p, p, "a pooled region, its middle page"},
      {large, 0, large, "a memfd region, whole"},
      {large, 5 * p, 3 * p + 17, "a memfd region, pages in its middle"},
      {large, large - 100, 100, "a memfd region, the end of its last page"},
      {large, 7, p, "a memfd region, a part not on a page"},
      {large, large, p, "a memfd region, past its end"},
      {large, p, large, "a memfd region, running past its end"},
  };
  for (const auto& c : cases) {
    uint64_t address = 0;
    ASSERT_EQ(PVVMAllocate(&address, c.size, kPVVMFlagsRegion), kPVVMSuccess) << c.label;
    auto* bytes = reinterpret_cast<uint8_t*>(address);
    std::vector<uint8_t> expected(c.size);
    for (size_t i = 0; i < expected.size(); ++i)
      expected[i] = static_cast<uint8_t>(i * 29 + i / p + 3);
    std::memcpy(bytes, expected.data(), c.size);
    PVVMRegionWritten(address, c.size, c.offset, c.length);
    EXPECT_EQ(std::memcmp(bytes, expected.data(), c.size), 0) << c.label;
    EPVVMRegionKind kind;
    ASSERT_TRUE(PVVMRegionFind(address, c.size, &kind)) << c.label;
    if (kind != EPVVMRegionKind::kShared) {
      EXPECT_EQ(PVVMDeallocate(address, c.size), kPVVMSuccess);
      continue;
    }
    PVVMRegionWritten(address, c.size, c.offset,
                      c.length);  // again, the pages mapped anew by the reading
    pvbase::TUniqueFd fd = PVVMRegionTakeSealedFd(address, c.size);
    ASSERT_TRUE(fd) << c.label;
    std::vector<uint8_t> sent(c.size);
    ASSERT_EQ(pread(fd.Get(), sent.data(), c.size, 0), static_cast<ssize_t>(c.size)) << c.label;
    EXPECT_EQ(sent, expected) << c.label;
  }
}

TEST(PVVM, KindFollowsTheSize) {
  uint64_t small = 0, large = 0;
  ASSERT_EQ(PVVMAllocate(&small, kPVVMPooledRegionLimit, kPVVMFlagsRegion), kPVVMSuccess);
  // One byte over the limit is enough to change the kind. The release below must repeat a size
  // that rounds to the same page count.
  ASSERT_EQ(PVVMAllocate(&large, kPVVMPooledRegionLimit + 1, kPVVMFlagsRegion), kPVVMSuccess);
  EPVVMRegionKind kind;
  ASSERT_TRUE(PVVMRegionFind(small, kPVVMPooledRegionLimit, &kind));
  EXPECT_EQ(kind, EPVVMRegionKind::kPooled);
  ASSERT_TRUE(PVVMRegionFind(large, kPVVMPooledRegionLimit + 1, &kind));
  EXPECT_EQ(kind, EPVVMRegionKind::kShared);
  EXPECT_EQ(PVVMDeallocate(small, kPVVMPooledRegionLimit), kPVVMSuccess);
  EXPECT_EQ(PVVMDeallocate(large, kPVVMPooledRegionLimit + 1), kPVVMSuccess);
  EXPECT_FALSE(Mapped(large)) << "a memfd region is unmapped when released";
}

// A release that is not exactly one region is refused and unmaps nothing.
TEST(PVVM, ReleaseOfAnythingElseIsRefused) {
  const uint64_t p = PVVMPageSize();
  uint64_t address = 0;
  ASSERT_EQ(PVVMAllocate(&address, 2 * p, kPVVMFlagsRegion), kPVVMSuccess);
  // The table is keyed by start address and compares the rounded size, so a part, an inner page
  // and a longer range all miss.
  EXPECT_EQ(PVVMDeallocate(address, p), kPVVMInvalidAddress);
  EXPECT_EQ(PVVMDeallocate(address + p, p), kPVVMInvalidAddress);
  EXPECT_EQ(PVVMDeallocate(address, 3 * p), kPVVMInvalidAddress);
  // The page holding this local variable is mapped but not in the table, so being mapped is not
  // enough to be released.
  const uint64_t stack = reinterpret_cast<uint64_t>(&address) & ~(p - 1);
  EXPECT_EQ(PVVMDeallocate(stack, p), kPVVMInvalidAddress);
  // This write to the last byte would fault if a refused call had unmapped the pages.
  reinterpret_cast<uint8_t*>(address)[2 * p - 1] = 1;  // still mapped
  // With 4096-byte pages, 8092 rounds up to 8192, the size on record.
  EXPECT_EQ(PVVMDeallocate(address, 2 * p - 100), kPVVMSuccess) << "the size is rounded";
  EXPECT_EQ(PVVMDeallocate(address, 2 * p), kPVVMInvalidAddress) << "released once";
}

// A child made by fork keeps copies of pooled regions but never shares a memfd region.
TEST(PVVM, ForkedChildSharesNoRegion) {
  uint64_t small = 0, large = 0;
  const uint64_t largeSize = kPVVMPooledRegionLimit * 2;
  ASSERT_EQ(PVVMAllocate(&small, 4096, kPVVMFlagsRegion), kPVVMSuccess);
  ASSERT_EQ(PVVMAllocate(&large, largeSize, kPVVMFlagsRegion), kPVVMSuccess);
  reinterpret_cast<uint8_t*>(small)[0] = 7;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = PVVMRegionFind(small, 4096, nullptr) &&
                    reinterpret_cast<uint8_t*>(small)[0] == 7 &&
                    !PVVMRegionFind(large, largeSize, nullptr) && !Mapped(large);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(PVVMDeallocate(small, 4096), kPVVMSuccess);
  EXPECT_EQ(PVVMDeallocate(large, largeSize), kPVVMSuccess);
}

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// A region that may be unmapped later: of each kind and size, forgotten at once; the small ones
// unmapped (or pooled) before the call returns, the large ones once the releases are finished,
// their descriptors closed.
TEST(PVVM, LaterReleaseForgetsAtOnceAndUnmapsSoon) {
  const uint64_t large = uint64_t{8} << 20;
  const struct {
    uint64_t size;
    bool adopted;  // received from a peer rather than made here
    bool pooled;
  } cases[] = {
      {4096, false, true},
      {kPVVMPooledRegionLimit + 1, false, false},
      {kPVVMPooledRegionLimit * 4, true, false},
      {large, false, false},
      {large + 4096, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.adopted ? " adopted" : " made"));
    const size_t descriptors = OpenDescriptors();
    uint64_t address = 0;
    if (c.adopted) {
      std::vector<uint8_t> bytes(c.size, 0x5a);
      pvbase::TUniqueFd fd = PVVMCreateSealedCopy(bytes.data(), c.size);
      ASSERT_TRUE(fd);
      ASSERT_EQ(PVVMRegionAdoptFd(fd.Get(), PVVMRoundToPage(c.size), &address), kPVVMSuccess);
    } else {
      ASSERT_EQ(PVVMAllocate(&address, c.size, kPVVMFlagsRegion), kPVVMSuccess);
    }
    const uint64_t regions = PVVMRegionCount();
    EXPECT_EQ(PVVMDeallocateLater(address, PVVMRoundToPage(c.size) + 4096), kPVVMInvalidAddress);
    EXPECT_EQ(PVVMDeallocateLater(address, c.size), kPVVMSuccess);
    EXPECT_EQ(PVVMRegionCount(), regions - 1);
    EXPECT_FALSE(PVVMRegionFind(address, c.size, nullptr));
    EXPECT_EQ(PVVMDeallocate(address, c.size), kPVVMInvalidAddress) << "released once";
    if (c.size < large && !c.pooled) {
      EXPECT_FALSE(Mapped(address)) << "unmapped before the call returned";
    }
    PVVMFinishDeallocations();
    if (!c.pooled) {
      EXPECT_FALSE(Mapped(address));
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

// A child made while large regions wait to be unmapped releases them itself and can use the
// layer: at most the one its parent was unmapping at that moment is left mapped in it.
TEST(PVVM, ForkedChildReleasesWhatWasQueued) {
  const uint64_t size = uint64_t{8} << 20;
  std::vector<uint8_t> bytes(size, 1);
  pvbase::TUniqueFd fd = PVVMCreateSealedCopy(bytes.data(), size);
  ASSERT_TRUE(fd);
  std::vector<uint64_t> regions(6);
  for (uint64_t& address : regions)
    ASSERT_EQ(PVVMRegionAdoptFd(fd.Get(), size, &address), kPVVMSuccess);
  // The release thread started and waiting first: a thread that is starting at the fork may
  // hold a sanitizer's allocator lock, which the child would inherit taken.
  uint64_t first = 0;
  ASSERT_EQ(PVVMRegionAdoptFd(fd.Get(), size, &first), kPVVMSuccess);
  ASSERT_EQ(PVVMDeallocateLater(first, size), kPVVMSuccess);
  PVVMFinishDeallocations();
  for (uint64_t address : regions) ASSERT_EQ(PVVMDeallocateLater(address, size), kPVVMSuccess);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int left = 0;
    for (uint64_t address : regions) left += Mapped(address) ? 1 : 0;
    bool ok = left <= 1;
    if (!kThreadSanitizer) {  // which cannot start threads in the child of a threaded fork
      uint64_t address = 0;
      ok = ok && PVVMAllocate(&address, size, kPVVMFlagsRegion) == kPVVMSuccess &&
           PVVMDeallocateLater(address, size) == kPVVMSuccess;
      PVVMFinishDeallocations();
      ok = ok && !Mapped(address);
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  PVVMFinishDeallocations();
  for (uint64_t address : regions) EXPECT_FALSE(Mapped(address));
}

}  // namespace
