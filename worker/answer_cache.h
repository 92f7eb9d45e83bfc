// TAnswerCache: per-file answers by file identity (file_identity.h), bounded in memory.
//
// A file written or replaced in place gets a new identity and is parsed again. Least recently
// used answers go first once what the entries hold passes the bound. Any thread; one mutex.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/value/value.h"
#include "worker/answer_cache_file.h"
#include "worker/answer_stream_form.h"
#include "worker/file_identity.h"
#include "worker/parsing/worker_limits.h"

// The memory a value graph holds, counted from above: every object with the allocator's header,
// what it holds, each container's table; a character set at its kept stream form's length (the
// decoder keeps the bytes it read), else at its whole bitmap's size. A string of the process's
// string table (which the decoder makes every string of an answer while it has room) is held
// by the table whatever is cached and counts nothing. A value reached twice is counted twice.
size_t QNCountHeldBytes(const void* value);

// Whether a file's answer is kept for the file. What a parser made of the file is the file's
// own answer, its failures included (timed out, crashed, too large): kept like any other, so
// that a hostile file costs one parse until it changes. An answer no parser gave (none could
// be had) says nothing of the file and is not kept, nor one from a parser that had parsed
// other files before, whose state may have shaped it.
inline bool QNKeepsAnswer(bool parsed, bool parserSawNoOtherFile = true) {
  return parsed && parserSawNoOtherFile;
}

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
  PVRef<const void> CopyCachedAnswer(const TFileIdentity& identity,
                                     std::shared_ptr<const TAnswerStreamForm>* form);
  // CopyCachedAnswer for each of count identities, the memory's answers under one hold of the
  // lock: answers[i] and forms[i] are set where the cache has an answer and left untouched where
  // it has none.
  void CopyCachedAnswers(const TFileIdentity* identities, size_t count, PVRef<const void>* answers,
                         std::shared_ptr<const TAnswerStreamForm>* forms);
  // Keeps answer (retained) for identity, with its stream form made here, replacing what was
  // there; returns that form (null for an error value). An answer larger than the whole bound
  // is not kept. Counts as a change (GetChangeCount).
  std::shared_ptr<const TAnswerStreamForm> Insert(const TFileIdentity& identity, const PVURL* file,
                                                  const void* answer);
  // Forgets every answer in memory, and the file.
  void Clear();

  // The answers kept on disk (answer_cache_file.h) that a look-up missing in memory asks next:
  // an answer found there is decoded and kept in memory too (no change). Null: none.
  void SetFile(std::shared_ptr<const TAnswerCacheFile> file);
  std::shared_ptr<const TAnswerCacheFile> GetFile() const;
  // Called, on the inserting thread and without the lock, after each Insert.
  void SetChangeHandler(std::function<void()> handler);
  uint64_t GetChangeCount() const;

  // An answer in memory, as the file's writer takes it.
  struct TKeptAnswer {
    TFileIdentity identity;
    PVRef<const void> answer;
    int64_t usedSeconds;  // since the epoch
  };
  // Every answer in memory, most recently used first.
  std::vector<TKeptAnswer> CopyAnswers() const;

  // Whether a look-up may find anything: answers in memory or in the file.
  bool MayAnswer() const;
  size_t GetCount() const;  // in memory
  size_t GetByteCount() const;

 private:
  struct TEntry {
    TFileIdentity identity;
    PVRef<const PVURL> file;
    PVRef<const void> answer;
    std::shared_ptr<const TAnswerStreamForm> form;
    size_t bytes;
    int64_t usedSeconds;
  };
  using TList = std::list<TEntry>;

  // The answer the file keeps for identity, kept in memory now; null when it has none.
  PVRef<const void> CopyFromFile(const TFileIdentity& identity,
                                 std::shared_ptr<const TAnswerStreamForm>* form);
  // Keeps answer with form, or with the form made here when form is null.
  std::shared_ptr<const TAnswerStreamForm> Keep(const TFileIdentity& identity, const PVURL* file,
                                                const void* answer,
                                                std::shared_ptr<const TAnswerStreamForm> form);
  void EvictLocked();

  const size_t fMaxBytes;
  mutable std::mutex fLock;
  TList fEntries;  // most recently used first
  std::unordered_map<TFileIdentity, TList::iterator, TFileIdentity::THash> fIndex;
  size_t fBytes = 0;
  std::shared_ptr<const TAnswerCacheFile> fFile;
  uint64_t fChanges = 0;
  std::function<void()> fChangeHandler;
};
