#include "worker/worker_daemon.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/bounded_reader.h"
#include "platform/log/log.h"
#include "platform/names/names.h"
#include "platform/names/runtime_directory.h"
#include "worker-transport/service_names.h"
#include "worker/request_deadline.h"
#include "worker/request_stages.h"
#include "worker/version_text.h"

namespace {

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A whole number in [low, high], or false.
bool ParseNumber(const char* text, long low, long high, long* value) {
  if (!text || !*text) return false;
  // strtol reports overflow through errno and never clears it, so an old value would refuse a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  // The end check refuses trailing text: "12x" parses as 12 but leaves end at the x. *value is
  // written only on success.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// The reply of a client the service does not take (PVIPCSetServiceLimits).
uint32_t RefuseClient(int32_t requestId, void* reply) {
  return GMBuildErrorReply(static_cast<uint8_t*>(reply),
                           static_cast<uint32_t>(requestId) + kGMReplyIdOffset, kGMTooManyClients);
}

// Clients per service when the options do not say: a quarter of the descriptors the process
// may open, the rest left for the regions, files and parsers of the requests.
size_t DefaultMaxClients() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::max<size_t>(8, static_cast<size_t>(limit.rlim_cur) / 4);
}

// How long the destructor waits for a thread still in a request (a file system that never
// answers holds it in the kernel) before the process ends without it.
constexpr std::chrono::seconds kGMThreadEndWait{10};
// How often Run's thread looks at the requests being answered: the deadline's reply is this late
// at most.
constexpr std::chrono::milliseconds kGMWatchInterval{50};

}  // namespace

const char kGMWorkerUsage[] =
    "usage: glyphmill-worker [--foreground] [--idle-exit SECONDS] [--runtime-dir DIR] [--parsers "
    "N]\n"
    "                        [--cache-dir DIR] [--clear-cache]\n"
    "\n"
    "Answers font questions of Glyphmill clients of this user, parsing fonts in confined parser\n"
    "processes.\n"
    "\n"
    "  --foreground         stay attached to the terminal (otherwise the worker detaches once\n"
    "                       its services are checked in)\n"
    "  --idle-exit SECONDS  exit after SECONDS without a request (for on-demand starts)\n"
    "  --runtime-dir DIR    the runtime directory of the services (default: "
    "$GLYPHMILL_RUNTIME_DIR,\n"
    "                       else $XDG_RUNTIME_DIR/glyphmill, else /tmp/glyphmill-<uid>)\n"
    "  --parsers N          parser processes (default: one per core)\n"
    "  --parse-time-limit MILLISECONDS\n"
    "                       the time a parse may take (default: 5000)\n"
    "  --cache-dir DIR      where answers are kept across runs, private to the user (default:\n"
    "                       $XDG_CACHE_HOME/glyphmill, else ~/.cache/glyphmill)\n"
    "  --clear-cache        empty that cache and exit (a worker running meanwhile keeps what it\n"
    "                       holds in memory and writes it again)\n"
    "  --version            the version, and those of fontconfig and FreeType in use\n"
    "  --help               this text\n"
    "\n"
    "Service names are completed with $QN_SERVICE_NAME_SUFFIX, as the clients complete them.\n"
    "SIGTERM or SIGINT ends the worker cleanly.\n";

