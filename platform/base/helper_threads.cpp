// The parked threads of RunOnHelperThreads: one job at a time, handed out as tickets.
#include "platform/base/helper_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/process_static.h"

namespace pvbase {
namespace {

// A parked thread idle this long ends.
constexpr auto kIdleTime = std::chrono::seconds(3);
// At most this many parked threads; a job asking for more gets as many as there are.
constexpr int kMaxParkedThreads = 16;

// Runs job on helpers new threads beside the caller and joins them: when the parked set is busy.
void RunOnOwnThreads(int helpers, void (*job)(void*), void* context) {
  std::vector<std::thread> threads;
  for (int i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(job, context);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there do the rest
    }
  }
  job(context);
  for (std::thread& thread : threads) thread.join();
}

// A fork's child gets a new set, for the threads of the old one are not in it and its lock may
// have been held.
class TParkedThreads {
 public:
  static constexpr bool kRemadeInChild = true;

  // False when another caller's job is being run.
  bool TryRun(int helpers, void (*job)(void*), void* context) {
    std::unique_lock<std::mutex> hold(fLock);
    if (fJob != nullptr) return false;
    fJob = job;
    fContext = context;
    fTickets = helpers;
    while (fThreads < helpers && fThreads < kMaxParkedThreads) {
      try {
        std::thread([this] { Park(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers
      }
      ++fThreads;
    }
    hold.unlock();
    fWake.notify_all();
    job(context);
    hold.lock();
    fTickets = 0;  // a helper waking from now on does not start it
    fDone.wait(hold, [this] { return fRunning == 0; });
    fJob = nullptr;
    fContext = nullptr;
    return true;
  }

 private:
  void Park() {
    std::unique_lock<std::mutex> hold(fLock);
    for (;;) {
      if (!fWake.wait_for(hold, kIdleTime, [this] { return fTickets > 0; })) {
        --fThreads;
        return;
      }
      --fTickets;
      ++fRunning;
      void (*const job)(void*) = fJob;
      void* const context = fContext;
      hold.unlock();
      job(context);
      hold.lock();
      if (--fRunning == 0) fDone.notify_all();
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;  // tickets were handed out
  std::condition_variable fDone;  // the last helper running the job returned
  void (*fJob)(void*) = nullptr;  // the job being run, null when none
  void* fContext = nullptr;
  int fTickets = 0;  // helpers that may still start the job
  int fRunning = 0;  // helpers in the job now
  int fThreads = 0;  // parked threads alive
};

// Never destroyed: parked threads may outlive every static object.
TParkedThreads& Parked() {
  static TProcessStatic<TParkedThreads> sParked;
  return *sParked;
}

}  // namespace

void RunOnHelperThreads(int helpers, void (*job)(void*), void* context) {
  if (helpers <= 0) {
    job(context);
    return;
  }
  if (!Parked().TryRun(helpers, job, context)) RunOnOwnThreads(helpers, job, context);
}

}  // namespace pvbase
