// TDirectoryListings: the sorted entries of directories listed lately, by the directory's
// identity, so that a warm look-up of a font tree reads no directory whose entries it knows.
//
// A kept listing is handed out again only while the directory's device, inode, modification
// time and change time are those it had just before it was listed. Adding, removing or
// renaming an entry sets both times of its directory to the present, so a directory whose
// times have not moved has the entries it had. A change within one tick of the file system's
// clock of the one before it would leave the times as they were: so a listing is kept only
// when the directory's times lay at least the rules' settle time in the past before it was
// listed (a directory changed lately is listed each time), and only on file systems that keep
// their directories' times themselves (not network or user-space ones, whose times a server
// gives). The files of a listing are not covered: the look-up still states each one.
//
// Any thread; one mutex. At most rules.maxEntries entries are kept in all; a listing that would
// pass the bound starts the keeping again.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "worker/directory_entries.h"
#include "worker/parsing/worker_limits.h"

// Longer than any file system's clock tick (the kernel's coarse clock, at most 10 ms): a
// directory whose times are this old when it is listed keeps them until it changes.
inline constexpr std::chrono::milliseconds kGMListingSettleTime{1000};

struct TDirectoryListingRules {
  std::chrono::milliseconds settleTime = kGMListingSettleTime;
  size_t maxEntries = kGMMaxKeptListingEntries;
};

class TDirectoryListings {
 public:
  explicit TDirectoryListings(const TDirectoryListingRules& rules = {}) : fRules(rules) {}
  TDirectoryListings(const TDirectoryListings&) = delete;
  TDirectoryListings& operator=(const TDirectoryListings&) = delete;

  // The entries of the directory open at fd as QNReadSortedDirectoryEntries gives them: the
  // kept ones when they are still the directory's (*kept, may be null, says so), else read now.
  // fd stays open; its offset is left where the listing left it. A listing whose read failed
  // (*error, may be null, set as QNReadDirectoryEntries sets it) is not kept.
  std::vector<TDirectoryEntry> List(int fd, bool* kept = nullptr, int* error = nullptr);

  // The listings the worker's look-ups share.
  static TDirectoryListings& Shared();
  // Whether the file system of the directory open at fd is one whose listings are kept.
  static bool KeepsDirectoryTimes(int fd);

 private:
  struct TKey {
    uint64_t device;
    uint64_t inode;
    bool operator==(const TKey&) const = default;
  };
  struct THash {
    size_t operator()(const TKey& key) const {
      return static_cast<size_t>(key.device * 0x9E3779B97F4A7C15ULL ^ key.inode);
    }
  };
  struct TListing {
    struct timespec modified;
    struct timespec changed;
    std::shared_ptr<const std::vector<TDirectoryEntry>> entries;
  };

  const TDirectoryListingRules fRules;
  std::mutex fLock;
  std::unordered_map<TKey, TListing, THash> fListings;  // under fLock
  size_t fEntries = 0;                                  // under fLock: in fListings
};
