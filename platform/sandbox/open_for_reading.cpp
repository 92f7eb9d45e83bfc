// Opening through the grant table.
//
// A canonical path that a grant covers is opened as written, following no link. Any other path
// is resolved and its real path checked against the grants; the open then follows no
// link that the check did not see. openat2 starts from an O_PATH descriptor of the granted
// directory (itself reached from the root without following any link) and stays beneath it,
// refusing every link on the way: a directory swapped for a link during the call makes the open
// fail, never open something elsewhere. Where the kernel has no openat2, the path is opened with
// O_PATH, which runs nothing of the file (no FIFO's writer wakes, no device starts), the real path
// of that descriptor is checked, and only then is the file itself opened, through /proc/self/fd.
#include "platform/sandbox/open_for_reading_internal.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/sandbox/canonical_path_internal.h"
#include "platform/sandbox/grant_table_internal.h"
#include "platform/sandbox/sandbox.h"

namespace pvsandbox {
namespace {

// Set once openat2 has answered ENOSYS (or by tests): from then on every open takes the O_PATH way.
std::atomic<bool> sWithoutOpenat2{false};

constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int Openat2(int directory, const char* path, uint64_t flags, uint64_t resolve) {
  struct open_how how = {};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, directory, path, &how, sizeof how));
}

// 0 when a file of this mode is one the caller wants, else the errno that refuses it.
int KindProblem(mode_t mode, TWanted wanted) {
  if (S_ISREG(mode)) return wanted == TWanted::kDirectory ? ENOTDIR : 0;
  if (S_ISDIR(mode)) return wanted == TWanted::kFile ? EISDIR : 0;
  return EACCES;  // a FIFO, device, socket or link is never handed out
}

// A link where the check saw none, or a way out from beneath the grant: the tree changed.
int Refusal(int error) { return error == ELOOP || error == EXDEV ? EACCES : error; }

int OpenResolved(int anchor, const char* rest, TWanted wanted, uint64_t resolve);

// Opens resolved, which lies at or beneath grant, by walking from grant. The grant itself is
// opened from its parent, the only place a walk beneath something can reach it from.
int OpenBeneathGrant(const std::string& resolved, const std::string& grant, TWanted wanted) {
  std::string from, rest;
  if (resolved.size() == grant.size()) {
    const size_t slash = grant.rfind('/');
    from = slash == 0 ? "/" : grant.substr(0, slash);
    rest = grant.size() == 1 ? "." : grant.substr(slash + 1);
  } else {
    from = grant;
    rest = resolved.substr(grant.size() == 1 ? 1 : grant.size() + 1);
  }
  const pvbase::TUniqueFd anchor(
      Openat2(AT_FDCWD, from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, kNoLinks));
  if (!anchor) {
    errno = Refusal(errno);
    return -1;
  }
  return OpenBeneath(anchor.Get(), rest.c_str(), wanted);
}

// Opens rest from anchor with openat2 and resolve, following no link; only what wanted names is
// handed out.
int OpenResolved(int anchor, const char* rest, TWanted wanted, uint64_t resolve) {
  constexpr uint64_t kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  if (wanted == TWanted::kDirectory) {
    // O_DIRECTORY opens a directory or nothing (a FIFO is refused before any wait for a
    // writer), so there is no kind to check and no O_NONBLOCK to take back.
    const int fd = Openat2(anchor, rest, kFlags | O_DIRECTORY, resolve);
    if (fd < 0) errno = Refusal(errno);
    return fd;
  }
  // O_NONBLOCK: a FIFO swapped in by rename must not wait for a writer before it is refused.
  pvbase::TUniqueFd fd(Openat2(anchor, rest, kFlags | O_NONBLOCK, resolve));
  if (!fd) {
    errno = Refusal(errno);
    return -1;
  }
  struct stat info;
  int problem = fstat(fd.Get(), &info) == 0 ? KindProblem(info.st_mode, wanted) : EACCES;
  // Of the status flags F_SETFL changes, the open set O_NONBLOCK only: clearing them all takes it
  // back.
  if (problem == 0 && fcntl(fd.Get(), F_SETFL, 0) != 0) problem = EACCES;
  if (problem != 0) {
    fd.Reset();
    errno = problem;  // set after the close, which may change errno
    return -1;
  }
  return fd.Release();
}

}  // namespace

