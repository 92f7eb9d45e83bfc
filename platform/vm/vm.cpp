#include "platform/vm/vm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/base/eintr.h"
#include "platform/base/process_static.h"
#include "platform/vm/page_making_internal.h"
#include "platform/vm/unmap_internal.h"
#include "platform/vm/vm_region.h"

namespace {

// Pages the pool keeps ready at most; beyond it released pages go back to the system.
constexpr uint64_t kPoolMaxBytes = 8 * 1024 * 1024;

constexpr uint32_t kKnownFlags = kPVVMFlagsAnywhere | kPVVMFlagsNoCache | kPVVMFlagsTagMask;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

constexpr size_t kSpareEntries = 16;

struct TRegion {
  uint64_t size;
  EPVVMRegionKind kind;
  int fd;  // kShared only; owned by the table
};

// Every region handed out, by address; and the pool's free regions by page count. One mutex
// guards both: allocation and release are a look-up and a push or pop under it. A pooled
// region is released as it was left and zeroed when it is handed out again, by whoever takes
// it, outside the lock: a region that arrives in a message is then written once (its bytes,
// and zeros only behind them) instead of zeroed and written.
struct TTable {
  using TRegions = std::unordered_map<uint64_t, TRegion>;

  // Room for every spare entry at once: keeping one never allocates, so a release never throws.
  TTable() { spareEntries.reserve(kSpareEntries); }

