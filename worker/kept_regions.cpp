/*
 * Makes regions on a background thread and passes each to one claim through a shared entry. Order
 * puts the entry in both fKept and fOrders; Claim takes it out of fKept only, so the keeper still
 * makes it and Take can wait for it. Pages are made and released outside fLock, so the made and
 * dropped flags, set under it, settle who releases a region. The one condition variable fChanged
 * wakes the keeper, Take and WaitUntilMade alike, hence notify_all throughout.
 */
#include "worker/kept_regions.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "platform/vm/vm.h"
#include "worker/request_stages.h"

TKeptRegions::TClaim::TClaim(TClaim&& other) noexcept
    : fOwner(other.fOwner), fEntry(std::move(other.fEntry)) {}

TKeptRegions::TClaim& TKeptRegions::TClaim::operator=(TClaim&& other) noexcept {
  // The region held so far moves to gone, whose destructor releases it. Without the self check,
  // assigning a claim to itself would release its own region.
  if (this != &other) {
    TClaim gone(std::move(*this));
    fOwner = other.fOwner;
    fEntry = std::move(other.fEntry);
  }
  return *this;
}

TKeptRegions::TClaim::~TClaim() {
  if (!fEntry) return;
  // Read first, because Take empties fEntry. Dropping an untaken claim can block here until the
  // keeper has made the region.
  const uint64_t bytes = fEntry->bytes;
  PVVMDeallocate(Take(), bytes);
}

uint64_t TKeptRegions::TClaim::Take() {
  if (!fEntry) return 0;
  std::unique_lock<std::mutex> hold(fOwner->fLock);
  fOwner->fChanged.wait(hold, [this] { return fEntry->made; });
  const uint64_t address = fEntry->address;
  fEntry->address = 0;
  hold.unlock();
  fEntry.reset();
  return address;
}

TKeptRegions::TKeptRegions(const TKeptRegionRules& rules) : fRules(rules) {}

TKeptRegions::~TKeptRegions() {
  {
    // Set under the lock, so the keeper cannot miss it between testing fStopping and going to
    // sleep.
    std::lock_guard<std::mutex> hold(fLock);
    fStopping = true;
  }
  fChanged.notify_all();
  if (fKeeper.joinable()) fKeeper.join();
  Release(fKept);
}

TKeptRegions::TClaim TKeptRegions::Claim(const std::string& key, uint64_t bytes) {
  std::vector<std::shared_ptr<TEntry>> release;
  std::shared_ptr<TEntry> claimed;
  {
    std::lock_guard<std::mutex> hold(fLock);
    auto found = std::find_if(fKept.begin(), fKept.end(),
                              [&](const auto& entry) { return entry->key == key; });
    if (found == fKept.end()) return {};
    std::shared_ptr<TEntry> entry = *found;
    // With 4096-byte pages, a claim of 12289 bytes rounds to 16384 and matches a kept region of
    // four pages.
    if (entry->bytes == PVVMRoundToPage(bytes)) {
      fKept.erase(found);
      fKeptBytes -= entry->bytes;
      claimed = std::move(entry);
    } else {
      Drop(entry, &release);
    }
  }
  Release(release);
  fChanged.notify_all();  // the keeper's next expiry may have changed
  return claimed ? TClaim(this, std::move(claimed)) : TClaim();
}

void TKeptRegions::Order(const std::string& key, uint64_t bytes) {
  const uint64_t rounded = PVVMRoundToPage(bytes);
  if (rounded == 0 || rounded < fRules.minBytes || rounded > fRules.maxBytes) return;
  std::vector<std::shared_ptr<TEntry>> release;
  {
    std::lock_guard<std::mutex> hold(fLock);
    if (fStopping) return;
    if (!fKeeper.joinable()) {
      try {
        fKeeper = std::thread([this] { Keep(); });
      } catch (const std::system_error&) {
        return;  // no thread: nothing is kept, and the next reply's region is made as it is
                 // answered
      }
    }
    auto same = std::find_if(fKept.begin(), fKept.end(),
                             [&](const auto& entry) { return entry->key == key; });
    // The key's old region goes first, so its bytes do not push out others. With a bound of 10
    // pages and a and b kept at 4 each, ordering 4 for c drops a (8 + 4 > 10) and then fits beside
    // b. The loop ends because rounded alone is within the bound.
    if (same != fKept.end()) Drop(*same, &release);
    while (!fKept.empty() && fKeptBytes + rounded > fRules.maxBytes) Drop(fKept.front(), &release);
    auto entry = std::make_shared<TEntry>();
    entry->key = key;
    entry->bytes = rounded;
    fKept.push_back(entry);
    fOrders.push_back(std::move(entry));
    fKeptBytes += rounded;
  }
  fChanged.notify_all();
  Release(release);
}

