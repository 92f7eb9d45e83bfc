// The scripted worker (scripted_worker_main.cpp) as a process of its own, for tests whose own
// process must hold nothing but the client: started with posix_spawn on a private runtime
// directory (which the process's environment then names), ready once it printed "ready", ended
// by its process id; the directory goes with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

extern char** environ;

namespace scripted_worker_test {

class TScriptedWorkerProcess {
 public:
  explicit TScriptedWorkerProcess(const char* program) {
    const char* tmp = std::getenv("TMPDIR");
    fDirectory = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/gm-scripted-XXXXXX";
    if (mkdtemp(fDirectory.data()) == nullptr) {
      fDirectory.clear();
      return;
    }
    setenv("GLYPHMILL_RUNTIME_DIR", fDirectory.c_str(), 1);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (posix_spawn(&fPid, program, &actions, nullptr, argv, environ) != 0) fPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[6] = {};
    size_t got = 0;
    while (fPid > 0 && got < sizeof line) {
      const ssize_t n = read(out[0], line + got, sizeof line - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(out[0]);
    fReady = got == sizeof line && std::memcmp(line, "ready\n", sizeof line) == 0;
  }
  ~TScriptedWorkerProcess() {
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      waitpid(fPid, nullptr, 0);
    }
    std::error_code ignored;
    if (!fDirectory.empty()) std::filesystem::remove_all(fDirectory, ignored);
  }
  TScriptedWorkerProcess(const TScriptedWorkerProcess&) = delete;
  TScriptedWorkerProcess& operator=(const TScriptedWorkerProcess&) = delete;

  bool Ready() const { return fReady; }
  const std::string& Directory() const { return fDirectory; }

 private:
  std::string fDirectory;
  pid_t fPid = -1;
  bool fReady = false;
};

}  // namespace scripted_worker_test
