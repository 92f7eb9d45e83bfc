#include "worker/parser_pool.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "stream/resurrect_context.h"
#include "worker/parsing/face_query.h"
#include "worker/parsing/file_answer.h"
#include "worker/file_urls.h"
#include "worker/resource_shortage.h"
#include "worker/parsing/worker_errors.h"

namespace {

// Shares a large file is spread over at most.
constexpr unsigned kMaxShares = 8;

PVRef<const void> Error(PVIndex code) {
  return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code)));
}

// The parser's bytes through the hardened decoder: one whole value, nothing after it.
PVRef<const void> Resurrect(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {};
  TPVResurrectContext context(reinterpret_cast<uint64_t>(bytes.data()), bytes.size());
  PVRef<const void> value = PVAdopt(context.Resurrect());
  // Bytes left over after the value make the whole answer invalid. The caller sees a null
  // reference and treats the parser as crashed.
  if (context.HasFailed() || context.GetCursor() != context.GetEnd()) return {};
  return value;
}

// A path as a parser request carries it: its last kGMParserMaxPathBytes bytes.
std::string RequestPath(std::string path) {
  if (path.size() > kGMParserMaxPathBytes) path.erase(0, path.size() - kGMParserMaxPathBytes);
  return path;
}

}  // namespace

// The jobs of one call and the parsers running them, driven by that call's thread. Each job
// runs in a parser forked for it, which is killed once it has answered; the zygote it came
// from is kept for the call's next job, or given back.
class TParserPool::TJobRunner {
 public:
  explicit TJobRunner(TParserPool& pool) : fPool(pool) {}
  ~TJobRunner() {
    for (TSlot& slot : fSlots) {
      slot.parser.reset();
      if (slot.large) fPool.ReleaseLargePlace();
      fPool.Release(std::move(slot.zygote));
    }
    for (auto& zygote : fHeld) fPool.Release(std::move(zygote));
  }
  TJobRunner(const TJobRunner&) = delete;
  TJobRunner& operator=(const TJobRunner&) = delete;

  // Whether a parser could not be had for want of descriptors of this process.
  bool ShortOfDescriptors() const { return fShortOfDescriptors; }

  size_t Add(TJob job) {
    fJobs.push_back(std::move(job));
    fQueue.push_back(fJobs.size() - 1);
    ++fUnfinished;
    return fJobs.size() - 1;
  }
  TJob& Job(size_t index) { return fJobs[index]; }
  size_t Unfinished() const { return fUnfinished; }

  // Starts what can start and reads what has arrived. With wait, blocks until a job has
  // finished (unless none is left). The jobs finished, by index.
  std::vector<size_t> Step(bool wait) {
    std::vector<size_t> finished;
    for (;;) {
      Start(wait && fSlots.empty(), finished);
      if (fSlots.empty()) break;
      Poll(wait && finished.empty(), finished);
      if (!wait || !finished.empty()) break;
    }
    GiveBack();
    if (fUnfinished == 0) {
      for (auto& zygote : fHeld) fPool.Release(std::move(zygote));
      fHeld.clear();
    }
    return finished;
  }

 private:
  struct TSlot {
    std::unique_ptr<TParserProcess> zygote;
    std::unique_ptr<TParserProcess> parser;
    size_t job = 0;
    bool large = false;  // holds one of the places of large files' parses
    std::chrono::steady_clock::time_point deadline;
    TParserReplyReader reader;
  };

  void Finish(size_t index, PVRef<const void> answer, bool failedHere,
              std::vector<size_t>& finished) {
    TJob& job = fJobs[index];
    job.answer = std::move(answer);
    job.failedHere = failedHere;
    std::string().swap(job.path);  // a finished job keeps only its answer until the file is done
    --fUnfinished;
    finished.push_back(index);
  }

