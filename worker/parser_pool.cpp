#include "worker/parser_pool.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "stream/resurrect_context.h"
#include "worker/face_query.h"
#include "worker/file_answer.h"
#include "worker/file_urls.h"
#include "worker/worker_errors.h"

namespace {

// Shares a large file is spread over at most.
constexpr unsigned kMaxShares = 8;

PVRef<const void> Error(PVIndex code) { return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code))); }

// The parser's bytes through the hardened decoder: one whole value, nothing after it.
PVRef<const void> Resurrect(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {};
  TPVResurrectContext context(reinterpret_cast<uint64_t>(bytes.data()), bytes.size());
  PVRef<const void> value = PVAdopt(context.Resurrect());
  if (context.HasFailed() || context.GetCursor() != context.GetEnd()) return {};
  return value;
}

}  // namespace

struct TParserPool::TSlot {
  std::unique_ptr<TParserProcess> parser;
  size_t job = 0;
  std::chrono::steady_clock::time_point deadline;
  TParserReplyReader reader;
};

TParserPool::TParserPool(const TParserPoolOptions& options) : fOptions(options) {}

std::unique_ptr<TParserPool> TParserPool::Create(const TParserPoolOptions& options, std::string* error) {
  std::unique_ptr<TParserPool> pool(new TParserPool(options));
  unsigned target = options.parsers;
  if (target == 0) target = std::max(1u, std::thread::hardware_concurrency());
  pool->fTarget = std::min(target, kGMMaxParsers);
  if (options.cacheBytes != 0) pool->fCache = std::make_unique<TAnswerCache>(options.cacheBytes);
  if (options.startOnDemand) {
    const std::string executable =
        options.parserExecutable.empty() ? QNDefaultParserExecutable() : options.parserExecutable;
    if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
      *error = "no parser executable to run (" + (executable.empty() ? std::string("none found") : executable) + ")";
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
  std::vector<std::unique_ptr<TParserProcess>> started(fTarget);
  std::vector<std::string> errors(fTarget);
  {
    std::vector<std::thread> starters;
    for (unsigned i = 0; i < fTarget; ++i) {
      auto start = [this, &started, &errors, i] { started[i] = StartParser(&errors[i]); };
      try {
        starters.emplace_back(start);
      } catch (const std::system_error&) {
        start();  // no thread to start it beside the others: started here, after them
      }
    }
    for (std::thread& starter : starters) starter.join();
  }
  std::lock_guard<std::mutex> hold(fLock);
  for (unsigned i = 0; i < fTarget; ++i) {
    if (!started[i]) {  // run with fewer; Acquire tries again later
      --fLive;
      continue;
    }
    fLandlockABI = started[i]->Confinement().landlockABI;
    fIdle.push_back(std::move(started[i]));
  }
  if (fIdle.empty()) *error = errors.empty() ? std::string("no parser asked for") : errors[0];
  fIdleChanged.notify_all();
}

TParserPool::~TParserPool() {
  std::lock_guard<std::mutex> hold(fLock);
  fIdle.clear();  // each handle kills and reaps its parser
}

std::unique_ptr<TParserProcess> TParserPool::StartParser(std::string* error) {
  TParserStartOptions start;
  start.memoryLimit = fOptions.memoryLimit;
  start.testHooks = fOptions.testHooks;
  start.executable = fOptions.parserExecutable;
  return TParserProcess::Start(start, error);
}

unsigned TParserPool::GetParserCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fLive;
}

uint64_t TParserPool::GetReplacedCount() const {
  std::lock_guard<std::mutex> hold(fLock);
  return fReplaced;
}

std::unique_ptr<TParserProcess> TParserPool::Acquire(bool wait) {
  std::unique_lock<std::mutex> hold(fLock);
  if (!fWarmStarted) {  // started on demand: the first to need a parser starts them all
    fWarmStarted = true;
    fLive += fTarget;  // counted while they start
    hold.unlock();
    std::string error;
    StartWarm(&error);
    hold.lock();
  }
  for (;;) {
    if (!fIdle.empty()) {
      std::unique_ptr<TParserProcess> parser = std::move(fIdle.back());
      fIdle.pop_back();
      return parser;
    }
    if (fLive < fTarget) {
      ++fLive;
      hold.unlock();
      std::string error;
      std::unique_ptr<TParserProcess> parser = StartParser(&error);
      if (parser) return parser;
      hold.lock();
      --fLive;
      fIdleChanged.notify_all();
      if (fLive == 0) return nullptr;  // nothing to wait for
    }
    if (!wait) return nullptr;
    ++fWaiters;
    fIdleChanged.wait(hold);
    --fWaiters;
  }
}

void TParserPool::Release(std::unique_ptr<TParserProcess> parser) {
  {
    std::lock_guard<std::mutex> hold(fLock);
    fIdle.push_back(std::move(parser));
  }
  fIdleChanged.notify_one();
}

