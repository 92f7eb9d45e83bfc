// The worker run short of what it needs, through its real process: descriptors and address
// space lowered under a running worker (prlimit), load from processes x threads of clients, and
// a worker killed under that load. Every answer is checked against the question asked (by
// glyphmill_load): short of something, the worker says so or waits, it never answers wrong and
// never ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/sanitizer_build.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "tests/worker_process.h"
#include "worker/parsing/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using worker_test::TWorkerProcess;

// What glyphmill_load said at its end, and its usage lines; answered -1 when it said nothing.
struct TLoadResult {
  long answered = -1, wrong = -1, null = -1, shortOf = -1;
  std::string output;
};

TLoadResult RunLoad(const std::string& fonts, int processes, int threads, int questions,
                    pid_t worker = 0) {
  std::string command = std::string(GM_LOAD_BINARY) + " --fonts '" + fonts + "' --processes " +
                        std::to_string(processes) + " --threads " + std::to_string(threads) +
                        " --questions " + std::to_string(questions);
  if (worker > 0) command += " --worker-pid " + std::to_string(worker);
  TLoadResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) result.output += line;
  pclose(pipe);
  std::smatch match;
  if (std::regex_search(result.output, match,
                        std::regex("answered=(\\d+) wrong=(\\d+) null=(\\d+) short=(\\d+)"))) {
    result.answered = std::stol(match[1]);
    result.wrong = std::stol(match[2]);
    result.null = std::stol(match[3]);
    result.shortOf = std::stol(match[4]);
  }
  return result;
}

long OpenDescriptors(pid_t pid) {
  long count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::end(it); it.increment(error)) {
    ++count;
  }
  return count;
}

// A /proc/PID/status field in kilobytes (VmSize, VmRSS), or -1.
long StatusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// One value from a number after "fds=" or the like in text, at the first (before) or second
// (after) of the usage lines; -1 when missing.
long UsageValue(const std::string& text, const std::string& when, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(when + ": .*" + name + "=(\\d+)"))) return -1;
  return std::stol(match[1]);
}

class WorkerPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WorkerFixtureDirectory().empty())
      GTEST_SKIP() << "python3 with fontTools is needed for the fixtures";
    ASSERT_FALSE(fRuntime.Path().empty());
    fFonts = fRuntime.Path() + "/fonts";
    MakeTree(fFonts, 6, 20);
    fStderr = fRuntime.Path() + "/worker.stderr";
  }

  // folders folders of files files each, every one a copy of its own (the cache knows each
  // copy apart), a text file among them.
  static void MakeTree(const std::string& root, int folders, int files) {
    const char* names[] = {"sans.ttf", "collection.ttc", "serif-bold.otf", "not-a-font.ttf",
                           "sans.woff"};
    for (int d = 0; d < folders; ++d) {
      const std::string folder = root + "/d" + std::to_string(d) + (d % 2 ? "/deeper" : "");
      fs::create_directories(folder);
      for (int f = 0; f < files; ++f) {
        const std::string name = names[f % std::size(names)];
        fs::copy_file(WorkerFixture(name), folder + "/" + std::to_string(f) + "-" + name);
      }
    }
  }

  // The soft limit of resource of the worker set to value (none: to the hard limit). The hard
  // limit stays: raising it again would need a privilege tests may not have.
  void LimitWorker(int resource, std::optional<rlim_t> value) {
    const auto what = static_cast<__rlimit_resource>(resource);
    struct rlimit limit;
    ASSERT_EQ(prlimit(fWorker->Pid(), what, nullptr, &limit), 0) << std::strerror(errno);
    limit.rlim_cur = value ? *value : limit.rlim_max;
    ASSERT_EQ(prlimit(fWorker->Pid(), what, &limit, nullptr), 0) << std::strerror(errno);
  }

  TPrivateRuntimeDirectory fRuntime;
  std::string fFonts, fStderr;
  std::optional<TWorkerProcess> fWorker;
};

