// Starting the worker on demand.
#include "tools/on_demand_worker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/eintr.h"
#include "platform/base/executable_path.h"
#include "platform/base/unique_fd.h"
#include "platform/names/runtime_directory.h"
#include "worker-transport/service_names.h"

namespace {

// Between two looks at a starting worker's service: a look is two connects, and a worker that
// answers from its cache is up within a few milliseconds.
constexpr int kPollIntervalMs = 1;

std::string ServiceName(EService service) {
  char name[kGMServiceNameBufferSize];
  QNResolveServiceName(name, sizeof name,
                       service == EService::kPrimary ? kGMServiceName : kGMORVServiceName,
                       std::getenv(kGMServiceNameSuffixVariable));
  return name;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The runtime directory, prepared (created when missing, refused when it cannot be trusted).
bool PrepareRuntimeDirectory(std::string& path, pvbase::TUniqueFd& directory, std::string& reason) {
  int fd = -1;
  if (PVRuntimeDirectoryPrepare(&path, &fd, &reason) != 0) return false;
  directory.Reset(fd);
  return true;
}

bool IsServing(int directory, const std::string& directoryPath, const std::string& name,
               std::string* reason) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A long runtime directory is reached through its descriptor, never by a cut path.
  std::string path = directoryPath + "/" + name;
  if (path.size() >= sizeof address.sun_path)
    path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
  if (path.size() >= sizeof address.sun_path) {
    if (reason) *reason = "the socket path of " + name + " is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  pvbase::TUniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) {
    if (reason) *reason = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (reason) *reason = "nobody serves " + name + " in " + directoryPath;
    return false;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != geteuid()) {
    if (reason) *reason = name + " in " + directoryPath + " is served by another user";
    return false;
  }
  return true;
}

// Runs the worker in a session of its own, so that the tool's terminal and process group do not
// reach it, with nothing of the tool's open (the start lock above all) but /dev/null. Spawned,
// not forked: the child shares the tool's memory until its exec instead of copying its page
// tables, and runs none of the tool's code (another thread may hold the allocator's lock). 0 or
// the error of the spawn.
int SpawnWorker(char* const* argv, pid_t* child) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const int spawned = posix_spawn(child, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

// Both services: a worker checks them in one after the other, and a tool that saw only the first
// would start a second worker for the other.
bool BothServed(int directory, const std::string& directoryPath) {
  return IsServing(directory, directoryPath, ServiceName(EService::kPrimary), nullptr) &&
         IsServing(directory, directoryPath, ServiceName(EService::kSecondary), nullptr);
}

}  // namespace

bool QNWorkerIsServing(EService service, std::string* reason) {
  std::string path;
  pvbase::TUniqueFd directory;
  std::string why;
  if (!PrepareRuntimeDirectory(path, directory, why)) {
    if (reason) *reason = why;
    return false;
  }
  return IsServing(directory.Get(), path, ServiceName(service), reason);
}

std::string QNRuntimeDirectorySpaceProblem() {
  std::string path;
  pvbase::TUniqueFd directory;
  std::string why;
  if (!PrepareRuntimeDirectory(path, directory, why)) {
    return why.find(std::strerror(ENOSPC)) != std::string::npos
               ? "no space left on the runtime directory " + path
               : std::string();
  }
  struct statvfs room;
  if (fstatvfs(directory.Get(), &room) != 0) return {};
  // A few blocks or inodes: a socket, a lock file and a 32-byte key file need one each.
  if (room.f_bavail < 4) return "no space left on the runtime directory " + path;
  if (room.f_files != 0 && room.f_favail < 4)
    return "no space left on the runtime directory " + path + " (no inode)";
  return {};
}

std::string QNFindWorkerProgram() {
  if (const std::string beside = pvbase::PathBesideExecutable(kQNWorkerProgramName);
      IsExecutableFile(beside)) {
    return beside;
  }
  // Installed: the worker lives in the prefix's libexec folder, not on PATH.
  const std::string installed = pvbase::PathBesideExecutable(
      std::string(GM_INSTALLED_WORKER_FOLDER "/") + kQNWorkerProgramName);
  if (IsExecutableFile(installed)) return installed;
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "";
  for (size_t start = 0; start <= directories.size();) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(start, end - start);
    // An empty entry and a relative one are not followed: what runs must not depend on where
    // the tool was started.
    if (!directory.empty() && directory.front() == '/' &&
        IsExecutableFile(directory + "/" + kQNWorkerProgramName)) {
      return directory + "/" + kQNWorkerProgramName;
    }
    start = end + 1;
  }
  return {};
}

bool QNStartWorker(EService service, std::string& error) {
  std::string runtimeDirectory;
  pvbase::TUniqueFd directory;
  std::string reason;
  if (!PrepareRuntimeDirectory(runtimeDirectory, directory, reason)) {
    error = reason;
    return false;
  }
  const std::string name = ServiceName(service);
  const std::string program = QNFindWorkerProgram();
  if (program.empty()) {
    error =
        std::string("no worker serves ") + runtimeDirectory + " and no " + kQNWorkerProgramName +
        " is there to start (neither beside this program, nor in its libexec folder, nor on PATH)";
    return false;
  }

  // Held until the service is up or the start has failed; the worker never holds it.
  pvbase::TUniqueFd lock(openat(directory.Get(), kQNWorkerStartLockName,
                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    error = "cannot open the start lock in " + runtimeDirectory + ": " + std::strerror(errno);
    return false;
  }
  if (pvbase::RetryOnEINTR([&] { return flock(lock.Get(), LOCK_EX); }) != 0) {
    error = "cannot take the start lock in " + runtimeDirectory + ": " + std::strerror(errno);
    return false;
  }
  // Another tool may have started one while this one waited for the lock.
  if (BothServed(directory.Get(), runtimeDirectory)) return true;

  std::vector<std::string> words = {program,         "--foreground",
                                    "--idle-exit",   std::to_string(kQNIdleExitSeconds),
                                    "--runtime-dir", runtimeDirectory};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (const int spawned = SpawnWorker(argv.data(), &child); spawned != 0) {
    error = std::string("cannot start ") + program + ": " + std::strerror(spawned);
    return false;
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kQNWorkerStartTimeoutMs);
  for (;;) {
    if (BothServed(directory.Get(), runtimeDirectory)) return true;
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      // A worker that refused to start because another one came up meanwhile is no failure.
      if (BothServed(directory.Get(), runtimeDirectory)) return true;
      const std::string how =
          WIFEXITED(status) ? (WEXITSTATUS(status) == 127
                                   ? "could not be run"
                                   : "exited with status " + std::to_string(WEXITSTATUS(status)))
                            : "was killed by signal " + std::to_string(WTERMSIG(status));
      error = program + " " + how +
              " before its service was up (glyphmill worker runs it in the foreground)";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = program + " (pid " + std::to_string(child) + ") did not serve " + name + " within " +
              std::to_string(kQNWorkerStartTimeoutMs / 1000) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
  }
}
