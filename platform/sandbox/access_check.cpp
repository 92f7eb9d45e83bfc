#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "platform/base/process_static.h"
#include "platform/base/eintr.h"
#include "platform/base/unique_fd.h"
#include "platform/sandbox/sandbox.h"

namespace {

// The status file of a process is a few KiB; the Seccomp line sits in its first half.
constexpr size_t kStatusReadSize = 16384;

struct TConfinedProcesses {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

// Never destroyed: a parser may be unregistered while the process exits.
TConfinedProcesses& Confined() {
  static pvbase::TProcessStatic<TConfinedProcesses> sConfined;
  return *sConfined;
}

bool IsRegistered(pid_t pid) {
  TConfinedProcesses& confined = Confined();
  std::lock_guard lock(confined.mutex);
  return confined.pids.count(pid) != 0;
}

// The number after "Seccomp:" in a status file: 0 none, 1 strict, 2 filter. 0 when the kernel
// reports no such line (built without seccomp).
long SeccompMode(std::string_view status) {
  constexpr std::string_view kField = "\nSeccomp:";
  const size_t at = status.find(kField);
  if (at == std::string_view::npos) return 0;
  const std::string value(status.substr(at + kField.size(), 24));
  return std::strtol(value.c_str(), nullptr, 10);
}

}  // namespace

int PVSandboxCheckAccess(pid_t pid, const char* operation, int filter, const char* path) {
  if (!operation || std::strcmp(operation, kPVSandboxOperationFileReadData) != 0 ||
      (filter & ~kPVSandboxCheckNoReport) != kPVSandboxFilterPath || !path) {
    errno = EINVAL;
    return -1;
  }
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  char name[48];
  std::snprintf(name, sizeof name, "/proc/%ld/status", static_cast<long>(pid));
  const pvbase::TUniqueFd fd(open(name, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    errno = ESRCH;
    return -1;
  }
  char status[kStatusReadSize];
  size_t used = 0;
  for (;;) {
    const ssize_t n =
        pvbase::RetryOnEINTR([&] { return read(fd.Get(), status + used, sizeof status - used); });
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof status) break;
  }
  // Registered or not, a process whose status cannot be read has gone.
  if (used == 0) {
    errno = ESRCH;
    return -1;
  }
  if (IsRegistered(pid)) return 1;
  return SeccompMode(std::string_view(status, used)) != 0 ? 1 : 0;
}

void PVSandboxRegisterConfinedProcess(pid_t pid) {
  TConfinedProcesses& confined = Confined();
  std::lock_guard lock(confined.mutex);
  confined.pids.insert(pid);
}

void PVSandboxUnregisterConfinedProcess(pid_t pid) {
  TConfinedProcesses& confined = Confined();
  std::lock_guard lock(confined.mutex);
  confined.pids.erase(pid);
}