TEST_F(WorkerPressure, RaisesItsSoftDescriptorLimitToTheHardOne) {
  struct rlimit mine;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 512) GTEST_SKIP() << "the hard descriptor limit is too low to tell";
  struct rlimit lowered = {256, mine.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  fWorker.emplace(fRuntime.Path(), fStderr);
  setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  struct rlimit worker;
  ASSERT_EQ(prlimit(fWorker->Pid(), RLIMIT_NOFILE, nullptr, &worker), 0);
  EXPECT_EQ(worker.rlim_cur, mine.rlim_max);
}

// A few descriptors above what the worker holds idle: the clients' connections and a handful
// for files. Arrays open every file they name, folders every subfolder, at once from eight
// threads: far more than there are.
TEST_F(WorkerPressure, ShortOfDescriptorsEveryAnswerIsRightOrTheErrorReply) {
  // The undefined-behaviour checker needs a descriptor to look at a dynamic type it has not met:
  // with none left it takes sound objects for broken ones ("invalid vptr") and ends the worker.
  if (GM_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers' checks need descriptors the test takes away";
  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  LimitWorker(RLIMIT_NOFILE, static_cast<rlim_t>(OpenDescriptors(fWorker->Pid()) + 24));
  const TLoadResult load = RunLoad(fFonts, 2, 4, 40);
  EXPECT_EQ(load.wrong, 0) << load.output << worker_test::ReadFile(fStderr);
  EXPECT_EQ(load.null, 0) << load.output;
  EXPECT_GT(load.answered, 0) << load.output;
  ASSERT_TRUE(Alive(fWorker->Pid())) << worker_test::ReadFile(fStderr);
  // Once descriptors are there again, every question is answered.
  LimitWorker(RLIMIT_NOFILE, std::nullopt);
  const TLoadResult after = RunLoad(fFonts, 1, 4, 20);
  EXPECT_EQ(after.answered, 80) << after.output;
}

// Room for no thread stack and little memory: cold folders (each file parsed), whose batches
// want threads of their own. Each answer is right or an error reply; the worker lives on.
TEST_F(WorkerPressure, WithoutRoomForThreadsTheWorkerAnswersOrSaysSoAndLivesOn) {
  if (GM_ADDRESS_SANITIZER || GM_THREAD_SANITIZER) {
    GTEST_SKIP() << "the sanitizers' reservations leave no address-space limit to set";
  }
  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  const std::string cold = fRuntime.Path() + "/cold";
  MakeTree(cold, 2, 150);
  // Warm: the threads and arenas a request needs once are there, then nothing more.
  const TLoadResult warm = RunLoad(fFonts, 1, 2, 6);
  ASSERT_EQ(warm.wrong, 0) << warm.output;
  const long size = StatusKilobytes(fWorker->Pid(), "VmSize");
  ASSERT_GT(size, 0);
  LimitWorker(RLIMIT_AS, static_cast<rlim_t>(size + 2048) * 1024);
  const TLoadResult load = RunLoad(cold, 1, 3, 6);
  EXPECT_EQ(load.wrong, 0) << load.output;
  ASSERT_TRUE(Alive(fWorker->Pid())) << worker_test::ReadFile(fStderr);
  LimitWorker(RLIMIT_AS, std::nullopt);
  const TLoadResult after = RunLoad(cold, 1, 2, 10);
  EXPECT_EQ(after.answered, 20) << after.output << worker_test::ReadFile(fStderr);
}

// The load of scripts/soak.sh at a scale a test affords: nothing wrong, nothing null, and the
// worker holds no more descriptors, mappings or memory afterwards than the load's first
// moments left it with.
TEST_F(WorkerPressure, LoadFromProcessesAndThreadsLeavesNothingBehind) {
  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  // The cache, the kept regions and the parked threads of as many clients at once as the load
  // brings: the threads (a stack and its guard each) are the worker's to keep, not a leak.
  RunLoad(fFonts, 4, 4, 20);
  const TLoadResult load = RunLoad(fFonts, 4, 4, 60, fWorker->Pid());
  EXPECT_EQ(load.wrong, 0) << load.output;
  EXPECT_EQ(load.null, 0) << load.output;
  EXPECT_EQ(load.shortOf, 0) << load.output;
  EXPECT_EQ(load.answered, 4 * 4 * 60) << load.output;
  const long fdsBefore = UsageValue(load.output, "before", "fds"),
             fdsAfter = UsageValue(load.output, "after", "fds");
  ASSERT_GT(fdsBefore, 0) << load.output;
  EXPECT_LE(fdsAfter, fdsBefore) << load.output;
  // The sanitizers hold freed memory in a quarantine and keep mappings of threads that ended:
  // mappings and resident memory say nothing there.
  if (!GM_ADDRESS_SANITIZER && !GM_THREAD_SANITIZER) {
    EXPECT_LE(UsageValue(load.output, "after", "maps"),
              UsageValue(load.output, "before", "maps") + 16)
        << load.output;
    EXPECT_LE(UsageValue(load.output, "after", "rss_kib"),
              UsageValue(load.output, "before", "rss_kib") + 32 * 1024)
        << load.output;
  }
}

// SIGKILL under load, and a new worker on the same runtime directory: no answer is ever wrong,
// and once the new worker serves, every question is answered again.
TEST_F(WorkerPressure, AWorkerKilledUnderLoadGivesNullsNeverWrongAnswers) {
  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  RunLoad(fFonts, 1, 1, 1);
  constexpr int kKills = 3;
  std::thread killer([this] {
    for (int kill = 0; kill < kKills; ++kill) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fWorker->Kill(SIGKILL);
      fWorker.emplace(fRuntime.Path(), fStderr);
    }
  });
  const TLoadResult load = RunLoad(fFonts, 2, 4, 80);
  killer.join();
  EXPECT_EQ(load.wrong, 0) << load.output;
  EXPECT_GT(load.answered, 0) << load.output;
  // Nulls only around the kills: the question a kill cut and, at most, one sent as the new
  // worker checked in, per client thread and kill.
  EXPECT_LE(load.null, 2 * kKills * 2 * 4) << load.output;
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  const TLoadResult after = RunLoad(fFonts, 2, 4, 10);
  EXPECT_EQ(after.answered, 80) << after.output;
}

}  // namespace