  // The first queued job that may start now (a large file's only with a place, which it then
  // holds), or npos.
  size_t Pick(bool* large) {
    bool tried = false;
    for (size_t q = 0; q < fQueue.size(); ++q) {
      if (!fPool.IsLarge(fJobs[fQueue[q]])) {
        *large = false;
        return q;
      }
      if (tried) continue;
      tried = true;
      if (fPool.TryTakeLargePlace()) {
        *large = true;
        return q;
      }
    }
    return SIZE_MAX;
  }

  void Start(bool block, std::vector<size_t>& finished) {
    while (!fQueue.empty() && !fShortOfDescriptors) {
      bool large = false;
      size_t q = Pick(&large);
      std::unique_ptr<TParserProcess> zygote;
      if (q == SIZE_MAX) {
        if (!block) return;
        // Only large files' parses are left and their places are taken: wait for a place and
        // a zygote together, holding none meanwhile.
        for (auto& held : fHeld) fPool.Release(std::move(held));
        fHeld.clear();
        zygote = fPool.Acquire(true, true);
        if (!zygote) {
          FailQueued(finished);
          return;
        }
        q = 0;
        large = true;
      } else if (!fHeld.empty()) {
        zygote = std::move(fHeld.back());
        fHeld.pop_back();
      } else {
        zygote = fPool.Acquire(block, false);
        if (!zygote) {
          if (large) fPool.ReleaseLargePlace();
          if (block) FailQueued(finished);  // no zygote can be had at all
          return;
        }
      }
      const size_t index = fQueue[q];
      fQueue.erase(fQueue.begin() + static_cast<std::ptrdiff_t>(q));
      TJob& job = fJobs[index];
      std::string error;
      std::unique_ptr<TParserProcess> parser = zygote->Fork(&error);
      if (!parser && QNIsDescriptorShortage(errno)) {
        // The zygote is sound; this process has no descriptor for a parser. The request gets
        // the resource error (TParseRun::Pump), never an answer the shortage made up.
        if (large) fPool.ReleaseLargePlace();
        fHeld.push_back(std::move(zygote));
        fQueue.push_front(index);
        fShortOfDescriptors = true;
        return;
      }
      if (!parser || !parser->Send(job.command, job.font, job.size, job.share.first,
                                   job.share.stride, job.path)) {
        if (large) fPool.ReleaseLargePlace();
        if (!parser) {
          fPool.Discard(std::move(zygote), true);
        } else {
          parser.reset();
          fPool.CountReplaced();  // died before it was given anything
          fHeld.push_back(std::move(zygote));
        }
        if (++job.attempts < 2) {
          fQueue.push_front(index);
        } else {
          job.unparsed = true;  // no parser took it
          Finish(index, Error(kGMErrorCrashed), true, finished);
        }
        continue;
      }
      job.freshParser = parser->GetFileCount() <= 1;
      TSlot slot;
      slot.zygote = std::move(zygote);
      slot.parser = std::move(parser);
      slot.job = index;
      slot.large = large;
      slot.deadline = std::chrono::steady_clock::now() + fPool.fOptions.parseTimeLimit;
      fSlots.push_back(std::move(slot));
      block = false;
    }
  }

  // No zygote can be had at all: the queued jobs get an answer no parser gave.
  void FailQueued(std::vector<size_t>& finished) {
    for (size_t index : fQueue) {
      fJobs[index].unparsed = true;
      Finish(index, Error(kGMErrorCrashed), true, finished);
    }
    fQueue.clear();
  }

