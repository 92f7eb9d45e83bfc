// TParserPool: warm, confined parser processes and the parses the main process hands them.
//
// The main process never parses a font: it passes each opened file's descriptor to a parser
// (parser_process.h), keeps the parse's deadline with the parser's pidfd, resurrects what the
// parser answers with the hardened decoder and checks it (file_answer.h). A parser that
// crashes, hangs past the time limit or runs out of memory is killed, reaped and replaced; the
// file it held gets an error value (worker_errors.h) and every other parse goes on.
//
// ParseFiles may be called from any number of threads at once: each call runs its own parses
// on the parsers it takes from the pool, up to all idle ones, and gives them back as it
// finishes. Files fan out over the parsers; a file of kGMFanOutBytes or more is also spread by
// face index over several of them (a large collection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/value/value.h"
#include "worker/answer_cache.h"
#include "worker/face_query.h"
#include "worker/parser_confinement.h"
#include "worker/parser_process.h"

// Parsers a pool holds at most, whatever it is asked for: one per core is what pays.
inline constexpr unsigned kGMMaxParsers = 64;
// A parse that takes longer is a hostile or broken file: the largest CJK collection takes 20 ms.
inline constexpr std::chrono::milliseconds kGMParseTimeLimit{5000};
// Memory a parser may allocate beyond what it inherits; a 27 MB collection needs 2 MiB and a
// WOFF2 file its decompressed size.
inline constexpr uint64_t kGMParserMemoryLimit = 256ULL << 20;
// Files larger than this are not parsed (the largest fonts shipped are a few tens of MB).
inline constexpr int64_t kGMMaxFontFileBytes = 256LL << 20;
// From this size on a file is spread over several parsers by face index.
inline constexpr uint64_t kGMFanOutBytes = 8ULL << 20;

struct TParserPoolOptions {
  unsigned parsers = 0;  // 0: one per core; never more than kGMMaxParsers
  std::chrono::milliseconds parseTimeLimit = kGMParseTimeLimit;
  uint64_t memoryLimit = kGMParserMemoryLimit;  // 0: none
  size_t cacheBytes = kGMAnswerCacheMaxBytes;   // 0: no cache
  uint64_t fanOutBytes = kGMFanOutBytes;
  bool testHooks = false;  // for parser_pool_testing.h only
  // Starts no parser until a parse needs one, then all of them at once (kept as usual after):
  // a worker whose answers come from its cache needs none. Create then only checks that the
  // parser executable can be run.
  bool startOnDemand = false;
  std::string parserExecutable;  // empty: QNDefaultParserExecutable()
};

// One file to parse: a descriptor the caller opened read-only through a grant, and the
// absolute file URL it was opened as (it becomes the faces' "file").
struct TFontFile {
  pvbase::TUniqueFd fd;
  PVRef<const PVURL> url;
};

class TParserPool {
 public:
  // Starts the warm parsers. Null with *error set when not one parser starts.
  static std::unique_ptr<TParserPool> Create(const TParserPoolOptions& options, std::string* error);
  // Ends every parser. No call may be running.
  ~TParserPool();
  TParserPool(const TParserPool&) = delete;
  TParserPool& operator=(const TParserPool&) = delete;

  // The answer of each file, in order: an array of face dictionaries or an error value. Never
  // null. The descriptors are closed when the call returns. With forms, also each answer's
  // stream form from the cache, in the same order (null where there is none).
  std::vector<PVRef<const void>> ParseFiles(std::vector<TFontFile> files,
                                            std::vector<std::shared_ptr<const TAnswerStreamForm>>* forms = nullptr);

  // The answer of one file once it passes the checks of font_validation.h with flags: an array
  // of face dictionaries, or an error value (kGMErrorInvalid for a file that fails a check).
  // Validated whole in one parser, never from the cache nor into it. Never null. The
  // descriptor is closed when the call returns.
  PVRef<const void> ValidateFile(TFontFile file, uint32_t flags);

  unsigned GetParserCount() const;       // parsers alive now
  unsigned GetTargetParserCount() const { return fTarget; }
  uint64_t GetReplacedCount() const;     // parsers killed and replaced so far
  int GetLandlockABI() const { return fLandlockABI; }  // what the parsers run under
  TAnswerCache* GetCache() { return fCache.get(); }    // null without one

 private:
  friend class TParserPoolTesting;
  // One request to one parser: a share of a file, or a test command.
  struct TJob {
    EParserCommand command = EParserCommand::kParse;
    int font = -1;  // borrowed from the caller's TFontFile
    uint64_t size = 0;
    TFaceShare share;
    std::string path;
    PVRef<const void> answer;  // what the parser said, resurrected; or the main process's error
    bool failedHere = false;   // answer is the main process's (timed out, crashed)
    bool unparsed = false;     // no parser took the job: its answer says nothing of the file
    bool freshParser = false;  // the parser that took it had parsed nothing before
    int attempts = 0;
  };
  struct TSlot;

  explicit TParserPool(const TParserPoolOptions& options);

  void RunJobs(std::vector<TJob>& jobs);
  // An idle parser, starting one when fewer than the target are alive; with wait, blocks until
  // one is free. Null when none can be had.
  std::unique_ptr<TParserProcess> Acquire(bool wait);
  void Release(std::unique_ptr<TParserProcess> parser);
  // Kills and reaps a parser gone wrong and starts its replacement.
  void Replace(std::unique_ptr<TParserProcess> parser);
  std::unique_ptr<TParserProcess> StartParser(std::string* error);
  // Starts fTarget parsers side by side and makes them idle, the first error into *error; the
  // caller has set fWarmStarted and counted them in fLive.
  void StartWarm(std::string* error);

  const TParserPoolOptions fOptions;
  unsigned fTarget = 0;
  std::unique_ptr<TAnswerCache> fCache;
  int fLandlockABI = 0;

  mutable std::mutex fLock;
  std::condition_variable fIdleChanged;
  std::vector<std::unique_ptr<TParserProcess>> fIdle;
  unsigned fLive = 0;     // idle and busy
  unsigned fWaiters = 0;  // calls blocked in Acquire
  uint64_t fReplaced = 0;
  bool fWarmStarted = false;  // StartWarm has run (or runs)
};
