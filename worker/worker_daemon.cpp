#include "worker/worker_daemon.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"
#include "platform/names/names.h"
#include "platform/names/runtime_directory.h"
#include "worker-transport/service_names.h"
#include "worker/request_stages.h"
#include "worker/version_text.h"

namespace {

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A whole number in [low, high], or false.
bool ParseNumber(const char* text, long low, long high, long* value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

const char kGMWorkerUsage[] =
    "usage: glyphmill-worker [--foreground] [--idle-exit SECONDS] [--runtime-dir DIR] [--parsers N]\n"
    "                        [--cache-dir DIR] [--clear-cache]\n"
    "\n"
    "Answers font questions of Glyphmill clients of this user, parsing fonts in confined parser\n"
    "processes.\n"
    "\n"
    "  --foreground         stay attached to the terminal (otherwise the worker detaches once\n"
    "                       its services are checked in)\n"
    "  --idle-exit SECONDS  exit after SECONDS without a request (for on-demand starts)\n"
    "  --runtime-dir DIR    the runtime directory of the services (default: $GLYPHMILL_RUNTIME_DIR,\n"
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

std::unique_ptr<TWorkerDaemon> TWorkerDaemon::Start(const TWorkerOptions& options, std::string* error) {
  std::unique_ptr<TWorkerDaemon> daemon(new TWorkerDaemon(options));
  if (!options.runtimeDirectory.empty() && setenv("GLYPHMILL_RUNTIME_DIR", options.runtimeDirectory.c_str(), 1) != 0) {
    *error = "cannot use the runtime directory " + options.runtimeDirectory + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string reason;
  daemon->fPool = TParserPool::Create(options.pool, &reason);
  if (!daemon->fPool) {
    *error = "cannot start the parsers: " + reason;
    return nullptr;
  }
  if (!options.cacheDirectory.empty() && daemon->fPool->GetCache()) {
    std::string refused;
    daemon->fStore = TAnswerCacheStore::Open(options.cacheDirectory, *daemon->fPool->GetCache(), &refused);
    if (!daemon->fStore) PVLog(kPVLogLevelError, "answers are kept in memory only: %s", refused.c_str());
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
      *error = std::string("another worker is already serving ") + name + "; not starting a second one";
      return nullptr;
    }
    if (status != kPVNamesSuccess) {
      *error = std::string("cannot check in the service ") + name + (reason.empty() ? "" : ": " + reason);
      return nullptr;
    }
  }
  const std::string runtime = PVRuntimeDirectoryCopyPath();
  for (int i = 0; i < 2; ++i) {
    daemon->fSocketPaths[i] = runtime + "/" + daemon->fNames[i];
    if (runtime.empty() || lstat(daemon->fSocketPaths[i].c_str(), &daemon->fSockets[i]) != 0) {
      daemon->fSocketPaths[i].clear();  // not to be looked at
    }
  }
  daemon->fLastActivity.store(NowMilliseconds());
  const unsigned threads = std::max(1u, options.servingThreadsPerService);
  for (PVPortName port : daemon->fPorts) {
    for (unsigned i = 0; i < threads; ++i) daemon->fThreads.emplace_back(&TWorkerDaemon::Serve, daemon.get(), port);
  }
  return daemon;
}

TWorkerDaemon::~TWorkerDaemon() {
  // Closing a service wakes every thread receiving on it; one answering a request finishes it.
  for (PVPortName& port : fPorts) {
    PVIPCPortRelease(port);
    port = kPVPortNull;
  }
  for (std::thread& thread : fThreads) thread.join();
}

void TWorkerDaemon::Serve(PVPortName port) {
  alignas(8) uint8_t message[kGMRequestReceiveSize];
  alignas(8) uint8_t reply[kGMReplyBufferSize];
  for (;;) {
    const int32_t result = PVIPCMessage(message, kPVIPCReceiveMsg, 0, sizeof message, port, 0, kPVPortNull);
    if (result == kPVIPCReceiveInvalidName) return;  // the service was closed
    if (result != kPVIPCSuccess) continue;           // a datagram refused by the transport: nothing to answer
    fActive.fetch_add(1);
    QNBeginRequestStages();
    TPVMessageHeader header;
    std::memcpy(&header, message, sizeof header);
    const PVPortName right = header.remotePort;
    std::memset(reply, 0, sizeof reply);
    TGMKeptRegionOrder order;
    const uint32_t size = QNHandleRequest(fContext, message, reply, &order);
    if (PVPortIsValid(right)) {
      std::memcpy(reply + kGMRemotePortOffset, &right, sizeof right);
      // A failed send has released the reply's region and used the right up; the client then
      // gets the no-reply notification.
      PVIPCMessage(reply, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
    } else {
      GMReleaseReceivedRegions(reply);  // nobody to answer: the reply's region goes
    }
    QNMarkRequestStage("send");
    // Once the reply is on its way, so that making the next one's pages does not delay it.
    if (order.bytes != 0) fKeptRegions.Order(order.key, order.bytes);
    order.held.reset();
    QNEndRequestStages(static_cast<uint32_t>(header.id));
    fLastActivity.store(NowMilliseconds());
    fActive.fetch_sub(1);
  }
}

void TWorkerDaemon::Run(int stopFd) {
  const int64_t idle = std::chrono::duration_cast<std::chrono::milliseconds>(fOptions.idleExit).count();
  for (;;) {
    // A socket gone or replaced: clients reach another worker or none, and this one ends so
    // that whoever starts workers (a tool, the service manager) starts one that serves.
    for (int i = 0; i < 2; ++i) {
      struct stat now;
      if (fSocketPaths[i].empty()) continue;
      if (lstat(fSocketPaths[i].c_str(), &now) != 0 || now.st_dev != fSockets[i].st_dev ||
          now.st_ino != fSockets[i].st_ino) {
        fLost = true;
        return;
      }
    }
    int timeout = static_cast<int>(kGMServiceCheckInterval.count());
    if (idle > 0) {
      const int64_t left = fLastActivity.load() + idle - NowMilliseconds();
      if (left <= 0 && fActive.load() == 0) return;
      timeout = static_cast<int>(std::clamp<int64_t>(left, 10, timeout));
    }
    struct pollfd waiting = {stopFd, POLLIN, 0};
    const int ready = poll(&waiting, stopFd >= 0 ? 1 : 0, timeout);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) return;
  }
}