  // Waits on the running parsers (until the nearest deadline with wait, else not at all) and
  // ends those that have answered, died or run out of time.
  void Poll(bool wait, std::vector<size_t>& finished) {
    std::vector<pollfd> waits;
    auto nearest = fSlots.front().deadline;
    for (const TSlot& slot : fSlots) {
      waits.push_back(pollfd{slot.parser->Channel(), POLLIN, 0});
      waits.push_back(pollfd{slot.parser->PidFd(), POLLIN, 0});
      nearest = std::min(nearest, slot.deadline);
    }
    int timeout = 0;
    if (wait) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(nearest - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    poll(waits.data(), waits.size(), timeout);

    const auto now = std::chrono::steady_clock::now();
    for (size_t i = fSlots.size(); i-- > 0;) {
      TSlot& slot = fSlots[i];
      const short channelEvents = waits[2 * i].revents;
      const short exitEvents = waits[2 * i + 1].revents;
      TParserReplyReader::EState state = slot.reader.State();
      if (channelEvents != 0) state = slot.reader.Read(slot.parser->Channel());
      bool wentWrong = true;
      if (state == TParserReplyReader::EState::kDone) {
        PVRef<const void> answer = Resurrect(slot.reader.Bytes());
        const bool broken = !answer;
        // Out of memory: it reached its limit, which counts as going wrong.
        wentWrong = broken || QNIsWorkerError(answer.get(), kGMErrorTooLarge);
        if (broken) answer = Error(kGMErrorCrashed);
        Finish(slot.job, std::move(answer), broken, finished);
      } else if (state == TParserReplyReader::EState::kBroken || (exitEvents & POLLIN) != 0) {
        Finish(slot.job, Error(kGMErrorCrashed), true, finished);
      } else if (now >= slot.deadline) {
        Finish(slot.job, Error(kGMErrorTimedOut), true, finished);
      } else {
        continue;  // still parsing
      }
      slot.parser.reset();  // killed: it has seen its file
      if (wentWrong) fPool.CountReplaced();
      if (slot.large) fPool.ReleaseLargePlace();
      std::unique_ptr<TParserProcess> zygote = std::move(slot.zygote);
      fSlots.erase(fSlots.begin() + static_cast<std::ptrdiff_t>(i));
      if (zygote->GetForkCount() >= fPool.fOptions.forksPerZygote) {
        fPool.Discard(std::move(zygote), false);
      } else {
        fHeld.push_back(std::move(zygote));
      }
    }
  }

  // Gives back the zygotes this call holds without a job for them, and, when another call
  // waits, all but one: the waiting call gets a parser within the time of one parse.
  void GiveBack() {
    const bool othersWait = fPool.OthersWait();
    while (!fHeld.empty() && (fQueue.empty() || (othersWait && fSlots.size() + fHeld.size() > 1))) {
      fPool.Release(std::move(fHeld.back()));
      fHeld.pop_back();
    }
  }

  TParserPool& fPool;
  std::deque<TJob> fJobs;
  std::deque<size_t> fQueue;
  std::vector<TSlot> fSlots;
  std::vector<std::unique_ptr<TParserProcess>> fHeld;
  size_t fUnfinished = 0;
  bool fShortOfDescriptors = false;
};

TParserPool::TParserPool(const TParserPoolOptions& options) : fOptions(options) {}

std::unique_ptr<TParserPool> TParserPool::Create(const TParserPoolOptions& options,
                                                 std::string* error) {
  std::unique_ptr<TParserPool> pool(new TParserPool(options));
  unsigned target = options.parsers;
  if (target == 0) target = std::max(1u, std::thread::hardware_concurrency());
  pool->fTarget = std::min(target, kGMMaxParsers);
  pool->fLargePlaces = std::max(1u, pool->fTarget / 2);
  if (options.cacheBytes != 0) pool->fCache = std::make_unique<TAnswerCache>(options.cacheBytes);
  if (options.startOnDemand) {
    const std::string executable =
        options.parserExecutable.empty() ? QNDefaultParserExecutable() : options.parserExecutable;
    if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
      *error = "no parser executable to run (" +
               (executable.empty() ? std::string("none found") : executable) + ")";
      return nullptr;
    }
    return pool;
  }
  pool->fWarmStarted = true;
  pool->fLive = pool->fTarget;
  pool->StartWarm(error);
  if (pool->fIdle.empty()) return nullptr;
  return pool;
}