void TParserPool::Replace(std::unique_ptr<TParserProcess> parser) {
  parser->Kill();
  parser.reset();
  {
    std::lock_guard<std::mutex> hold(fLock);
    ++fReplaced;  // fLive stays: the replacement is counted while it starts
  }
  std::string error;
  std::unique_ptr<TParserProcess> replacement = StartParser(&error);
  if (replacement) {
    Release(std::move(replacement));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(fLock);
    --fLive;  // Acquire starts one later
  }
  fIdleChanged.notify_all();
}

void TParserPool::RunJobs(std::vector<TJob>& jobs) {
  // The largest first: what is left for the end are small files, so the parsers finish together
  // instead of waiting on one large file started last.
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&jobs](size_t a, size_t b) {
    return jobs[a].size / std::max<uint32_t>(1, jobs[a].share.stride) >
           jobs[b].size / std::max<uint32_t>(1, jobs[b].share.stride);
  });
  std::vector<TSlot> slots;
  size_t next = 0;
  size_t done = 0;
  auto finish = [&](size_t slot, PVRef<const void> answer, bool failedHere) {
    TJob& job = jobs[slots[slot].job];
    job.answer = std::move(answer);
    job.failedHere = failedHere;
    ++done;
  };
  while (done < jobs.size()) {
    // Start what can be started: block for a parser only when holding none.
    while (next < jobs.size()) {
      std::unique_ptr<TParserProcess> parser = Acquire(slots.empty());
      if (!parser) {
        if (!slots.empty()) break;
        for (; next < jobs.size(); ++next, ++done) {  // no parser can be had at all
          jobs[order[next]].answer = Error(kGMErrorCrashed);
          jobs[order[next]].failedHere = true;
          jobs[order[next]].unparsed = true;
        }
        break;
      }
      TJob& job = jobs[order[next]];
      job.freshParser = parser->GetRequestCount() == 0;
      if (!parser->Send(job.command, job.font, job.size, job.share.first, job.share.stride, job.path)) {
        Replace(std::move(parser));  // died while idle; the job goes to another parser
        if (++job.attempts < 2) continue;
        job.answer = Error(kGMErrorCrashed);
        job.failedHere = true;
        job.unparsed = true;
        ++next;
        ++done;
        continue;
      }
      TSlot slot;
      slot.parser = std::move(parser);
      slot.job = order[next++];
      slot.deadline = std::chrono::steady_clock::now() + fOptions.parseTimeLimit;
      slots.push_back(std::move(slot));
    }
    if (slots.empty()) continue;

    std::vector<pollfd> waits;
    auto nearest = slots.front().deadline;
    for (const TSlot& slot : slots) {
      waits.push_back(pollfd{slot.parser->Channel(), POLLIN, 0});
      waits.push_back(pollfd{slot.parser->PidFd(), POLLIN, 0});
      nearest = std::min(nearest, slot.deadline);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - std::chrono::steady_clock::now());
    poll(waits.data(), waits.size(), static_cast<int>(std::max<int64_t>(0, left.count())));

    const auto now = std::chrono::steady_clock::now();
    for (size_t i = slots.size(); i-- > 0;) {
      TSlot& slot = slots[i];
      const short channelEvents = waits[2 * i].revents;
      const short exitEvents = waits[2 * i + 1].revents;
      TParserReplyReader::EState state = slot.reader.State();
      if (channelEvents != 0) state = slot.reader.Read(slot.parser->Channel());
      bool keep = true;
      if (state == TParserReplyReader::EState::kDone) {
        PVRef<const void> answer = Resurrect(slot.reader.Bytes());
        const bool broken = !answer;
        // A parser that ran out of memory keeps a heap grown to its limit: start afresh.
        const bool exhausted = QNIsWorkerError(answer.get(), kGMErrorTooLarge);
        if (broken) answer = Error(kGMErrorCrashed);
        finish(i, std::move(answer), broken);
        keep = !broken && !exhausted;
      } else if (state == TParserReplyReader::EState::kBroken || (exitEvents & POLLIN) != 0) {
        finish(i, Error(kGMErrorCrashed), true);
        keep = false;
      } else if (now >= slot.deadline) {
        finish(i, Error(kGMErrorTimedOut), true);
        keep = false;
      } else {
        continue;  // still parsing
      }
      std::unique_ptr<TParserProcess> parser = std::move(slot.parser);
      slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
      if (!keep) {
        Replace(std::move(parser));
        continue;
      }
      bool othersWait;
      {
        std::lock_guard<std::mutex> hold(fLock);
        othersWait = fWaiters != 0;
      }
      // Keep the parser for the next job unless another call waits and this one holds more.
      if (next < jobs.size() && (!othersWait || slots.empty())) {
        TJob& job = jobs[order[next]];
        job.freshParser = false;  // this parser has just parsed another
        if (parser->Send(job.command, job.font, job.size, job.share.first, job.share.stride, job.path)) {
          TSlot again;
          again.parser = std::move(parser);
          again.job = order[next++];
          again.deadline = std::chrono::steady_clock::now() + fOptions.parseTimeLimit;
          slots.push_back(std::move(again));
          continue;
        }
        Replace(std::move(parser));
        continue;
      }
      Release(std::move(parser));
    }
  }
}

