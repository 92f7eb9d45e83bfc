// A glyphmill-worker process for the cross-process tests: started on the test's private runtime
// directory, ready once both services answer a look-up, ended by its process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "worker-transport/service_names.h"

namespace worker_test {

class TWorkerProcess {
 public:
  // Starts the worker with --foreground --runtime-dir runtime and extra arguments; its stderr
  // goes to stderrPath. Pid() is -1 when it did not start or did not check in within 10 s.
  TWorkerProcess(const std::string& runtime, const std::string& stderrPath,
                 std::vector<std::string> extra = {}) {
    fPid = Spawn(runtime, stderrPath, std::move(extra));
    if (fPid < 0 || !WaitUntilServing()) Kill(SIGKILL);
  }
  ~TWorkerProcess() { Kill(SIGKILL); }
  TWorkerProcess(const TWorkerProcess&) = delete;
  TWorkerProcess& operator=(const TWorkerProcess&) = delete;

  static pid_t Spawn(const std::string& runtime, const std::string& stderrPath,
                     std::vector<std::string> extra) {
    std::vector<std::string> arguments = {GM_WORKER_BINARY, "--foreground", "--runtime-dir",
                                          runtime,          "--parsers",    "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  pid_t Pid() const { return fPid; }

  // Runs a worker that is expected to end by itself (within 10 s, else it is killed by its pid):
  // its wait status.
  static int RunToEnd(const std::string& runtime, const std::string& stderrPath,
                      std::vector<std::string> extra = {}) {
    const pid_t pid = Spawn(runtime, stderrPath, std::move(extra));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
  }

  // Sends signal to the worker by its pid and reaps it; returns its wait status.
  int Kill(int signal) {
    if (fPid <= 0) return -1;
    kill(fPid, signal);
    int status = 0;
    waitpid(fPid, &status, 0);
    fPid = -1;
    return status;
  }

 private:
  bool WaitUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const TSessionManager session;
    char name[kGMServiceNameBufferSize];
    session.ResolveServiceName(name, sizeof name, kGMORVServiceName);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(fPid, &status, WNOHANG) == fPid) {
        fPid = -1;
        return false;
      }
      PVPortName port = kPVPortNull;
      if (PVNamesLookUp(name, &port) == kPVNamesSuccess) {
        PVIPCPortRelease(port);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  pid_t fPid = -1;
};

}  // namespace worker_test