void TParserPool::StartWarm(std::string* error) {
  // Each start is an exec that loads the libraries and confines itself: started side by side,
  // the pool is ready in about the time of one.
  std::vector<std::string> errors(fTarget);
  {
    std::vector<std::thread> starters;
    for (unsigned i = 0; i < fTarget; ++i) {
      auto start = [this, &errors, i] { StartOneWarm(&errors[i]); };
      try {
        starters.emplace_back(start);
      } catch (const std::system_error&) {
        start();  // no thread to start it beside the others: started here, after them
      }
    }
    for (std::thread& starter : starters) starter.join();
  }
  std::lock_guard<std::mutex> hold(fLock);
  if (fIdle.empty()) {
    const auto failed =
        std::find_if(errors.begin(), errors.end(), [](const std::string& e) { return !e.empty(); });
    *error = failed == errors.end() ? std::string("no parser asked for") : *failed;
  }
}

void TParserPool::StartWarmBehind() {
  // The calls that wait for a zygote take each as it comes: the first parse need not wait for
  // the slowest start. The threads are joined when the pool ends.
  for (unsigned i = 0; i < fTarget; ++i) {
    try {
      fStarters.emplace_back([this] {
        std::string ignored;
        StartOneWarm(&ignored);
      });
    } catch (const std::system_error&) {
      std::string ignored;
      StartOneWarm(&ignored);
    }
  }
}

void TParserPool::StartOneWarm(std::string* error) {
  std::unique_ptr<TParserProcess> zygote = StartZygote(error);
  {
    std::lock_guard<std::mutex> hold(fLock);
    if (zygote) {
      fLandlockABI.store(zygote->Confinement().landlockABI, std::memory_order_relaxed);
      fIdle.push_back(std::move(zygote));
    } else {
      --fLive;  // run with fewer; Acquire tries again later
    }
  }
  fIdleChanged.notify_all();
}

TParserPool::~TParserPool() {
  for (std::thread& starter : fStarters) starter.join();
  std::lock_guard<std::mutex> hold(fLock);
  fIdle.clear();  // each handle kills and reaps its zygote
}

std::unique_ptr<TParserProcess> TParserPool::StartZygote(std::string* error) {
  TParserStartOptions start;
  start.memoryLimit = fOptions.memoryLimit;
  start.testHooks = fOptions.testHooks;
  start.executable = fOptions.parserExecutable;
  return TParserProcess::Start(start, error);
}

// Counts idle parsers, those lent to calls and those still being started, so it can be higher than
// the number ready for work.
unsigned TParserPool::GetParserCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fLive;
}

uint64_t TParserPool::GetReplacedCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fReplaced;
}

void TParserPool::CountReplaced() {
  std::lock_guard<std::mutex> hold(fLock);
  ++fReplaced;
}

bool TParserPool::OthersWait() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fWaiters != 0;
}

bool TParserPool::TryTakeLargePlace() {
  std::lock_guard<std::mutex> hold(fLock);
  if (fLargeBusy >= fLargePlaces) return false;
  ++fLargeBusy;
  return true;
}

void TParserPool::ReleaseLargePlace() {
  {
    std::lock_guard<std::mutex> hold(fLock);
    --fLargeBusy;
  }
  fIdleChanged.notify_all();
}

