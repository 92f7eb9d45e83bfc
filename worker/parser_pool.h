// TParserPool: confined zygotes, the fresh parsers they fork, and the parses the main process
// hands those.
//
// The main process never parses a font: it passes each opened file's descriptor to a parser
// (parser_process.h), keeps the parse's deadline with the parser's pidfd, resurrects what the
// parser answers with the hardened decoder and checks it (file_answer.h). Each parse gets a
// parser of its own, forked for it from a zygote that never parses, and ended once it has
// answered: no parser holds the files of two requests, or two files, so a font that takes its
// parser over can lie about itself only. A parser that crashes, hangs past the time limit or
// runs out of memory is killed; the file it held gets an error value (worker_errors.h) and
// every other parse goes on. A zygote gone wrong is replaced.
//
// Any number of calls at once, from any threads: each runs its own parses on its own thread,
// on the zygotes it takes from the pool, up to all idle ones, and gives them back as it runs
// out of work or when another call waits. Files fan out over the parsers; a file of
// kGMFanOutBytes or more (a large collection) is also spread by face index over several of
// them, and such large files together run on at most half of the pool, so that the other files
// of every call find a parser within the time of one parse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/value/value.h"
#include "worker/answer_cache.h"
#include "worker/parsing/face_query.h"
#include "worker/parsing/font_file.h"
#include "worker/parsing/parser_confinement.h"
#include "worker/parser_process.h"
#include "worker/parsing/worker_limits.h"

// From this size on a file is spread over several parsers by face index.
inline constexpr uint64_t kGMFanOutBytes = 8ULL << 20;

struct TParserPoolOptions {
  unsigned parsers = 0;  // 0: one per core; never more than kGMMaxParsers
  std::chrono::milliseconds parseTimeLimit = kGMParseTimeLimit;
  uint64_t memoryLimit = kGMParserMemoryLimit;  // 0: none
  size_t cacheBytes = kGMAnswerCacheMaxBytes;   // 0: no cache
  uint64_t fanOutBytes = kGMFanOutBytes;
  uint64_t forksPerZygote = kGMForksPerZygote;
  bool testHooks = false;  // for parser_pool_testing.h only
  // Starts no zygote until a parse needs one, then all of them at once (kept as usual after):
  // a worker whose answers come from its cache needs none. Create then only checks that the
  // parser executable can be run.
  bool startOnDemand = false;
  std::string parserExecutable;  // empty: QNDefaultParserExecutable()
};

// What became of one file given to a TParseRun.
struct TParsedFile {
  size_t at = 0;             // as the file was added
  PVRef<const void> answer;  // a face array or an error value; never null
  std::shared_ptr<const TAnswerStreamForm> form;  // when asked for and cached
  // Every parser that answered for the file had been given no other file before: the answer,
  // a failure included (timed out, crashed, too large), speaks for this file only, whatever the
  // other files were. False when no parser could be had, and for answers from the cache.
  bool fromFreshParsers = false;
};

class TParseRun;

class TParserPool {
 public:
  // Starts the zygotes. Null with *error set when not one starts.
  static std::unique_ptr<TParserPool> Create(const TParserPoolOptions& options, std::string* error);
  // Ends every zygote. No call may be running.
  ~TParserPool();
  TParserPool(const TParserPool&) = delete;
  TParserPool& operator=(const TParserPool&) = delete;

  // The answer of each file, in order: an array of face dictionaries or an error value. Never
  // null. The descriptors are closed when the call returns. With forms, also each answer's
  // stream form from the cache, in the same order (null where there is none).
  std::vector<PVRef<const void>> ParseFiles(
      std::vector<TFontFile> files,
      std::vector<std::shared_ptr<const TAnswerStreamForm>>* forms = nullptr);

  // The answer of one file once it passes the checks of font_validation.h with flags: an array
  // of face dictionaries, or an error value (kGMErrorInvalid for a file that fails a check).
  // Validated whole in one parser, never from the cache nor into it. Never null. The
  // descriptor is closed when the call returns.
  PVRef<const void> ValidateFile(TFontFile file, uint32_t flags);

  unsigned GetParserCount() const;       // zygotes alive now
  unsigned GetTargetParserCount() const { return fTarget; }
  uint64_t GetReplacedCount() const;     // parsers and zygotes that went wrong and were killed
  // What the parsers run under.
  int GetLandlockABI() const { return fLandlockABI.load(std::memory_order_relaxed); }
  TAnswerCache* GetCache() { return fCache.get(); }    // null without one

