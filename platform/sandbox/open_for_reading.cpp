// Opening a file through the grant table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/sandbox/canonical_path_internal.h"
#include "platform/sandbox/grant_table_internal.h"
#include "platform/sandbox/sandbox.h"

int PVSandboxOpenForReading(const char* path) {
  using namespace pvsandbox;
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  if (std::strlen(path) > kPVSandboxMaxPathLength) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const std::string resolved = RealPath(path);
  if (resolved.empty()) return -1;
  if (!IsGranted(kPVSandboxClassFileRead, resolved)) {
    errno = EACCES;
    return -1;
  }
  // The resolved path holds no symbolic link unless one was swapped in meanwhile; O_NOFOLLOW
  // stops that at the last component, and the descriptor's own path below catches it anywhere.
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  pvbase::TUniqueFd fd(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) errno = EACCES;
    return -1;
  }
  bool allowed = false;
  struct stat info;
  if (fstat(fd.Get(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.Get());
    std::vector<char> target(kPVSandboxMaxPathLength + 2);
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n > 0 && static_cast<size_t>(n) < target.size()) {
      allowed = IsGranted(kPVSandboxClassFileRead, std::string(target.data(), static_cast<size_t>(n)));
    }
  }
  const int flags = allowed ? fcntl(fd.Get(), F_GETFL) : -1;
  if (!allowed || flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fd.Reset();
    errno = EACCES;  // set after the close, which may change errno
    return -1;
  }
  return fd.Release();
}