  void ForkPrepare() { lock.lock(); }
  void ForkParent() { lock.unlock(); }
  // A memfd region is not mapped in the child (MADV_DONTFORK), so the child forgets it and
  // closes its descriptor; the child's pooled pages are its own copies and stay usable.
  void ForkChild() {
    for (auto it = regions.begin(); it != regions.end();) {
      if (it->second.kind == EPVVMRegionKind::kShared) {
        ::close(it->second.fd);
        it = regions.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
  }

  std::mutex lock;
  TRegions regions;
  // Entries of released regions kept for the next ones, so that a region made and released per
  // message costs the map no allocation.
  std::vector<TRegions::node_type> spareEntries;
  std::vector<std::vector<uint64_t>> pool;  // index: pages - 1
  uint64_t poolBytes = 0;
  uint64_t pooledLimit = kPVVMPooledRegionLimit;
};

// Never destroyed: regions may be released during exit.
TTable& Table() {
  static pvbase::TProcessStatic<TTable> sTable;
  return *sTable;
}

// Lists a region; under the table's lock.
void AddRegion(TTable& table, uint64_t address, const TRegion& region) {
  if (table.spareEntries.empty()) {
    table.regions.emplace(address, region);
    return;
  }
  TTable::TRegions::node_type entry = std::move(table.spareEntries.back());
  table.spareEntries.pop_back();
  entry.key() = address;
  entry.mapped() = region;
  table.regions.insert(std::move(entry));
}

// Lists a region just mapped; should the table's entry not be had (std::bad_alloc), the pages
// and the descriptor are given up before the exception passes on. Under the table's lock.
void ListNewRegion(TTable& table, uint64_t address, const TRegion& region) {
  try {
    AddRegion(table, address, region);
  } catch (...) {
    pvvm::UnmapRegion(reinterpret_cast<void*>(address), region.size);
    if (region.fd >= 0) ::close(region.fd);
    throw;
  }
}

// Forgets a region; under the table's lock.
void RemoveRegion(TTable& table, TTable::TRegions::iterator it) {
  TTable::TRegions::node_type entry = table.regions.extract(it);
  if (table.spareEntries.size() < kSpareEntries) table.spareEntries.push_back(std::move(entry));
}

// Keeps a released pooled region's pages for the next region of as many pages; under the
// table's lock. False when the pool's lists cannot grow (no memory): the caller unmaps them.
bool KeepInPool(TTable& table, uint64_t address, uint64_t rounded) {
  // Kept as they are: whoever takes them next zeroes what it does not write (AllocateFilled).
  const uint64_t pages = rounded / PVVMPageSize();
  try {
    if (table.pool.size() < pages) table.pool.resize(pages);
    table.pool[pages - 1].push_back(address);
  } catch (const std::bad_alloc&) {
    return false;  // a release does not fail for want of a list entry
  }
  table.poolBytes += rounded;
  return true;
}

uint64_t MapAnonymous(uint64_t size) {
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? 0 : reinterpret_cast<uint64_t>(at);
}

pvbase::TUniqueFd CreateMemfd(uint64_t size) {
  pvbase::TUniqueFd fd(memfd_create("glyphmill-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fd;
  if (ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) fd.Reset();
  return fd;
}

}  // namespace

uint64_t PVVMPageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uint64_t PVVMRoundToPage(uint64_t n) {
  const uint64_t page = PVVMPageSize();
  if (n > UINT64_MAX - (page - 1)) return 0;
  return (n + page - 1) & ~(page - 1);
}

namespace {

// How the pages of a large region are made: on the calling thread (the mapping populated at
// once) until a process that may run threads of this layer installs a maker that spreads them
// (PVVMMakeLargeRegionsOnHelperThreads).
std::atomic<pvvm::TPageMaker> gLargePageMaker{nullptr};

}  // namespace

void pvvm::SetLargePageMaker(TPageMaker maker) {
  gLargePageMaker.store(maker, std::memory_order_release);
}

namespace {

pvvm::TPageMaker LargePageMaker(uint64_t size) {
  return size < pvvm::kSpreadPagesBytes ? nullptr : gLargePageMaker.load(std::memory_order_acquire);
}

// Makes a region of rounded(size) bytes whose first filled bytes are bytes and the rest zeros
// (filled <= size; bytes may be null when filled is 0).
int32_t AllocateFilled(uint64_t* address, uint64_t size, const void* bytes, uint64_t filled) {
  const uint64_t rounded = PVVMRoundToPage(size);
  if (rounded == 0 || rounded > static_cast<uint64_t>(PTRDIFF_MAX)) return kPVVMNoSpace;
  TTable& table = Table();
  const uint64_t pages = rounded / PVVMPageSize();

  std::unique_lock guard(table.lock);
  if (rounded <= table.pooledLimit) {
    uint64_t at = 0;
    bool used = false;  // pages from the pool hold what their last owner left
    if (pages <= table.pool.size() && !table.pool[pages - 1].empty()) {
      at = table.pool[pages - 1].back();
      table.pool[pages - 1].pop_back();
      table.poolBytes -= rounded;
      used = true;
    } else {
      guard.unlock();
      at = MapAnonymous(rounded);
      if (at == 0) return kPVVMNoSpace;
      guard.lock();
    }
    ListNewRegion(table, at, TRegion{rounded, EPVVMRegionKind::kPooled, -1});
    guard.unlock();
    auto* start = reinterpret_cast<uint8_t*>(at);
    if (filled > 0) std::memcpy(start, bytes, filled);
    if (used) std::memset(start + filled, 0, rounded - filled);
    *address = at;
    return kPVVMSuccess;
  }
  guard.unlock();

  pvbase::TUniqueFd fd = CreateMemfd(rounded);
  if (!fd) return kPVVMNoSpace;
  void* at = nullptr;
  const pvvm::TPageMaker spread = LargePageMaker(rounded);
  if (spread == nullptr) {
    // The pages are made in one call before they are mapped, which costs less than making each
    // in the fault that populating the mapping takes for it.
    if (fallocate(fd.Get(), 0, 0, static_cast<off_t>(rounded)) != 0) return kPVVMNoSpace;
    // Populated at once: the region is about to be filled whole, and one call that maps every
    // page costs far less than a fault per page.
    at = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.Get(), 0);
    if (at == MAP_FAILED) return kPVVMNoSpace;
  } else {
    at = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (at == MAP_FAILED) return kPVVMNoSpace;
    if (!spread(static_cast<uint8_t*>(at), rounded, MADV_POPULATE_WRITE)) {
      munmap(at, rounded);
      return kPVVMNoSpace;
    }
  }
  // A child made by fork must not share a writable region with its parent.
  madvise(at, rounded, MADV_DONTFORK);
  // Its pages are written once and given up (UnmapRegion, PVVMRegionWritten): so marked from
  // the start, giving them up does not age each one.
  madvise(at, rounded, MADV_RANDOM);
  if (filled > 0) std::memcpy(at, bytes, filled);
  const uint64_t result = reinterpret_cast<uint64_t>(at);
  guard.lock();
  ListNewRegion(table, result, TRegion{rounded, EPVVMRegionKind::kShared, fd.Release()});
  *address = result;
  return kPVVMSuccess;
}

}  // namespace

int32_t PVVMAllocate(uint64_t* address, uint64_t size, uint32_t flags) {
  if (!address || (flags & ~kKnownFlags) != 0 || (flags & kPVVMFlagsAnywhere) == 0)
    return kPVVMInvalidArgument;
  if (size == 0) {
    *address = 0;
    return kPVVMSuccess;
  }
  return AllocateFilled(address, size, nullptr, 0);
}

int32_t PVVMAllocateCopy(uint64_t* address, const void* bytes, uint64_t size) {
  if (!address || (size > 0 && !bytes)) return kPVVMInvalidArgument;
  if (size == 0) {
    *address = 0;
    return kPVVMSuccess;
  }
  return AllocateFilled(address, size, bytes, size);
}

int32_t pvvm::Deallocate(uint64_t address, uint64_t size, TQueueRelease queue) {
  if (address == 0 || size == 0) return kPVVMSuccess;
  const uint64_t rounded = PVVMRoundToPage(size);
  TTable& table = Table();
  std::unique_lock guard(table.lock);
  auto it = table.regions.find(address);
  if (it == table.regions.end() || it->second.size != rounded) return kPVVMInvalidAddress;
  const TRegion region = it->second;
  RemoveRegion(table, it);
  void* at = reinterpret_cast<void*>(address);
  if (region.kind == EPVVMRegionKind::kPooled && table.poolBytes + rounded <= kPoolMaxBytes &&
      KeepInPool(table, address, rounded)) {
    return kPVVMSuccess;
  }
  guard.unlock();
  if (queue != nullptr && region.kind != EPVVMRegionKind::kPooled &&
      rounded >= pvvm::kSpreadPagesBytes && queue(at, rounded, region.fd)) {
    return kPVVMSuccess;
  }
  pvvm::UnmapRegion(at, rounded);
  if (region.fd >= 0) ::close(region.fd);
  return kPVVMSuccess;
}

int32_t PVVMDeallocate(uint64_t address, uint64_t size) {
  return pvvm::Deallocate(address, size, nullptr);
}

bool PVVMRegionFind(uint64_t address, uint64_t size, EPVVMRegionKind* kind) {
  if (address == 0 || size == 0) return false;
  TTable& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.regions.find(address);
  if (it == table.regions.end() || it->second.size != PVVMRoundToPage(size)) return false;
  if (kind) *kind = it->second.kind;
  return true;
}

uint64_t PVVMRegionSizeAt(uint64_t address) {
  if (address == 0) return 0;
  TTable& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.regions.find(address);
  return it == table.regions.end() ? 0 : it->second.size;
}

pvbase::TUniqueFd PVVMRegionTakeSealedFd(uint64_t address, uint64_t size) {
  TTable& table = Table();
  pvbase::TUniqueFd fd;
  uint64_t rounded = 0;
  {
    std::lock_guard guard(table.lock);
    auto it = table.regions.find(address);
    if (it == table.regions.end() || it->second.kind != EPVVMRegionKind::kShared ||
        it->second.size != PVVMRoundToPage(size)) {
      return fd;
    }
    rounded = it->second.size;
    fd.Reset(it->second.fd);
    table.regions.erase(it);
  }
  pvvm::UnmapRegion(reinterpret_cast<void*>(address), rounded);
  // Writing can be sealed only once no writable shared mapping is left: the one above is gone.
  if (fcntl(fd.Get(), F_ADD_SEALS, kSeals) != 0) fd.Reset();
  return fd;
}

pvbase::TUniqueFd PVVMCreateSealedCopy(const void* bytes, uint64_t size) {
  const uint64_t rounded = PVVMRoundToPage(size);
  pvbase::TUniqueFd fd = rounded ? CreateMemfd(rounded) : pvbase::TUniqueFd();
  if (!fd) return fd;
  const auto* from = static_cast<const uint8_t*>(bytes);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t wrote = pvbase::RetryOnEINTR(
        [&] { return pwrite(fd.Get(), from + done, size - done, static_cast<off_t>(done)); });
    if (wrote <= 0) {
      fd.Reset();
      return fd;
    }
    done += static_cast<uint64_t>(wrote);
  }
  if (fcntl(fd.Get(), F_ADD_SEALS, kSeals) != 0) fd.Reset();
  return fd;
}

int32_t PVVMRegionAdoptFd(int fd, uint64_t size, uint64_t* address) {
  // Populated for reading: the receiver reads its region whole, and one call maps the memfd's
  // pages without a fault each; a page it writes is copied then, alone. (MAP_POPULATE of a
  // writable private mapping would copy every page at once.)
  void* at = nullptr;
  const pvvm::TPageMaker spread = LargePageMaker(size);
  if (spread == nullptr) {
    // Mapped read-only and populated, then made writable: on one thread the quickest way.
    at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) return kPVVMNoSpace;
    if (mprotect(at, size, PROT_READ | PROT_WRITE) != 0) {
      munmap(at, size);
      return kPVVMNoSpace;
    }
  } else {
    // A large region on several threads, as its pages were made (MADV_POPULATE_READ maps the
    // memfd's pages of a writable private mapping without copying them).
    at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return kPVVMNoSpace;
    if (!spread(static_cast<uint8_t*>(at), size, MADV_POPULATE_READ)) {
      munmap(at, size);
      return kPVVMNoSpace;
    }
  }
  const uint64_t result = reinterpret_cast<uint64_t>(at);
  TTable& table = Table();
  std::lock_guard guard(table.lock);
  ListNewRegion(table, result, TRegion{size, EPVVMRegionKind::kMapped, -1});
  *address = result;
  return kPVVMSuccess;
}

void PVVMRegionWritten(uint64_t address, uint64_t size, uint64_t offset, uint64_t length) {
  EPVVMRegionKind kind;
  if (length == 0 || !PVVMRegionFind(address, size, &kind) || kind != EPVVMRegionKind::kShared)
    return;
  const uint64_t page = PVVMPageSize();
  const uint64_t rounded = PVVMRoundToPage(size);
  const uint64_t begin = offset & ~(page - 1);
  if (begin >= rounded || length > rounded - offset) return;
  const uint64_t end = PVVMRoundToPage(offset + length);
  // Shared pages of the memfd: dropping their entries loses no byte.
  madvise(reinterpret_cast<void*>(address + begin), end - begin, MADV_DONTNEED);
}

uint64_t PVVMRegionCount() {
  TTable& table = Table();
  std::lock_guard guard(table.lock);
  return table.regions.size();
}

uint64_t PVVMPoolPageCount() {
  TTable& table = Table();
  std::lock_guard guard(table.lock);
  return table.poolBytes / PVVMPageSize();
}

void PVVMSetPooledRegionLimitForTesting(uint64_t limit) {
  TTable& table = Table();
  std::lock_guard guard(table.lock);
  table.pooledLimit = limit;
}
