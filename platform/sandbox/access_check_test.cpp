/*
 * Checks the access query against real processes: 0 for an unconfined one, positive for a confined
 * one, negative with errno for a bad question or a process that is gone. A helper forks children
 * that stay alive, with or without a seccomp filter, until their pipe closes. The query reads
 * their state from /proc, so a child must have reported ready before it is asked about.
 */
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sandbox/sandbox.h"

namespace {

constexpr int kPathFilter = kPVSandboxFilterPath | kPVSandboxCheckNoReport;

// The path need not exist: the query only requires that it is not null and decides by the process.
int Check(pid_t pid) {
  return PVSandboxCheckAccess(pid, kPVSandboxOperationFileReadData, kPathFilter, "/f/a.ttf");
}

// Any nonzero digit counts as confined. Under such a process an unfiltered child would inherit the
// filter, so the tests that expect 0 have to be skipped.
bool SelfRunsUnderSeccomp() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Seccomp:")) return line.find_first_of("123456789") != std::string::npos;
  }
  return false;
}

// A child that waits until the parent closes its pipe; with confine, it first installs a
// seccomp filter that allows every system call.
class Child {
 public:
  explicit Child(bool confine) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    fPid = fork();
    if (fPid == 0) {
      close(ready[0]);
      // If the child kept its own copy of the write end, its read below would never see the end of
      // the pipe.
      close(hold[1]);
      if (confine) {
        struct sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        struct sock_fprog program = {1, allow};
        // Without no_new_privs the kernel lets only a privileged process install a filter.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
          _exit(2);
        }
      }
      const char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      char ignored;
      while (read(hold[0], &ignored, 1) > 0) {
      }
      // _exit skips the exit handlers and buffered output that were copied from the test process.
      _exit(0);
    }
    // With this end closed, a child that dies before writing makes the read below return 0 instead
    // of blocking, and Ready stays false.
    close(ready[1]);
    close(hold[0]);
    fHold = hold[1];
    char byte = 0;
    fReady = fPid > 0 && read(ready[0], &byte, 1) == 1 && byte == 'r';
    close(ready[0]);
  }
  ~Child() {
    // Must come before waitpid: the child exits only once this end is closed, so the reverse order
    // would wait forever.
    if (fHold >= 0) close(fHold);
    if (fPid > 0) waitpid(fPid, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return fPid; }
  bool Ready() const { return fReady; }

 private:
  pid_t fPid = -1;
  int fHold = -1;
  bool fReady = false;
};

// A pid no process can have: pids stay below pid_max.
pid_t UnusedPid() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  long pidMax = 0;
  file >> pidMax;
  return static_cast<pid_t>(pidMax > 0 ? pidMax : 4194304);
}

TEST(AccessCheck, AnUnconfinedProcessIsAllowed) {
  if (SelfRunsUnderSeccomp()) GTEST_SKIP() << "this test process itself runs under seccomp";
  EXPECT_EQ(Check(getpid()), 0);
  Child child(false);
  ASSERT_TRUE(child.Ready());
  EXPECT_EQ(Check(child.Pid()), 0);
}

// Needs no skip: if the test process is already filtered, the child is still reported as confined.
TEST(AccessCheck, AProcessUnderASeccompFilterIsDenied) {
  Child child(true);
  ASSERT_TRUE(child.Ready()) << "the child could not install its filter";
  EXPECT_GT(Check(child.Pid()), 0);
}

TEST(AccessCheck, ARegisteredParserIsDeniedUntilUnregistered) {
  if (SelfRunsUnderSeccomp()) GTEST_SKIP() << "this test process itself runs under seccomp";
  Child child(false);
  ASSERT_TRUE(child.Ready());
  PVSandboxRegisterConfinedProcess(child.Pid());
  EXPECT_GT(Check(child.Pid()), 0);
  EXPECT_EQ(Check(getpid()), 0);
  PVSandboxUnregisterConfinedProcess(child.Pid());
  EXPECT_EQ(Check(child.Pid()), 0);
}

TEST(AccessCheck, AnUnknownProcessIsAnError) {
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Reaped here, because a zombie still has a status file in /proc and would not count as gone.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  PVSandboxRegisterConfinedProcess(gone);  // even a registered one, once it has gone
  for (pid_t pid : {UnusedPid(), pid_t{0}, pid_t{-1}, gone}) {
    errno = 0;
    EXPECT_LT(Check(pid), 0) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  PVSandboxUnregisterConfinedProcess(gone);
}

TEST(AccessCheck, ArgumentsItDoesNotUnderstandAreErrors) {
  struct Case {
    const char* operation;
    int filter;
    const char* path;
  };
  // Each row spoils a single argument. The pid is the test's own and exists, so only the arguments
  // can cause the error.
  const Case cases[] = {
      {"file-write-data", kPathFilter, "/a"},
      {nullptr, kPathFilter, "/a"},
      {kPVSandboxOperationFileReadData, 2, "/a"},
      {kPVSandboxOperationFileReadData, kPVSandboxFilterPath | 0x100, "/a"},
      {kPVSandboxOperationFileReadData, kPVSandboxCheckNoReport, "/a"},
      {kPVSandboxOperationFileReadData, kPathFilter, nullptr},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_LT(PVSandboxCheckAccess(getpid(), c.operation, c.filter, c.path), 0);
    EXPECT_EQ(errno, EINVAL);
  }
  // The kind alone, without the flag, is understood.
  EXPECT_GE(
      PVSandboxCheckAccess(getpid(), kPVSandboxOperationFileReadData, kPVSandboxFilterPath, "/a"),
      0);
}

}  // namespace
