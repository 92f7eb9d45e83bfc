// glyphmill-worker: the daemon's executable. Signals are taken through a signalfd that the main
// thread waits on; no handler runs any code.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "platform/base/unique_fd.h"
#include "platform/value/value.h"
#include "platform/vm/vm.h"
#include "worker/answer_cache_file.h"
#include "worker/worker_daemon.h"

namespace {

// Detaches from the terminal: the parent waits on a pipe until the child has checked its
// services in (or failed, and said why on stderr) and exits with the child's verdict, printing
// the child's process id when it serves. Returns the pipe's
// write end in the child (-1 in the foreground), or exits.
int Detach() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("glyphmill-worker: pipe");
    _exit(1);
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("glyphmill-worker: fork");
    _exit(1);
  }
  if (child > 0) {
    close(ready[1]);
    char verdict = 0;
    const ssize_t n = read(ready[0], &verdict, 1);
    if (n == 1 && verdict == 'r') {
      std::printf("glyphmill-worker: serving as process %d\n", static_cast<int>(child));
      std::fflush(stdout);
      _exit(0);
    }
    _exit(1);
  }
  close(ready[0]);
  setsid();
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  return ready[1];
}

// Raises the soft descriptor limit to the hard one: every request holds descriptors for its
// files and every client thread a connection, and the usual soft limit of 1,024 is reached by a
// few scans at once. Returns the soft limit now in force.
rlim_t RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = raised.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

std::string LimitText(int resource) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0) return "unknown";
  if (limit.rlim_cur == RLIM_INFINITY) return "unlimited";
  return std::to_string(static_cast<unsigned long long>(limit.rlim_cur));
}

// The one line said when the worker cannot start for want of threads or memory, with the
// limits that decide it.
std::string StartFailure(const char* what) {
  return std::string("cannot start: ") + what +
         " (threads and processes of this user: RLIMIT_NPROC " + LimitText(RLIMIT_NPROC) +
         "; address space: RLIMIT_AS " + LimitText(RLIMIT_AS) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  TWorkerOptions options;
  // Answers kept across runs, and no parser started before a file is missing from them.
  options.cacheDirectory = QNDefaultAnswerCacheDirectory();
  options.pool.startOnDemand = true;
  std::string message;
  switch (QNParseWorkerOptions(argc, argv, &options, &message)) {
    case 1:
      std::fputs(message.c_str(), stdout);
      return 0;
    case 2:
      std::fprintf(stderr, "glyphmill-worker: %s\n", message.c_str());
      return 2;
    default:
      break;
  }
  if (options.clearCache) {
    std::string error;
    const pvbase::TUniqueFd directory = QNOpenAnswerCacheDirectory(options.cacheDirectory, &error);
    if (!directory || !QNClearAnswerCacheDirectory(directory.Get(), &error)) {
      std::fprintf(stderr, "glyphmill-worker: %s\n", error.c_str());
      return 1;
    }
    std::printf("glyphmill-worker: the answer cache %s is empty\n", options.cacheDirectory.c_str());
    return 0;
  }
  // Ignoring SIGPIPE is safe: every socket write of the transport asks for EPIPE instead.
  // SIGCHLD keeps its default: the parser pool reaps its own children.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  // The worker runs threads of its own: its large reply regions are made on several. Its
  // threads release answer after answer and its caches bound what it keeps: no release gives
  // memory back to the system, which would make threads releasing at once wait on each other.
  PVVMMakeLargeRegionsOnHelperThreads();
  PVReleasesKeepFreedMemory();
  const int readyFd = options.foreground ? -1 : Detach();

  // Blocked before any thread starts, so every thread inherits the mask and only the signalfd
  // sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const pvbase::TUniqueFd stopFd(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stopFd) {
    std::perror("glyphmill-worker: signalfd");
    return 1;
  }

  std::string error;
  std::unique_ptr<TWorkerDaemon> daemon;
  try {
    daemon = TWorkerDaemon::Start(options, &error);
  } catch (const std::system_error& failure) {
    error = StartFailure(failure.what());  // a thread that could not be started
  } catch (const std::bad_alloc&) {
    error = StartFailure("no memory");
  }
  if (!daemon) {
    std::fprintf(stderr, "glyphmill-worker: %s\n", error.c_str());
    return 1;
  }
  if (readyFd >= 0) {
    if (write(readyFd, "r", 1) != 1) return 1;
    close(readyFd);
  }
  daemon->Run(stopFd.Get());
  const bool lost = daemon->LostServices();
  const std::string names = daemon->PrimaryServiceName() + " and " + daemon->ORVServiceName();
  daemon.reset();
  if (lost) {
    // Not 0: a service manager that restarts a failed worker starts one that checks in again.
    std::fprintf(
        stderr,
        "glyphmill-worker: the sockets of %s are gone from the runtime directory (removed, or "
        "another worker's); exiting\n",
        names.c_str());
    return 1;
  }
  return 0;
}
