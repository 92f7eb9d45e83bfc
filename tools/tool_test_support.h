// Runs the built glyphmill executable (GLYPHMILL_TOOL, its path) as child processes connected by
// pipes, for the tool's tests in process and across processes. The children get this process's
// environment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/eintr.h"

extern char** environ;

namespace gmtooltest {

struct TStage {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string err;
  std::string out;  // of a stage run side by side (RunSideBySide)
};

struct TRun {
  std::vector<TStage> stages;
  std::string out;  // the last stage's standard output; side by side, every stage's
};

inline void Pipe(int fds[2]) { ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0); }

// Runs `glyphmill <arguments>` for each command, the first reading input, each writing into the
// next, as a shell pipeline would; collects the last one's output and every one's errors.
// Side by side, every command starts at once as in a pipeline, but reads an empty input and
// writes its own output, which a stage that ends early cannot close on the one before it.
// With launcher (a program's absolute path and its first arguments), each command runs as
// `launcher... glyphmill <arguments>`.
inline TRun RunPipeline(const std::vector<std::vector<std::string>>& commands,
                        const std::string& input, bool sideBySide = false,
                        const std::vector<std::string>& launcher = {}) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  TRun run;
  run.stages.resize(commands.size());
  int in[2];
  Pipe(in);
  int next = in[0];
  std::vector<pid_t> children;
  std::vector<int> errFds;
  std::vector<int> outFds;  // side by side: each stage's
  int outFd = -1;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (sideBySide && i > 0) {
      int empty[2];
      Pipe(empty);
      close(empty[1]);
      next = empty[0];
    }
    int out[2];
    int err[2];
    Pipe(out);
    Pipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, next, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words = launcher;
    words.push_back(GLYPHMILL_TOOL);
    words.insert(words.end(), commands[i].begin(), commands[i].end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    children.push_back(pid);
    close(next);
    close(out[1]);
    close(err[1]);
    errFds.push_back(err[0]);
    next = out[0];
    if (sideBySide) outFds.push_back(out[0]);
  }
  if (!sideBySide) outFd = next;

  // Feed the input and drain every output at once, so no pipe fills up and stalls a child.
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  for (;;) {
    std::vector<pollfd> fds;
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    for (int fd : errFds) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    for (int fd : outFds) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty()) break;
    if (pvbase::RetryOnEINTR([&] { return poll(fds.data(), fds.size(), -1); }) < 0) {
      ADD_FAILURE() << "poll failed";
      break;
    }
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == inFd) {
        const ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      std::string* sink = &run.out;
      for (size_t i = 0; i < errFds.size(); ++i) {
        if (errFds[i] == p.fd) sink = &run.stages[i].err;
        if (i < outFds.size() && outFds[i] == p.fd) sink = &run.stages[i].out;
      }
      if (n > 0) {
        sink->append(buffer, static_cast<size_t>(n));
        continue;
      }
      close(p.fd);
      if (p.fd == outFd) outFd = -1;
      for (int& fd : errFds) {
        if (fd == p.fd) fd = -1;
      }
      for (int& fd : outFds) {
        if (fd == p.fd) fd = -1;
      }
    }
  }
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    if (waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status))
      run.stages[i].status = WEXITSTATUS(status);
    run.out += run.stages[i].out;
  }
  return run;
}

inline TRun RunSideBySide(const std::vector<std::vector<std::string>>& commands) {
  return RunPipeline(commands, "", true);
}

inline TRun RunTool(const std::vector<std::string>& arguments, const std::string& input,
                    const std::vector<std::string>& launcher = {}) {
  return RunPipeline({arguments}, input, false, launcher);
}

}  // namespace gmtooltest