uint64_t TKeptRegions::KeptBytes() {
  std::lock_guard<std::mutex> hold(fLock);
  return fKeptBytes;
}

void TKeptRegions::WaitUntilMade() {
  std::unique_lock<std::mutex> hold(fLock);
  // fMaking covers the order already taken off fOrders but not yet made.
  fChanged.wait(hold, [this] { return fStopping || (fOrders.empty() && !fMaking); });
}

void TKeptRegions::Drop(std::shared_ptr<TEntry> entry,
                        std::vector<std::shared_ptr<TEntry>>* release) {
  // entry must still be in fKept, as the result of find is erased unchecked. Claimed entries have
  // left it, so a region someone waits for is never dropped.
  fKept.erase(std::find(fKept.begin(), fKept.end(), entry));
  fKeptBytes -= entry->bytes;
  entry->dropped = true;  // one still to make is released once made, or not made at all
  if (entry->made) release->push_back(entry);
}

void TKeptRegions::Release(const std::vector<std::shared_ptr<TEntry>>& entries) {
  for (const auto& entry : entries) {
    PVVMDeallocate(entry->address, entry->bytes);  // 0 for one not made: nothing
    entry->address = 0;
  }
}

// The keeper's thread: makes what is ordered, oldest order first, and drops what has lived out
// its time, sleeping until the next region's expiry or the next order.
void TKeptRegions::Keep() {
  std::unique_lock<std::mutex> hold(fLock);
  while (!fStopping) {
    if (!fOrders.empty()) {
      std::shared_ptr<TEntry> entry = std::move(fOrders.front());
      fOrders.pop_front();
      // Dropped before its turn: no pages are made, and no claim can be waiting on it.
      if (entry->dropped) {
        fChanged.notify_all();  // for WaitUntilMade
        continue;
      }
      fMaking = true;
      hold.unlock();
      uint64_t address = 0;
      const auto begin = std::chrono::steady_clock::now();
      if (PVVMAllocate(&address, entry->bytes, kPVVMFlagsRegion) != kPVVMSuccess) address = 0;
      if (QNRequestStagesEnabled()) {
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - begin;
        std::fprintf(stderr, "glyphmill-worker: kept region of %llu KiB made in %.2f ms\n",
                     static_cast<unsigned long long>(entry->bytes >> 10), took.count());
      }
      hold.lock();
      fMaking = false;
      // Set even when the allocation failed, or Take would wait forever. The lifetime counts from
      // here, not from the order.
      entry->made = true;
      entry->address = address;
      entry->expiry = std::chrono::steady_clock::now() + fRules.lifetime;
      // Dropped while the lock was open: Drop saw made still false and left the release to this
      // thread.
      if (entry->dropped) {
        hold.unlock();
        Release({entry});
        hold.lock();
      }
      fChanged.notify_all();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    std::vector<std::shared_ptr<TEntry>> release;
    // Walks a copy, since Drop erases from fKept.
    for (const std::shared_ptr<TEntry>& entry : std::vector<std::shared_ptr<TEntry>>(fKept)) {
      if (!entry->made) continue;
      // A region that could not be made goes at once, so that it stops counting towards the bound.
      if (entry->address == 0 || entry->expiry <= now) {
        Drop(entry, &release);
      } else {
        next = std::min(next, entry->expiry);
      }
    }
    if (!release.empty()) {
      hold.unlock();
      Release(release);
      hold.lock();
      // Orders may have come in while the lock was open, so everything is looked at again before
      // sleeping.
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      fChanged.wait(hold);
    } else {
      fChanged.wait_until(hold, next);
    }
  }
}
