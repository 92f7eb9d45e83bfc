// TKeptRegions: the region of a large reply made again, once the reply is sent, for the next
// request that asks the same (its key), so that request finds the pages ready: making the fresh
// pages of tens of MiB takes longer than the rest of a warm reply.
//
// What this costs is memory kept idle between requests, bounded three ways:
// - only a reply of at least rules.minBytes is followed by a region kept for its key;
// - one region per key, and at most rules.maxBytes kept in all: an order that would pass the
//   bound drops the oldest regions first (one larger than the bound alone is not kept);
// - a region nobody claims within rules.lifetime of being made is dropped by the keeper's
//   thread, so a worker that is no longer asked keeps nothing.
// A region is fresh pages (zero throughout) that nobody writes before it is claimed, and it is
// handed out to one claim only; a claim of another page count drops it.
//
// Any thread. The keeper's thread, started by the first order, makes and drops the regions; it
// is joined, and every region still kept released, by the destructor, which must not run while
// a claim is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/parsing/worker_limits.h"

struct TKeptRegionRules {
  uint64_t minBytes = kGMMinKeptRegionBytes;
  uint64_t maxBytes = kGMMaxKeptRegionBytes;
  std::chrono::milliseconds lifetime = kGMKeptRegionLifetime;
};

class TKeptRegions {
  struct TEntry;

 public:
  // A region claimed for one request: Take hands it over. Move-only; one that is not taken
  // releases its region.
  class TClaim {
   public:
    TClaim() = default;
    TClaim(TClaim&& other) noexcept;
    TClaim& operator=(TClaim&& other) noexcept;
    ~TClaim();

    explicit operator bool() const { return fEntry != nullptr; }
    // The region's address (the caller's to send or release, of the size claimed), waiting
    // while the keeper's thread still makes it; 0 when it could not be made or there is none.
    // Empties the claim.
    uint64_t Take();

   private:
    friend class TKeptRegions;
    TClaim(TKeptRegions* owner, std::shared_ptr<TEntry> entry)
        : fOwner(owner), fEntry(std::move(entry)) {}

    TKeptRegions* fOwner = nullptr;
    std::shared_ptr<TEntry> fEntry;
  };

  explicit TKeptRegions(const TKeptRegionRules& rules = {});
  ~TKeptRegions();
  TKeptRegions(const TKeptRegions&) = delete;
  TKeptRegions& operator=(const TKeptRegions&) = delete;

  // The region kept (or being made) for key if it has bytes' page count; an empty claim
  // otherwise, a region of another size for key dropped.
  TClaim Claim(const std::string& key, uint64_t bytes);

  // A region of bytes (rounded to pages) to be made on the keeper's thread for the next
  // request of key, replacing any kept for key; nothing below rules.minBytes or above
  // rules.maxBytes. For the sender of a reply, once the reply is sent.
  void Order(const std::string& key, uint64_t bytes);

  // Bytes kept for claims to come: made, being made or ordered (for tests).
  uint64_t KeptBytes();
  // Blocks until every region ordered so far is made (for tests).
  void WaitUntilMade();

 private:
  struct TEntry {
    std::string key;
    uint64_t bytes = 0;  // whole pages
    uint64_t address = 0;
    bool made = false;     // the keeper is done with it (address 0: the pages could not be made)
    bool dropped = false;  // no longer kept: the keeper releases what it makes for it
    std::chrono::steady_clock::time_point expiry;
  };

  void Keep();
  // Removes entry from fKept; what it holds is appended to *release. Under fLock. entry is
  // taken by value: it may be one of fKept's own elements, which the removal moves.
  void Drop(std::shared_ptr<TEntry> entry, std::vector<std::shared_ptr<TEntry>>* release);
  static void Release(const std::vector<std::shared_ptr<TEntry>>& entries);

  const TKeptRegionRules fRules;
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::shared_ptr<TEntry>> fKept;   // under fLock: unclaimed, oldest first
  std::deque<std::shared_ptr<TEntry>> fOrders;  // under fLock: to make, claimed or not
  uint64_t fKeptBytes = 0;                      // under fLock: of fKept
  bool fMaking = false;                         // under fLock
  bool fStopping = false;                       // under fLock
  std::thread fKeeper;
};
