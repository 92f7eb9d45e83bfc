/*
 * Carries answers between the in-memory cache and its file. An insertion reaches Changed, which
 * only notes the time and wakes the writer thread; that thread waits for a pause and calls Write,
 * which merges memory with the previous file and hands the new file to the cache. fLock guards the
 * pending state and fWriteLock a whole write, so insertions are not held up by the store's disk
 * work.
 */
#include "worker/answer_cache_store.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "platform/log/log.h"
#include "stream/flatten_context.h"

std::unique_ptr<TAnswerCacheStore> TAnswerCacheStore::Open(const std::string& path,
                                                           TAnswerCache& cache,
                                                           std::string* error) {
  pvbase::TUniqueFd directory = QNOpenAnswerCacheDirectory(path, error);
  if (!directory) return nullptr;
  std::unique_ptr<TAnswerCacheStore> store(
      new TAnswerCacheStore(path, std::move(directory), cache));
  std::string problem;
  std::shared_ptr<const TAnswerCacheFile> file =
      TAnswerCacheFile::Load(store->fDirectory.Get(), &problem);
  // A file that is simply absent leaves problem empty and is not logged; the cache then gets a
  // null file.
  if (!problem.empty()) {
    PVLog(kPVLogLevelError, "the answer cache %s/%s is ignored and made again: %s", path.c_str(),
          kGMAnswerCacheFileName, problem.c_str());
  }
  cache.SetFile(std::move(file));
  // Read after SetFile and before the handler is set, so that installing the loaded file does not
  // count as a change to write.
  store->fWrittenChanges = cache.GetChangeCount();
  cache.SetChangeHandler([raw = store.get()] { raw->Changed(); });
  store->fWriter = std::thread(&TAnswerCacheStore::RunWriter, store.get());
  return store;
}

TAnswerCacheStore::~TAnswerCacheStore() {
  // The handler holds a raw pointer to this store, so it goes first. The writer returns on
  // fStopping without writing, which leaves pending changes to the last Write, after the join.
  fCache.SetChangeHandler(nullptr);
  {
    std::lock_guard<std::mutex> hold(fLock);
    fStopping = true;
  }
  fWake.notify_all();
  if (fWriter.joinable()) fWriter.join();
  Write();
}

void TAnswerCacheStore::Changed() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(fLock);
    // Only the first change of a burst sets fFirstChange; it anchors the longest delay.
    if (!fPending) fFirstChange = now;
    fLastChange = now;
    fPending = true;
  }
  fWake.notify_all();
}

void TAnswerCacheStore::RunWriter() {
  std::unique_lock<std::mutex> hold(fLock);
  for (;;) {
    fWake.wait(hold, [this] { return fStopping || fPending; });
    if (fStopping) return;
    // With changes at 0 ms and, lastly, 9600 ms, this is min(10600, 10000) = 10000 ms: a steady
    // stream of insertions cannot put the write off further.
    const auto due =
        std::min(fLastChange + kGMAnswerCacheWritePause, fFirstChange + kGMAnswerCacheWriteDelay);
    if (std::chrono::steady_clock::now() < due) {
      fWake.wait_until(hold, due);
      continue;  // a later change may have moved the time on
    }
    // Cleared before the lock is released, so a change arriving during the write sets it again and
    // gets a write of its own.
    fPending = false;
    hold.unlock();
    Write();
    hold.lock();
  }
}

bool TAnswerCacheStore::Write() {
  std::lock_guard<std::mutex> writing(fWriteLock);
  // Taken before the answers are copied: an insertion in between may be written twice, but never
  // counted as written when it was not.
  const uint64_t changes = fCache.GetChangeCount();
  if (changes == fWrittenChanges) return true;
  // Holding the old file keeps the bytes its records borrow alive until the new one is written.
  const std::shared_ptr<const TAnswerCacheFile> old = fCache.GetFile();
  const std::vector<TAnswerCache::TKeptAnswer> kept = fCache.CopyAnswers();
  // What memory holds, the file's bytes where it has the same answer, and then what only the
  // file holds; most recently used first.
  std::vector<TAnswerCacheRecord> records;
  // Owns the streams that records point into, so it must outlive the call to
  // TAnswerCacheFile::Write.
  std::vector<std::vector<uint8_t>> flattened;
  flattened.reserve(kept.size());
  std::unordered_set<TFileIdentity, TFileIdentity::THash> inMemory;
  std::vector<TAnswerCacheRecord> fromFile =
      old ? old->GetRecords() : std::vector<TAnswerCacheRecord>();
  std::unordered_map<TFileIdentity, size_t, TFileIdentity::THash> fileAt;
  for (size_t i = 0; i < fromFile.size(); ++i) fileAt.emplace(fromFile[i].identity, i);
  for (const TAnswerCache::TKeptAnswer& answer : kept) {
    inMemory.insert(answer.identity);
    if (auto found = fileAt.find(answer.identity); found != fileAt.end()) {
      TAnswerCacheRecord record = fromFile[found->second];
      // Either side may know the later use: 100 in the file and 140 in memory give 140.
      record.usedSeconds = std::max(record.usedSeconds, answer.usedSeconds);
      records.push_back(record);
      continue;
    }
    TPVFlattenContext context(PVDataCreateMutable(0), true);
    context.Flatten(answer.answer.get());
    if (!context.IsEnabled() || context.GetLength() <= 0) continue;
    flattened.emplace_back(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
    records.push_back(TAnswerCacheRecord{answer.identity, answer.usedSeconds,
                                         flattened.back().data(), flattened.back().size()});
  }
  for (const TAnswerCacheRecord& record : fromFile) {
    if (!inMemory.count(record.identity)) records.push_back(record);
  }
  // The file keeps as many records as fit from the front, so this order decides which are dropped.
  // On equal times, answers from memory stay ahead of those only the file holds.
  std::stable_sort(records.begin(), records.end(),
                   [](const TAnswerCacheRecord& a, const TAnswerCacheRecord& b) {
                     return a.usedSeconds > b.usedSeconds;
                   });
  std::string error;
  std::shared_ptr<const TAnswerCacheFile> file =
      TAnswerCacheFile::Write(fDirectory.Get(), records, kGMAnswerCacheFileMaxBytes, &error);
  if (!file) {
    PVLog(kPVLogLevelError, "the answer cache %s/%s cannot be written: %s", fPath.c_str(),
          kGMAnswerCacheFileName, error.c_str());
    fWrittenChanges = changes;  // tried: the next change tries again
    return false;
  }
  fCache.SetFile(std::move(file));
  fWrittenChanges = changes;
  return true;
}