 private:
  friend class TParseRun;
  friend class TParserPoolTesting;
  // One request to one parser: a share of a file, or a test command.
  struct TJob {
    EParserCommand command = EParserCommand::kParse;
    int font = -1;  // borrowed from the caller's file
    uint64_t size = 0;
    TFaceShare share;
    std::string path;
    size_t file = 0;           // the caller's
    PVRef<const void> answer;  // what the parser said, resurrected; or the main process's error
    bool failedHere = false;   // answer is the main process's (timed out, crashed)
    bool unparsed = false;     // no parser took the job: its answer says nothing of the file
    bool freshParser = false;  // its parser had been given no other file
    int attempts = 0;
  };
  class TJobRunner;

  explicit TParserPool(const TParserPoolOptions& options);

  void RunJobs(std::vector<TJob>& jobs);
  bool IsLarge(const TJob& job) const { return job.size >= fOptions.fanOutBytes; }
  // An idle zygote, starting one when fewer than the target are alive; with large, also one of
  // the places of large files' parses. With wait, blocks until both can be had. Null when they
  // cannot be had (now, or at all).
  std::unique_ptr<TParserProcess> Acquire(bool wait, bool large);
  bool TryTakeLargePlace();
  void ReleaseLargePlace();
  void Release(std::unique_ptr<TParserProcess> zygote);
  // Ends a zygote gone wrong (broken) or retired; Acquire starts another when one is needed.
  void Discard(std::unique_ptr<TParserProcess> zygote, bool broken);
  void CountReplaced();
  bool OthersWait() const;
  std::unique_ptr<TParserProcess> StartZygote(std::string* error);
  // Starts fTarget zygotes side by side and makes each idle as it is ready, the first error
  // into *error when none starts; the caller has set fWarmStarted and counted them in fLive.
  // StartWarm returns when all have started, StartWarmBehind at once (on the pool's threads).
  void StartWarm(std::string* error);
  void StartWarmBehind();
  // One of them: made idle, or no longer counted in fLive.
  void StartOneWarm(std::string* error);

  const TParserPoolOptions fOptions;
  unsigned fTarget = 0;
  unsigned fLargePlaces = 1;
  std::unique_ptr<TAnswerCache> fCache;
  std::atomic<int> fLandlockABI{0};
  std::vector<std::thread> fStarters;  // StartWarmBehind's, joined by the destructor

  mutable std::mutex fLock;
  std::condition_variable fIdleChanged;
  std::vector<std::unique_ptr<TParserProcess>> fIdle;
  unsigned fLive = 0;        // idle and busy
  unsigned fWaiters = 0;     // calls blocked in Acquire
  unsigned fLargeBusy = 0;   // places of large files' parses taken
  uint64_t fReplaced = 0;
  bool fWarmStarted = false;  // StartWarm has run (or runs)
};

// One call's parses, run on the calling thread: files are added as they are found and their
// answers delivered, on that thread, from within Add and Finish, as their parsers finish. The
// cache answers repeated files at once and keeps the answers of fresh parsers. One thread at a
// time; the pool must outlive the run.
class TParseRun {
 public:
  using TDeliver = std::function<void(TParsedFile parsed)>;
  // With forms, the stream form of each cached answer is delivered beside it.
  TParseRun(TParserPool& pool, bool forms, TDeliver deliver);
  // Ends what still runs without delivering it (Finish delivers).
  ~TParseRun();
  TParseRun(const TParseRun&) = delete;
  TParseRun& operator=(const TParseRun&) = delete;

  // Hands file over (its descriptor is closed once it is answered). Waits for answers while
  // kGMMaxFilesInParse files are open.
  void Add(TFontFile file, size_t at);
  // Waits until every file added has been delivered.
  void Finish();

 private:
  struct TFile {
    TFontFile file;
    TFileIdentity identity;
    size_t at = 0;
    size_t firstJob = 0;
    size_t jobs = 0;
    size_t left = 0;
  };
  void Pump(bool wait);
  void Complete(TFile& file);

  TParserPool& fPool;
  const bool fForms;
  TDeliver fDeliver;
  std::unique_ptr<TParserPool::TJobRunner> fRunner;
  std::deque<TFile> fFiles;
  size_t fOpen = 0;
};