std::unique_ptr<TParserProcess> TParserPool::Acquire(bool wait, bool large) {
  std::unique_lock<std::mutex> hold(fLock);
  if (!fWarmStarted) {  // started on demand: the first to need a zygote starts them all
    fWarmStarted = true;
    fLive += fTarget;  // counted while they start
    hold.unlock();
    StartWarmBehind();
    hold.lock();
  }
  for (;;) {
    const bool placeFree = !large || fLargeBusy < fLargePlaces;
    while (placeFree && !fIdle.empty()) {
      std::unique_ptr<TParserProcess> zygote = std::move(fIdle.back());
      fIdle.pop_back();
      // An idle zygote is watched as a busy one is: one that died is replaced. (Its channel
      // may hold the answer of the fork asked for ahead.)
      pollfd exited{zygote->PidFd(), POLLIN, 0};
      if (poll(&exited, 1, 0) != 0) {
        --fLive;
        ++fReplaced;
        continue;  // killed and reaped as its handle goes
      }
      if (large) ++fLargeBusy;
      return zygote;
    }
    if (placeFree && fLive < fTarget) {
      ++fLive;
      if (large) ++fLargeBusy;
      hold.unlock();
      std::string error;
      std::unique_ptr<TParserProcess> zygote = StartZygote(&error);
      if (zygote) return zygote;
      hold.lock();
      --fLive;
      if (large) --fLargeBusy;
      fIdleChanged.notify_all();
      if (fLive == 0) return nullptr;  // nothing to wait for
    }
    if (!wait) return nullptr;
    ++fWaiters;
    fIdleChanged.wait(hold);
    --fWaiters;
  }
}

void TParserPool::Release(std::unique_ptr<TParserProcess> zygote) {
  if (!zygote) return;
  {
    std::lock_guard<std::mutex> hold(fLock);
    fIdle.push_back(std::move(zygote));
  }
  fIdleChanged.notify_all();
}

void TParserPool::Discard(std::unique_ptr<TParserProcess> zygote, bool broken) {
  zygote.reset();
  {
    std::lock_guard<std::mutex> hold(fLock);
    --fLive;  // Acquire starts another when one is needed
    if (broken) ++fReplaced;
  }
  fIdleChanged.notify_all();
}

void TParserPool::RunJobs(std::vector<TJob>& jobs) {
  TJobRunner runner(*this);
  for (TJob& job : jobs) runner.Add(std::move(job));
  while (runner.Unfinished() != 0) runner.Step(true);
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i] = std::move(runner.Job(i));
}

std::vector<PVRef<const void>> TParserPool::ParseFiles(
    std::vector<TFontFile> files, std::vector<std::shared_ptr<const TAnswerStreamForm>>* forms) {
  std::vector<PVRef<const void>> answers(files.size());
  if (forms) forms->assign(files.size(), nullptr);
  TParseRun run(*this, forms != nullptr, [&answers, forms](TParsedFile parsed) {
    answers[parsed.at] = std::move(parsed.answer);
    if (forms) (*forms)[parsed.at] = std::move(parsed.form);
  });
  for (size_t i = 0; i < files.size(); ++i) run.Add(std::move(files[i]), i);
  run.Finish();
  for (auto& answer : answers)
    if (!answer) answer = Error(kGMErrorCrashed);
  return answers;
}