int QNParseWorkerOptions(int argc, char** argv, TWorkerOptions* options, std::string* message) {
  TWorkerOptions parsed = *options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    long number = 0;
    if (argument == "--help" || argument == "-h") {
      *message = kGMWorkerUsage;
      return 1;
    } else if (argument == "--version") {
      *message = QNWorkerVersionText();
      return 1;
    } else if (argument == "--foreground") {
      parsed.foreground = true;
    } else if (argument == "--idle-exit") {
      if (!ParseNumber(next, 1, INT_MAX, &number)) {
        *message = "--idle-exit needs a number of seconds, at least 1";
        return 2;
      }
      parsed.idleExit = std::chrono::seconds(number);
      ++i;
    } else if (argument == "--runtime-dir") {
      if (!next || !*next) {
        *message = "--runtime-dir needs a directory";
        return 2;
      }
      parsed.runtimeDirectory = next;
      ++i;
    } else if (argument == "--parsers") {
      if (!ParseNumber(next, 1, kGMMaxParsers, &number)) {
        *message = "--parsers needs a number from 1 to " + std::to_string(kGMMaxParsers);
        return 2;
      }
      parsed.pool.parsers = static_cast<unsigned>(number);
      ++i;
    } else if (argument == "--cache-dir") {
      if (!next || next[0] != '/') {
        *message = "--cache-dir needs an absolute path";
        return 2;
      }
      parsed.cacheDirectory = next;
      ++i;
    } else if (argument == "--clear-cache") {
      parsed.clearCache = true;
    } else if (argument == "--parser-test-hooks") {
      parsed.pool.testHooks = true;  // for the worker's own tests: see parser_protocol.h
    } else if (argument == "--parse-time-limit") {
      if (!ParseNumber(next, 1, INT_MAX, &number)) {
        *message = "--parse-time-limit needs a number of milliseconds, at least 1";
        return 2;
      }
      parsed.pool.parseTimeLimit = std::chrono::milliseconds(number);
      ++i;
    } else {
      *message = "unknown argument '" + argument + "' (see --help)";
      return 2;
    }
  }
  *options = std::move(parsed);
  return 0;
}

std::unique_ptr<TWorkerDaemon> TWorkerDaemon::Start(const TWorkerOptions& options,
                                                    std::string* error) {
  std::unique_ptr<TWorkerDaemon> daemon(new TWorkerDaemon(options));
  if (!options.runtimeDirectory.empty() &&
      setenv("GLYPHMILL_RUNTIME_DIR", options.runtimeDirectory.c_str(), 1) != 0) {
    *error = "cannot use the runtime directory " + options.runtimeDirectory + ": " +
             std::strerror(errno);
    return nullptr;
  }
  std::string reason;
  daemon->fPool = TParserPool::Create(options.pool, &reason);
  if (!daemon->fPool) {
    *error = "cannot start the parsers: " + reason;
    return nullptr;
  }
  daemon->fContext.pool = daemon->fPool.get();
  daemon->fContext.keptRegions = &daemon->fKeptRegions;

  const TSessionManager session;
  const char* const bases[2] = {kGMServiceName, kGMORVServiceName};
  for (int i = 0; i < 2; ++i) {
    char name[kGMServiceNameBufferSize];
    session.ResolveServiceName(name, sizeof name, bases[i]);
    daemon->fNames[i] = name;
    reason.clear();
    const int32_t status = PVNamesCheckIn(name, &daemon->fPorts[i], &reason);
    if (status == kPVNamesServiceActive) {
      *error =
          std::string("another worker is already serving ") + name + "; not starting a second one";
      return nullptr;
    }
    if (status != kPVNamesSuccess) {
      *error = std::string("cannot check in the service ") + name +
               (reason.empty() ? "" : ": " + reason);
      return nullptr;
    }
  }
  const size_t maxClients = options.maxClients != 0 ? options.maxClients : DefaultMaxClients();
  for (PVPortName port : daemon->fPorts) PVIPCSetServiceLimits(port, maxClients, RefuseClient);
  const std::string runtime = PVRuntimeDirectoryCopyPath();
  for (int i = 0; i < 2; ++i) {
    daemon->fSocketPaths[i] = runtime + "/" + daemon->fNames[i];
    if (runtime.empty() || lstat(daemon->fSocketPaths[i].c_str(), &daemon->fSockets[i]) != 0) {
      daemon->fSocketPaths[i].clear();  // not to be looked at
    }
  }
  // The answers kept on disk are read once the services are checked in and their sockets
  // noted (a socket gone meanwhile is then seen), so that a starting tool finds them served
  // while they are read; its first request waits for the serving threads.
  if (!options.cacheDirectory.empty() && daemon->fPool->GetCache()) {
    std::string refused;
    daemon->fStore =
        TAnswerCacheStore::Open(options.cacheDirectory, *daemon->fPool->GetCache(), &refused);
    if (!daemon->fStore) {
      PVLog(kPVLogLevelError, "answers are kept in memory only: %s", refused.c_str());
    }
  }
  daemon->fLastActivity.store(NowMilliseconds());
  const unsigned threads = std::max(1u, options.servingThreadsPerService);
  // A thread that cannot be started throws std::system_error to the caller; the threads
  // started so far end with the daemon.
  for (PVPortName port : daemon->fPorts) {
    for (unsigned i = 0; i < threads; ++i) daemon->StartThread(port);
  }
  return daemon;
}

