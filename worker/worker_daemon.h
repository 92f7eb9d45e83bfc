// The worker daemon: both services checked in, a bounded pool of serving threads receiving on
// them, and the request handler behind them (request_handler.h).
//
// Start makes the parser pool first (its parsers are started before any thread of the daemon
// exists), then checks the primary and the .ORV service in under the names completed with
// QN_SERVICE_NAME_SUFFIX, then starts the serving threads. Both services answer every request.
// Run returns when its stop descriptor becomes readable (a signalfd for SIGTERM in the
// executable, an eventfd in tests) or, with an idle limit, when no request has been served for
// that long; the destructor closes both services (threads blocked in a receive return, a request
// being answered is finished first) and waits for the threads.
//
// No client can take every thread. A connection's requests are served one at a time (the
// transport reads nothing more of it until its request is answered), and a request without a
// reply right is not worked on at all. Every request has a deadline (requestDeadline): past it,
// Run's thread sends the error reply kGMDeadlineExceeded in its place, and the work is told to
// stop (request_deadline.h), as it is when the client goes. A thread that has served one request
// for kGMServingThreadStandIn gets a stand-in that serves the others meanwhile (a file system
// that never answers keeps its thread, not the service); it ends once its request is done.
// Clients past maxClients per service, or that come when no descriptor is left, get the error
// reply kGMTooManyClients to their first request.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "worker/answer_cache_store.h"
#include "worker/parser_pool.h"
#include "worker/parsing/worker_limits.h"
#include "worker/request_handler.h"

struct TWorkerOptions {
  bool foreground = false;
  std::chrono::seconds idleExit{0};  // 0: never
  std::string runtimeDirectory;      // empty: the environment's (GLYPHMILL_RUNTIME_DIR...)
  unsigned servingThreadsPerService = kGMServingThreadsPerService;
  std::chrono::milliseconds requestDeadline = kGMRequestDeadline;
  size_t maxClients = 0;  // per service; 0: a quarter of the descriptors the process may open
  // Tests only (worker_daemon_testing.h): called on the serving thread with each request before
  // it is answered.
  void (*beforeAnswerForTesting)(const uint8_t* message) = nullptr;
  TParserPoolOptions pool;
  // Where answers are kept across runs (answer_cache_store.h); empty: in memory only.
  std::string cacheDirectory;
  bool clearCache = false;  // --clear-cache: the executable empties cacheDirectory and exits
};

// Reads the command line into *options. Returns 0 to go on, 1 when --help printed the usage
// into *message (exit 0), 2 for a bad command line with the reason in *message (exit 2).
int QNParseWorkerOptions(int argc, char** argv, TWorkerOptions* options, std::string* message);
// The usage text of --help.
extern const char kGMWorkerUsage[];

// How often a serving worker makes sure its sockets are still where clients look.
inline constexpr std::chrono::milliseconds kGMServiceCheckInterval{1000};

class TWorkerDaemon {
 public:
  // Null with *error set (a sentence for the user) when the pool cannot start or a service
  // cannot be checked in, in particular when another worker serves it already.
  static std::unique_ptr<TWorkerDaemon> Start(const TWorkerOptions& options, std::string* error);
  ~TWorkerDaemon();
  TWorkerDaemon(const TWorkerDaemon&) = delete;
  TWorkerDaemon& operator=(const TWorkerDaemon&) = delete;

  // Blocks until stopFd is readable, the daemon has been idle for options.idleExit, or its
  // services' sockets are no longer in the runtime directory (removed with it, or replaced by
  // another worker's): then LostServices() is true. Looks at the sockets every
  // kGMServiceCheckInterval. One thread.
  void Run(int stopFd);
  // Whether Run returned because the services' sockets were gone: the worker serves nobody.
  bool LostServices() const { return fLost; }

  TParserPool& Pool() { return *fPool; }
  const std::string& PrimaryServiceName() const { return fNames[0]; }
  const std::string& ORVServiceName() const { return fNames[1]; }

 private:
  // What Run's thread knows of the request a serving thread answers.
  struct TServing {
    static constexpr int kIdle = 0, kAnswering = 1, kExpired = 2;
    std::atomic<int> state{kIdle};
    PVPortName port = kPVPortNull;  // the service the thread receives on
    // Written before state becomes kAnswering, read after it is seen so (atomic: a look may
    // overlap the next request's start).
    std::atomic<PVPortName> right{kPVPortNull};
    std::atomic<uint32_t> replyId{0};
    std::atomic<int64_t> started{0}, deadline{0};  // steady clock, milliseconds
    bool standIn = false;               // its stand-in has been started: it ends after this request
  };

  explicit TWorkerDaemon(const TWorkerOptions& options) : fOptions(options) {}
  void StartThread(PVPortName port);
  void Serve(TServing* serving);
  void Watch();

  const TWorkerOptions fOptions;
  std::unique_ptr<TParserPool> fPool;
  std::unique_ptr<TAnswerCacheStore> fStore;  // goes before the pool, after the threads
  TKeptRegions fKeptRegions;  // destroyed after the serving threads are joined
  TWorkerContext fContext;
  std::string fNames[2];
  PVPortName fPorts[2] = {kPVPortNull, kPVPortNull};
  std::mutex fThreadsLock;
  std::condition_variable fThreadEnded;
  std::list<TServing> fServing;  // one per live serving thread, under fThreadsLock
  unsigned fStandIns = 0;        // stand-ins started for threads that have not ended yet
  std::atomic<unsigned> fActive{0};
  std::atomic<int64_t> fLastActivity{0};  // steady clock, milliseconds
  std::string fSocketPaths[2];            // the services' sockets, as checked in
  struct stat fSockets[2] = {};           // their identities then
  bool fLost = false;
};