PVRef<const void> TParserPool::ValidateFile(TFontFile file, uint32_t flags) {
  struct stat status {};
  if (!file.fd || !file.url || fstat(file.fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Error(kGMErrorUnreadable);
  }
  if (status.st_size > kGMMaxFontFileBytes) return Error(kGMErrorTooLarge);
  std::vector<TJob> jobs(1);
  TJob& job = jobs[0];
  job.command = EParserCommand::kValidate;
  job.font = file.fd.Get();
  job.size = static_cast<uint64_t>(status.st_size);
  job.share = TFaceShare{flags, 1};  // the flags travel as the first face
  job.path = RequestPath(QNCopyFilePathOfURL(file.url.get()));
  RunJobs(jobs);
  if (jobs[0].failedHere) return std::move(jobs[0].answer);
  const std::string refused = QNRefusedCheck(jobs[0].answer.get());
  if (!refused.empty())
    return PVAdopt(static_cast<const void*>(QNCreateRefusalError(refused.c_str())));
  std::vector<PVRef<const void>> shares;
  shares.push_back(std::move(jobs[0].answer));
  return QNCopyFileAnswer(shares, file.url.get());
}

// ---- TParseRun ----

TParseRun::TParseRun(TParserPool& pool, bool forms, TDeliver deliver)
    : fPool(pool), fForms(forms), fDeliver(std::move(deliver)),
      fRunner(std::make_unique<TParserPool::TJobRunner>(pool)) {}

TParseRun::~TParseRun() = default;

void TParseRun::Add(TFontFile font, size_t at) {
  TParsedFile parsed;
  parsed.at = at;
  struct stat status {};
  const std::string path = font.url ? QNCopyFilePathOfURL(font.url.get()) : std::string();
  if (!font.fd || path.empty() || fstat(font.fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    parsed.answer = Error(kGMErrorUnreadable);
  } else if (status.st_size > kGMMaxFontFileBytes) {
    parsed.answer = Error(kGMErrorTooLarge);
  } else if (TAnswerCache* cache = fPool.GetCache()) {
    parsed.answer = cache->CopyAnswer(TFileIdentity::Of(status), font.url.get(),
                                      fForms ? &parsed.form : nullptr);
  }
  if (parsed.answer) {
    fDeliver(std::move(parsed));
    Pump(false);
    return;
  }

  TFile& file = fFiles.emplace_back();
  file.identity = TFileIdentity::Of(status);
  file.at = at;
  const auto size = static_cast<uint64_t>(status.st_size);
  const unsigned maxShares = std::max(1u, std::min(fPool.fLargePlaces, kMaxShares));
  const unsigned shares = size >= fPool.fOptions.fanOutBytes ? maxShares : 1;
  const std::string requestPath = RequestPath(path);
  for (unsigned k = 0; k < shares; ++k) {
    TParserPool::TJob job;
    job.font = font.fd.Get();
    job.size = size;
    job.share = TFaceShare{k, shares};
    job.path = requestPath;
    job.file = fFiles.size() - 1;
    const size_t index = fRunner->Add(std::move(job));
    if (k == 0) file.firstJob = index;
  }
  file.jobs = file.left = shares;
  file.file = std::move(font);
  ++fOpen;
  Pump(false);
  while (fOpen >= kGMMaxFilesInParse) Pump(true);
}

void TParseRun::Finish() {
  while (fRunner->Unfinished() != 0) Pump(true);
}

void TParseRun::Pump(bool wait) {
  for (size_t index : fRunner->Step(wait)) {
    TFile& file = fFiles[fRunner->Job(index).file];
    if (--file.left == 0) Complete(file);
  }
  if (fRunner->ShortOfDescriptors()) throw TOutOfResources("no descriptor for a parser");
}

void TParseRun::Complete(TFile& file) {
  TParsedFile parsed;
  parsed.at = file.at;
  std::vector<PVRef<const void>> shares;
  PVRef<const void> failure;
  bool taken = true;
  bool fresh = true;
  for (size_t j = file.firstJob; j < file.firstJob + file.jobs; ++j) {
    TParserPool::TJob& job = fRunner->Job(j);
    if (job.failedHere && !failure) failure = PVRef<const void>::Retain(job.answer.get());
    taken = taken && !job.unparsed;
    fresh = fresh && job.freshParser;
    shares.push_back(std::move(job.answer));
  }
  parsed.answer = failure ? std::move(failure) : QNCopyFileAnswer(shares, file.file.url.get());
  parsed.fromFreshParsers = taken && fresh;
  // Only an answer no other file could have dictated is kept for everyone who asks.
  TAnswerCache* cache = fPool.GetCache();
  if (cache && QNKeepsAnswer(taken, parsed.fromFreshParsers)) {
    std::shared_ptr<const TAnswerStreamForm> form =
        cache->Insert(file.identity, file.file.url.get(), parsed.answer.get());
    if (fForms) parsed.form = std::move(form);
  }
  file.file = TFontFile{};  // closes the descriptor
  --fOpen;
  fDeliver(std::move(parsed));
}