std::vector<PVRef<const void>> TParserPool::ParseFiles(std::vector<TFontFile> files,
                                                       std::vector<std::shared_ptr<const TAnswerStreamForm>>* forms) {
  std::vector<PVRef<const void>> answers(files.size());
  if (forms) forms->assign(files.size(), nullptr);
  std::vector<TFileIdentity> identities(files.size());
  std::vector<TJob> jobs;
  std::vector<std::pair<size_t, size_t>> jobRanges(files.size(), {0, 0});  // [first, end) of each file
  const unsigned maxShares = std::max(1u, std::min(fTarget, kMaxShares));

  for (size_t i = 0; i < files.size(); ++i) {
    TFontFile& file = files[i];
    struct stat status {};
    PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(file.url.get(), kPVURLPOSIXPathStyle));
    if (!file.fd || !path || fstat(file.fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      answers[i] = Error(kGMErrorUnreadable);
      continue;
    }
    if (status.st_size > kGMMaxFontFileBytes) {
      answers[i] = Error(kGMErrorTooLarge);
      continue;
    }
    identities[i] = TFileIdentity::Of(status);
    if (fCache) {
      answers[i] = fCache->CopyAnswer(identities[i], file.url.get(), forms ? &(*forms)[i] : nullptr);
      if (answers[i]) continue;
    }
    std::string pathBytes(static_cast<size_t>(PVStringGetMaximumSizeOfFileSystemRepresentation(path.get())), '\0');
    if (!PVStringGetFileSystemRepresentation(path.get(), pathBytes.data(), static_cast<PVIndex>(pathBytes.size()))) {
      answers[i] = Error(kGMErrorUnreadable);
      continue;
    }
    pathBytes.resize(std::char_traits<char>::length(pathBytes.c_str()));
    if (pathBytes.size() > kGMParserMaxPathBytes) pathBytes.erase(0, pathBytes.size() - kGMParserMaxPathBytes);
    const auto size = static_cast<uint64_t>(status.st_size);
    const unsigned shares = size >= fOptions.fanOutBytes ? maxShares : 1;
    jobRanges[i] = {jobs.size(), jobs.size() + shares};
    for (unsigned k = 0; k < shares; ++k) {
      TJob job;
      job.font = file.fd.Get();
      job.size = size;
      job.share = TFaceShare{k, shares};
      job.path = pathBytes;
      jobs.push_back(std::move(job));
    }
  }

  RunJobs(jobs);

  for (size_t i = 0; i < files.size(); ++i) {
    const auto [first, end] = jobRanges[i];
    if (first == end) continue;
    std::vector<PVRef<const void>> shares;
    PVRef<const void> failure;
    bool parsed = true;
    // While parsers are reused across files, a failure is the file's own only when the parser
    // that failed had parsed nothing before (a reused one may fail of what an earlier file did
    // to it, or of its age); a hostile file then costs at most two parses, the second on the
    // parser that replaced the first.
    bool failedOnFreshParsers = true;
    for (size_t j = first; j < end; ++j) {
      if (jobs[j].failedHere && !failure) failure = PVRef<const void>::Retain(jobs[j].answer.get());
      if (jobs[j].failedHere || QNIsWorkerError(jobs[j].answer.get())) {
        failedOnFreshParsers = failedOnFreshParsers && jobs[j].freshParser;
      }
      parsed = parsed && !jobs[j].unparsed;
      shares.push_back(std::move(jobs[j].answer));
    }
    answers[i] = failure ? std::move(failure) : QNCopyFileAnswer(shares, files[i].url.get());
    const bool failed = QNIsWorkerError(answers[i].get(), kGMErrorTimedOut) ||
                        QNIsWorkerError(answers[i].get(), kGMErrorCrashed) ||
                        QNIsWorkerError(answers[i].get(), kGMErrorTooLarge);
    if (fCache && QNKeepsAnswer(parsed, !failed || failedOnFreshParsers)) {
      std::shared_ptr<const TAnswerStreamForm> form =
          fCache->Insert(identities[i], files[i].url.get(), answers[i].get());
      if (forms) (*forms)[i] = std::move(form);
    }
  }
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
  job.path = QNCopyFilePathOfURL(file.url.get());
  if (job.path.size() > kGMParserMaxPathBytes) job.path.erase(0, job.path.size() - kGMParserMaxPathBytes);
  RunJobs(jobs);
  if (jobs[0].failedHere) return std::move(jobs[0].answer);
  const std::string refused = QNRefusedCheck(jobs[0].answer.get());
  if (!refused.empty()) return PVAdopt(static_cast<const void*>(QNCreateRefusalError(refused.c_str())));
  std::vector<PVRef<const void>> shares;
  shares.push_back(std::move(jobs[0].answer));
  return QNCopyFileAnswer(shares, file.url.get());
}