namespace {

// The tool's run: exit status and what it wrote to standard error.
struct TToolRun {
  int status = -1;
  std::string err;
};

// Starts the glyphmill tool with arguments, its standard error into errPath; its pid.
pid_t StartTool(const std::vector<std::string>& arguments, const std::string& errPath) {
  std::vector<std::string> words = {GLYPHMILL_TOOL};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

TToolRun WaitForTool(pid_t pid, const std::string& errPath) {
  TToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &run.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.err = worker_test::ReadFile(errPath);
  return run;
}

// The worker asked dies with the question unanswered, while another worker, started by someone
// else, already serves the runtime directory: the tool asks that one and answers.
TEST_F(WorkerPressure, AfterANullAnswerTheToolAsksTheWorkerThatServesNow) {
  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  // The first worker takes the tool's question and never answers it.
  kill(fWorker->Pid(), SIGSTOP);
  const std::string err = fRuntime.Path() + "/tool.stderr";
  const pid_t tool = StartTool({"info", "--no-spawn", fFonts + "/d0/0-sans.ttf"}, err);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A second worker serves the directory the first one's sockets left.
  for (const auto& entry : fs::directory_iterator(fRuntime.Path())) {
    if (entry.is_socket()) fs::remove(entry.path());
  }
  TWorkerProcess second(fRuntime.Path(), fRuntime.Path() + "/second.stderr");
  ASSERT_GT(second.Pid(), 0) << worker_test::ReadFile(fRuntime.Path() + "/second.stderr");
  fWorker->Kill(SIGKILL);
  const TToolRun run = WaitForTool(tool, err);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << run.status << " " << run.err;
}

// The runtime directory removed under a serving worker: the worker sees its sockets gone within
// seconds and ends with status 1 (a service manager starts it again), and a worker started on
// the directory made again serves it alone.
TEST_F(WorkerPressure, AWorkerWhoseRuntimeDirectoryWasRemovedEndsAndANewOneServes) {
  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  const std::string keep = fRuntime.Path() + ".kept";
  fs::rename(fRuntime.Path(), keep);  // gone from where clients look, with the fonts and the log
  fs::create_directory(fRuntime.Path());
  fs::permissions(fRuntime.Path(), fs::perms::owner_all);
  const pid_t pid = fWorker->Pid();
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool ended = kill(pid, 0) != 0;
  fs::remove_all(fRuntime.Path());
  fs::rename(keep, fRuntime.Path());
  ASSERT_TRUE(ended) << "the worker still runs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(worker_test::ReadFile(fStderr).find("are gone from the runtime directory"),
            std::string::npos);
  fWorker.reset();  // already reaped: nothing to end
  fWorker.emplace(fRuntime.Path(), fStderr);
  ASSERT_GT(fWorker->Pid(), 0) << worker_test::ReadFile(fStderr);
  const TLoadResult load = RunLoad(fFonts + "/d0", 1, 1, 5);
  EXPECT_EQ(load.answered, 5) << load.output;
}

}  // namespace