int OpenBeneath(int anchor, const char* rest, TWanted wanted) {
  return OpenResolved(anchor, rest, wanted, kNoLinks | RESOLVE_BENEATH);
}

namespace {

// Opens resolved without openat2: O_PATH first, the descriptor's own path checked, then the
// file reopened through the descriptor, so what is opened is what was checked.
int OpenThroughHandle(const std::string& resolved, TWanted wanted, const TGrantFinder& finder) {
  int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  if (wanted == TWanted::kDirectory) flags |= O_DIRECTORY;
  const pvbase::TUniqueFd handle(open(resolved.c_str(), flags));
  if (!handle) {
    errno = Refusal(errno);
    return -1;
  }
  struct stat info;
  if (fstat(handle.Get(), &info) != 0) {
    errno = EACCES;
    return -1;
  }
  if (const int problem = KindProblem(info.st_mode, wanted)) {
    errno = problem;
    return -1;
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle.Get());
  std::vector<char> target(kPVSandboxMaxPathLength + 2);
  const ssize_t n = readlink(link, target.data(), target.size());
  constexpr std::string_view kDeleted =
      " (deleted)";  // what the kernel appends to an unlinked file
  const std::string real = n > 0 && static_cast<size_t>(n) < target.size()
                               ? std::string(target.data(), static_cast<size_t>(n))
                               : std::string();
  if (real.empty() || std::string_view(real).ends_with(kDeleted) || !finder.Find(real, nullptr)) {
    errno = EACCES;
    return -1;
  }
  // A regular file or a directory: opening it cannot block.
  const int fd = open(
      link, O_RDONLY | O_CLOEXEC | O_NOCTTY | (wanted == TWanted::kDirectory ? O_DIRECTORY : 0));
  if (fd < 0) errno = Refusal(errno);
  return fd;
}

// The process table as a finder.
class TTableFinder final : public TGrantFinder {
 public:
  bool Find(const std::string& canonicalPath, std::string* granted) const override {
    return FindGrant(kPVSandboxClassFileRead, canonicalPath, granted);
  }
};

}  // namespace

int OpenThroughGrants(const char* path, TWanted wanted, const TGrantFinder& finder) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  if (std::strlen(path) > kPVSandboxMaxPathLength) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A canonical path beneath a grant is opened as it is written: a walk from the root that
  // follows no link and takes no ".." cannot leave the grant, and costs no reading back of each
  // component. A link on the way takes the long way, which resolves it and checks where it leads.
  if (!sWithoutOpenat2.load(std::memory_order_relaxed) && IsCanonicalText(path) &&
      finder.Find(path, nullptr)) {
    const int fd = OpenResolved(AT_FDCWD, path, wanted, kNoLinks);
    if (fd >= 0 || (errno != EACCES && errno != ENOSYS)) return fd;
  }
  const std::string resolved = RealPath(path);
  if (resolved.empty()) return -1;
  std::string grant;
  if (!finder.Find(resolved, &grant)) {
    errno = EACCES;
    return -1;
  }
  if (!sWithoutOpenat2.load(std::memory_order_relaxed)) {
    const int fd = OpenBeneathGrant(resolved, grant, wanted);
    if (fd >= 0 || errno != ENOSYS) return fd;
    sWithoutOpenat2.store(true, std::memory_order_relaxed);
  }
  return OpenThroughHandle(resolved, wanted, finder);
}

void ForceOpenWithoutOpenat2(bool force) {
  sWithoutOpenat2.store(force, std::memory_order_relaxed);
}

bool OpenWithoutOpenat2() { return sWithoutOpenat2.load(std::memory_order_relaxed); }

}  // namespace pvsandbox

int PVSandboxOpenForReading(const char* path) {
  return pvsandbox::OpenThroughGrants(path, pvsandbox::TWanted::kFileOrDirectory,
                                      pvsandbox::TTableFinder());
}

int PVSandboxOpenFileForReading(const char* path) {
  return pvsandbox::OpenThroughGrants(path, pvsandbox::TWanted::kFile, pvsandbox::TTableFinder());
}

int PVSandboxOpenDirectoryForListing(const char* path) {
  return pvsandbox::OpenThroughGrants(path, pvsandbox::TWanted::kDirectory,
                                      pvsandbox::TTableFinder());
}
