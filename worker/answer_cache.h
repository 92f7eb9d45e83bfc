// TAnswerCache: per-file answers by file identity, bounded in memory.
//
// A file is named by (device, inode, size, modification and change times in nanoseconds): a
// file written or replaced in place gets a new identity and is parsed again, even when its size
// and modification time are set back afterwards (the change time cannot be set back). Least recently used answers go
// first once the answers' encoded size passes the bound. Any thread; one mutex.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/value/value.h"
#include "worker/answer_stream_form.h"

// What the cached entries may hold in memory, all told: each answer's objects (counted from
// above by QNCountHeldBytes), the URL it was cached for, its stream form (answer_stream_form.h)
// and the entry's bookkeeping. A face weighs about 8 to 15 KiB, so some 20,000 faces fit. A
// directory scan walks its files in order, and an LRU bound smaller than the tree keeps none of
// it for the next scan: the bound is set above the font trees of large systems.
inline constexpr size_t kGMAnswerCacheMaxBytes = 256u << 20;

// The memory a value graph holds, counted from above: every object with the allocator's header,
// what it holds, each container's table; a character set at its kept stream form's length (the
// decoder keeps the bytes it read), else at its whole bitmap's size. A string of the process's
// string table (which the decoder makes every string of an answer while it has room) is held
// by the table whatever is cached and counts nothing. A value reached twice is counted twice.
size_t QNCountHeldBytes(const void* value);

struct TFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modificationNanoseconds = 0;
  int64_t changeNanoseconds = 0;

  static TFileIdentity Of(const struct stat& status);
  bool operator==(const TFileIdentity&) const = default;
};

// Whether a file's answer is kept for the file. What a parser made of the file is the file's
// own answer, its failures included (timed out, crashed, too large): kept like any other, so
// that a hostile file costs one parse until it changes. An answer no parser gave (none could
// be had) says nothing of the file and is not kept, nor one from a parser that had parsed
// other files before, whose state may have shaped it.
inline bool QNKeepsAnswer(bool parsed, bool parserSawNoOtherFile = true) { return parsed && parserSawNoOtherFile; }

class TAnswerCache {
 public:
  explicit TAnswerCache(size_t maxBytes = kGMAnswerCacheMaxBytes) : fMaxBytes(maxBytes) {}
  TAnswerCache(const TAnswerCache&) = delete;
  TAnswerCache& operator=(const TAnswerCache&) = delete;

  // The answer of the file, naming file (a face array first cached under another URL of the
  // same file is copied with file in its faces); null when there is none. With form, also
  // the answer's stream form (null for an error value), which writes either.
  PVRef<const void> CopyAnswer(const TFileIdentity& identity, const PVURL* file,
                               std::shared_ptr<const TAnswerStreamForm>* form = nullptr);
  // The answer as it was cached (a face array names the file it was cached for) and its stream
  // form, which writes it naming any URL of the file; null when there is none.
  PVRef<const void> CopyCachedAnswer(const TFileIdentity& identity, std::shared_ptr<const TAnswerStreamForm>* form);
  // CopyCachedAnswer for each of count identities, under one hold of the lock: answers[i] and
  // forms[i] are set where the cache has an answer and left untouched where it has none.
  void CopyCachedAnswers(const TFileIdentity* identities, size_t count, PVRef<const void>* answers,
                         std::shared_ptr<const TAnswerStreamForm>* forms);
  // Keeps answer (retained) for identity, with its stream form made here, replacing what was
  // there; returns that form (null for an error value). An answer larger than the whole bound
  // is not kept.
  std::shared_ptr<const TAnswerStreamForm> Insert(const TFileIdentity& identity, const PVURL* file,
                                                  const void* answer);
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
    std::shared_ptr<const TAnswerStreamForm> form;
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
