// TAnswerCacheStore: the answer cache of a worker kept on disk (answer_cache_file.h) across its
// runs.
//
// Open loads the cache directory's file into the cache, which asks it for what memory does not
// hold. Answers inserted afterwards are written, with what the file held, by a thread of the
// store's once insertions have paused for kGMAnswerCacheWritePause (at the latest
// kGMAnswerCacheWriteDelay after the first), and when the store goes. A file that is refused,
// damaged or of another version is ignored with one log line and made again by the next write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "worker/answer_cache.h"

// How long insertions pause before they are written: a directory scan inserts in bursts.
inline constexpr std::chrono::milliseconds kGMAnswerCacheWritePause{1000};
// How long an insertion waits at most to be written while others keep coming.
inline constexpr std::chrono::milliseconds kGMAnswerCacheWriteDelay{10000};

class TAnswerCacheStore {
 public:
  // The store of the cache directory at path for cache (which must outlive the store). Null
  // with *error set when the directory cannot be had or is refused (answer_cache_file.h): the
  // answers are then kept in memory only.
  static std::unique_ptr<TAnswerCacheStore> Open(const std::string& path, TAnswerCache& cache,
                                                 std::string* error);
  // Writes what changed since the last write, then stops the writer. No Insert into the cache
  // may run meanwhile (the daemon ends its serving threads first).
  ~TAnswerCacheStore();
  TAnswerCacheStore(const TAnswerCacheStore&) = delete;
  TAnswerCacheStore& operator=(const TAnswerCacheStore&) = delete;

  // Writes the cache's answers and the file's now, unless nothing changed since the last write.
  // False when a write failed (said in the log). Any thread.
  bool Write();

 private:
  TAnswerCacheStore(std::string path, pvbase::TUniqueFd directory, TAnswerCache& cache)
      : fPath(std::move(path)), fDirectory(std::move(directory)), fCache(cache) {}
  void Changed();
  void RunWriter();

  const std::string fPath;
  const pvbase::TUniqueFd fDirectory;
  TAnswerCache& fCache;
  std::mutex fWriteLock;        // one write at a time
  uint64_t fWrittenChanges = 0;  // under fWriteLock: the cache's change count last written
  std::mutex fLock;
  std::condition_variable fWake;
  bool fStopping = false;                                   // under fLock
  std::chrono::steady_clock::time_point fFirstChange, fLastChange;  // under fLock
  bool fPending = false;                                    // under fLock
  std::thread fWriter;
};
