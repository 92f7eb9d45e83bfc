// The canonical form of paths: what a grant is recorded under and checked against.
#include "platform/sandbox/canonical_path_internal.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/sandbox/open_for_reading_internal.h"
#include "platform/sandbox/sandbox.h"

namespace pvsandbox {
namespace {

// An O_PATH open of path from the root that follows no link in any component; ENOSYS where the
// kernel has no openat2.
int OpenWithoutLinksInKernel(const char* path) {
  if (OpenWithoutOpenat2()) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// The components of an absolute path as written: empty ones dropped, "." and ".." kept, since
// only the file system knows where a ".." after a symbolic link leads.
std::vector<std::string_view> Components(std::string_view absolute) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    size_t end = absolute.find('/', i);
    if (end == std::string_view::npos) end = absolute.size();
    if (end > i) parts.push_back(absolute.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string_view>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    path += '/';
    path += parts[i];
  }
  return path.empty() ? std::string("/") : path;
}

// The absolute path with empty, "." and ".." components taken away, a ".." taking the one before
// it: where the file system takes a ".." when no component before it is a link.
std::string Lexical(std::string_view absolute) {
  std::vector<std::string_view> kept;
  for (std::string_view part : Components(absolute)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return Join(kept, kept.size());
}

// Walks the canonical path from the root one component at a time, each opened with O_PATH and
// O_NOFOLLOW and refused when it is a link. The last component's descriptor; with missing (may
// be null) a component that does not exist ends the walk with *missing set and -1. -1 with errno
// otherwise.
int WalkWithoutLinks(const std::string& path, bool* missing) {
  pvbase::TUniqueFd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return -1;
  for (std::string_view part : Components(path)) {
    const std::string name(part);
    pvbase::TUniqueFd next(openat(at.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT && missing) *missing = true;
      return -1;
    }
    struct stat info;
    if (fstat(next.Get(), &info) != 0) return -1;
    if (S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    at = std::move(next);
  }
  return at.Release();
}

}  // namespace

bool IsCanonicalText(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/' || path.find("//") != std::string::npos) return false;
  for (std::string_view part : Components(path)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

int OpenPathWithoutLinks(const std::string& path) {
  const int fd = OpenWithoutLinksInKernel(path.c_str());
  if (fd >= 0 || errno != ENOSYS) return fd;
  return WalkWithoutLinks(path, nullptr);
}

int CheckReachedWithoutLinks(const std::string& path) {
  pvbase::TUniqueFd fd(OpenPathWithoutLinks(path));
  if (fd) return 0;
  if (errno != ENOENT) return -1;
  // Missing from some component on: what exists up to there must hold no link either.
  bool missing = false;
  fd.Reset(WalkWithoutLinks(path, &missing));
  return fd || missing ? 0 : -1;
}

std::string RealPath(const std::string& path) {
  // Owned at once: making the string may throw, and the allocation failure passes through.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) return {};
  return std::string(real.get());
}

std::string CanonicalPath(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    return {};
  }
  std::string absolute;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return {};
    absolute = cwd;
    absolute += '/';
  }
  absolute += path;

  // Without a link on the way the text says where the path leads, and one walk in the kernel
  // shows there is none; realpath reads every component back as a link.
  std::string result;
  if (const pvbase::TUniqueFd fd(OpenWithoutLinksInKernel(absolute.c_str())); fd) {
    result = Lexical(absolute);
  } else if (errno != ELOOP && errno != ENOENT && errno != ENOSYS) {
    return {};
  } else {
    result = RealPath(absolute);
  }
  if (result.empty()) {
    // Only a path that is missing from some component on has a canonical form without existing;
    // one that cannot be searched, loops or is too long names nothing we could tell.
    if (errno != ENOENT) return {};
    // The longest prefix that resolves, by bisection: the file system walks a path in order, so
    // every prefix of one that resolves resolves too, and each longer one fails with ENOENT as
    // the whole did. Each probe is one walk in the kernel, an O_PATH open, which runs nothing of
    // what it reaches; realpath, which reads every component from the root again, runs once
    // more, on the prefix found. (Resolving each shorter prefix in turn would cost a resolution per
    // missing component: quadratic, then cubic, in the depth of a path.) Invariant: the first
    // `exists` components resolve, the first `missing` do not.
    const std::vector<std::string_view> parts = Components(absolute);
    size_t exists = 0, missing = parts.size();
    while (missing - exists > 1) {
      const size_t middle = exists + (missing - exists) / 2;
      const int fd = open(Join(parts, middle).c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        exists = middle;
      } else if (errno == ENOENT) {
        missing = middle;
      } else {
        return {};  // the tree changed meanwhile
      }
    }
    result = RealPath(Join(parts, exists));
    if (result.empty()) return {};  // the tree changed meanwhile
    // The missing rest is kept as written, but only plain names: where a ".." after a missing
    // component leads depends on what that component will be (a link leads elsewhere).
    for (size_t i = exists; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (parts[i] == "..") {
        errno = ENOENT;
        return {};
      }
      if (result.back() != '/') result += '/';
      result += parts[i];
    }
  }
  if (result.size() > kPVSandboxMaxPathLength) {
    errno = ENAMETOOLONG;
    return {};
  }
  return result;
}

}  // namespace pvsandbox
