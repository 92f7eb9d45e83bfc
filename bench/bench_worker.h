// A glyphmill-worker process for the benchmarks that time the real worker: started with
// --foreground on a runtime directory and the arguments given, looked up until it serves one of
// its services (a send right to it kept), ended by its process id with SIGTERM.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "worker-transport/service_names.h"

class TBenchWorker {
 public:
  // service: the base name of the service to wait for (kGMServiceName or kGMORVServiceName).
  // descriptorLimit, when not 0, is the child's hard and soft RLIMIT_NOFILE (the usual limit,
  // whatever the bench took for itself).
  TBenchWorker(const std::string& runtime, std::vector<std::string> arguments, const char* service,
               rlim_t descriptorLimit = 0) {
    std::vector<std::string> words = {GM_WORKER_BINARY, "--foreground", "--runtime-dir", runtime};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    fPid = fork();
    if (fPid == 0) {
      if (descriptorLimit != 0) {
        const rlimit limit{descriptorLimit, descriptorLimit};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    char name[kGMServiceNameBufferSize];
    TSessionManager().ResolveServiceName(name, sizeof name, service);
    fSocket = runtime + "/" + name;
    for (int i = 0; i < 2000 && !PVPortIsValid(fPort); ++i) {
      if (PVNamesLookUp(name, &fPort) != kPVNamesSuccess)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~TBenchWorker() {
    PVIPCPortRelease(fPort);
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      waitpid(fPid, nullptr, 0);
    }
  }
  TBenchWorker(const TBenchWorker&) = delete;
  TBenchWorker& operator=(const TBenchWorker&) = delete;

  // A send right to the service waited for; not valid when the worker never served.
  PVPortName Port() const { return fPort; }
  bool Ready() const { return PVPortIsValid(fPort); }
  pid_t Pid() const { return fPid; }
  // The service's socket in the runtime directory.
  const std::string& Socket() const { return fSocket; }

 private:
  pid_t fPid = -1;
  PVPortName fPort = kPVPortNull;
  std::string fSocket;
};