TWorkerDaemon::~TWorkerDaemon() {
  // Closing a service wakes every thread receiving on it; one answering a request finishes it.
  for (PVPortName& port : fPorts) {
    PVIPCPortRelease(port);
    port = kPVPortNull;
  }
  std::unique_lock hold(fThreadsLock);
  if (!fThreadEnded.wait_for(hold, kGMThreadEndWait, [this] { return fServing.empty(); })) {
    // A thread held in the kernel cannot be stopped, and what it uses cannot be freed under it.
    std::fputs("glyphmill-worker: a request is still held by the file system; ending without it\n",
               stderr);
    std::_Exit(0);
  }
}

// Throws std::system_error when no thread can be made.
void TWorkerDaemon::StartThread(PVPortName port) {
  std::lock_guard hold(fThreadsLock);
  TServing& serving = fServing.emplace_back();
  serving.port = port;
  try {
    std::thread(&TWorkerDaemon::Serve, this, &serving).detach();
  } catch (...) {
    fServing.pop_back();
    throw;
  }
}

void TWorkerDaemon::Serve(TServing* serving) {
  alignas(8) uint8_t message[kGMRequestReceiveSize];
  alignas(8) uint8_t reply[kGMReplyBufferSize];
  const PVPortName port = serving->port;
  for (;;) {
    const int32_t result =
        PVIPCMessage(message, kPVIPCReceiveMsg, 0, sizeof message, port, 0, kPVPortNull);
    if (result == kPVIPCReceiveInvalidName) break;  // the service was closed
    if (result != kPVIPCSuccess)
      continue;  // a datagram refused by the transport: nothing to answer
    // The reply right the transport wrote and the peer's id, from the header every delivered
    // message has (were it missing, the right would stay null and nothing be worked on).
    const pvbase::TBoundedReader header(message, kGMHeaderSize);
    PVPortName right = kPVPortNull;
    uint32_t id = 0;
    if (!header.ReadAt(kGMRemotePortOffset, right) || !header.ReadAt(kGMIdOffset, id)) {
      right = kPVPortNull;
    }
    if (!PVPortIsValid(right)) {
      // Nobody waits for an answer: nothing is worked on (else requests without answers would
      // not be served one at a time per connection).
      GMReleaseReceivedRegions(message);
      continue;
    }
    fActive.fetch_add(1);
    QNBeginRequestStages();
    const int64_t now = NowMilliseconds();
    serving->right = right;
    serving->replyId = id + kGMReplyIdOffset;
    serving->started = now;
    serving->deadline = now + fOptions.requestDeadline.count();
    serving->state.store(TServing::kAnswering, std::memory_order_release);
    std::memset(reply, 0, sizeof reply);
    TKeptRegionOrder order;
    uint32_t size = 0;
    {
      const TRequestWatch watch(right, std::chrono::steady_clock::time_point(
                                           std::chrono::milliseconds(serving->deadline.load())));
      if (fOptions.beforeAnswerForTesting) fOptions.beforeAnswerForTesting(message);
      size = QNHandleRequest(fContext, message, reply, &order);
    }
    int answering = TServing::kAnswering;
    if (serving->state.compare_exchange_strong(answering, TServing::kIdle,
                                               std::memory_order_acq_rel)) {
      std::memcpy(reply + kGMRemotePortOffset, &right, sizeof right);
      // A failed send has released the reply's region and used the right up; the client then
      // gets the no-reply notification.
      PVIPCMessage(reply, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
    } else {
      GMReleaseReceivedRegions(reply);  // the deadline's reply went instead: this one's region goes
      serving->state.store(TServing::kIdle, std::memory_order_release);
    }
    QNMarkRequestStage("send");
    // Once the reply is on its way, so that making the next one's pages does not delay it.
    if (order.bytes != 0) fKeptRegions.Order(order.key, order.bytes);
    order.held.reset();
    QNEndRequestStages(id);
    fLastActivity.store(NowMilliseconds());
    fActive.fetch_sub(1);
    std::lock_guard hold(fThreadsLock);
    if (serving->standIn) break;  // its stand-in serves in its place
  }
  std::lock_guard hold(fThreadsLock);
  if (serving->standIn) --fStandIns;
  fServing.remove_if([serving](const TServing& s) { return &s == serving; });
  fThreadEnded.notify_all();
}

// Run's thread, every few milliseconds: the deadline's reply for each request past it, and a
// stand-in for each thread held too long by one request.
void TWorkerDaemon::Watch() {
  const int64_t now = NowMilliseconds();
  std::vector<PVPortName> standIns;
  {
    std::lock_guard hold(fThreadsLock);
    for (TServing& serving : fServing) {
      const int state = serving.state.load(std::memory_order_acquire);
      if (state == TServing::kIdle) continue;
      if (state == TServing::kAnswering && now >= serving.deadline) {
        int answering = TServing::kAnswering;
        if (serving.state.compare_exchange_strong(answering, TServing::kExpired,
                                                  std::memory_order_acq_rel)) {
          alignas(8) uint8_t reply[kGMReplyBufferSize] = {};
          const uint32_t size =
              GMBuildErrorReply(reply, serving.replyId.load(), kGMDeadlineExceeded);
          const PVPortName right = serving.right.load();
          std::memcpy(reply + kGMRemotePortOffset, &right, sizeof right);
          PVIPCMessage(reply, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
        }
      }
      if (!serving.standIn && now - serving.started >= kGMServingThreadStandIn.count() &&
          fStandIns < kGMMaxStandInThreads) {
        serving.standIn = true;
        ++fStandIns;
        standIns.push_back(serving.port);
      }
    }
  }
  for (PVPortName port : standIns) {
    try {
      StartThread(port);
    } catch (const std::system_error&) {
      // No thread now: the next look tries again for another.
    }
  }
}

void TWorkerDaemon::Run(int stopFd) {
  const int64_t idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(fOptions.idleExit).count();
  int64_t nextServiceCheck = 0;
  for (;;) {
    Watch();
    // A socket gone or replaced: clients reach another worker or none, and this one ends so
    // that whoever starts workers (a tool, the service manager) starts one that serves.
    if (NowMilliseconds() >= nextServiceCheck) {
      nextServiceCheck = NowMilliseconds() + kGMServiceCheckInterval.count();
      for (int i = 0; i < 2; ++i) {
        struct stat now;
        if (fSocketPaths[i].empty()) continue;
        if (lstat(fSocketPaths[i].c_str(), &now) != 0 || now.st_dev != fSockets[i].st_dev ||
            now.st_ino != fSockets[i].st_ino) {
          fLost = true;
          return;
        }
      }
    }
    int timeout = static_cast<int>(kGMWatchInterval.count());
    if (idle > 0) {
      const int64_t left = fLastActivity.load() + idle - NowMilliseconds();
      if (left <= 0 && fActive.load() == 0) return;
      timeout = static_cast<int>(std::clamp<int64_t>(left, 10, timeout));
    }
    struct pollfd waiting = {stopFd, POLLIN, 0};
    const int ready = poll(&waiting, stopFd >= 0 ? 1 : 0, timeout);
    if (ready > 0) return;
    // Interrupted: round the loop again, which works the time to wait out anew.
    if (ready < 0 && errno != EINTR) return;
  }
}