namespace {

// The server of the socket at path: its process id by SO_PEERCRED, or -1.
pid_t ServerOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  pid_t pid = -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
    pid = peer.pid;
  }
  close(fd);
  return pid;
}

// A runtime directory on a file system with no block left: the tool says so, not that the
// worker gave no answer.
TEST(WorkerPressureFullDisk, AFullRuntimeDirectorySaysSo) {
  TPrivateRuntimeDirectory scratch;
  const std::string full = scratch.Path() + "/full";
  fs::create_directory(full);
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  for (int i = 0;; ++i) {
    std::ofstream fill(full + "/fill" + std::to_string(i), std::ios::binary);
    const std::string block(4096, '\0');
    for (int k = 0; k < 64 && fill; ++k)
      fill.write(block.data(), static_cast<std::streamsize>(block.size()));
    fill.flush();
    if (!fill || i > 64) break;
  }
  setenv("GLYPHMILL_RUNTIME_DIR", full.c_str(), 1);
  const std::string err = scratch.Path() + "/tool.stderr";
  const TToolRun run =
      WaitForTool(StartTool({"info", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}, err), err);
  // The worker the tool may have started there is ended by its process id.
  for (const char* name : {"org.glyphmill.Glyphmill", "org.glyphmill.Glyphmill.ORV"}) {
    const pid_t worker = ServerOf(full + "/" + name);
    if (worker > 0) kill(worker, SIGKILL);
  }
  umount2(full.c_str(), MNT_DETACH);
  setenv("GLYPHMILL_RUNTIME_DIR", scratch.Path().c_str(), 1);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_NE(run.err.find("no space left on the runtime directory " + full), std::string::npos)
      << run.err;
}

}  // namespace

namespace {

// A worker that cannot start its threads (no address space for their stacks) says so in one
// line naming the limits, and exits with status 1, instead of ending on an uncaught exception.
TEST(WorkerPressureStart, AWorkerWithoutRoomForThreadsSaysWhichLimit) {
  if (GM_ADDRESS_SANITIZER || GM_THREAD_SANITIZER) {
    GTEST_SKIP() << "the sanitizers' reservations leave no address-space limit to set";
  }
  if (std::system("command -v prlimit >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "prlimit is not installed";
  TPrivateRuntimeDirectory runtime;
  const std::string err = runtime.Path() + "/worker.stderr";
  const std::string command = "prlimit --as=33554432 " GM_WORKER_BINARY
                              " --foreground --runtime-dir '" +
                              runtime.Path() + "' --parsers 1 2>'" + err + "'";
  const int status = std::system(command.c_str());
  const std::string said = worker_test::ReadFile(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << said;
  EXPECT_EQ(said.rfind("glyphmill-worker: cannot start: ", 0), 0u) << said;
  EXPECT_NE(said.find("RLIMIT_AS 33554432"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

}  // namespace
