// TAnswerCache: per-file answers by file identity, bounded in memory.
//
// A file is named by (device, inode, size, modification time in nanoseconds): a file written
// or replaced in place gets a new identity and is parsed again. Least recently used answers go
// first once the answers' encoded size passes the bound. Any thread; one mutex.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/value/value.h"

// What the cached answers may weigh (their value streams' size bound, summed): a face weighs
// about 7 KiB, one with a CJK character set about 10 KiB, so some 30,000 faces fit. A directory
// scan walks its files in order, and an LRU bound smaller than the tree keeps none of it for the
// next scan: the bound is set above the font trees of large systems. A character set keeps its
// compressed stream form once a reply has written it; an answer's weight (a set counted at its
// whole bitmap's size) stays above its ranges and that form together.
inline constexpr size_t kGMAnswerCacheMaxBytes = 256u << 20;

struct TFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modificationNanoseconds = 0;

  static TFileIdentity Of(const struct stat& status);
  bool operator==(const TFileIdentity&) const = default;
};

class TAnswerCache {
 public:
  explicit TAnswerCache(size_t maxBytes = kGMAnswerCacheMaxBytes) : fMaxBytes(maxBytes) {}
  TAnswerCache(const TAnswerCache&) = delete;
  TAnswerCache& operator=(const TAnswerCache&) = delete;

  // The answer of the file, naming file (a face array first cached under another URL of the
  // same file is copied with file in its faces); null when there is none.
  PVRef<const void> CopyAnswer(const TFileIdentity& identity, const PVURL* file);
  // Keeps answer (retained) for identity, replacing what was there. An answer larger than
  // the whole bound is not kept.
  void Insert(const TFileIdentity& identity, const PVURL* file, const void* answer);
  void Clear();

  size_t GetCount() const;
  size_t GetByteCount() const;

 private:
  struct THash {
    size_t operator()(const TFileIdentity& id) const;
  };
  struct TEntry {
    TFileIdentity identity;
    PVRef<const PVURL> file;
    PVRef<const void> answer;
    size_t bytes;
  };
  using TList = std::list<TEntry>;

  void EvictLocked();

  const size_t fMaxBytes;
  mutable std::mutex fLock;
  TList fEntries;  // most recently used first
  std::unordered_map<TFileIdentity, TList::iterator, THash> fIndex;
  size_t fBytes = 0;
};
