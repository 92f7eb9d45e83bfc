// The canonical form of paths: what a grant is recorded under and checked against.
#include "platform/sandbox/canonical_path_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/sandbox/sandbox.h"

namespace pvsandbox {
namespace {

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

}  // namespace

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string result(real);
  std::free(real);
  return result;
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

  std::string result = RealPath(absolute);
  if (result.empty()) {
    // Only a path that is missing from some component on has a canonical form without existing;
    // one that cannot be searched, loops or is too long names nothing we could tell.
    if (errno != ENOENT) return {};
    // The longest prefix that resolves, by bisection: the file system walks a path in order, so
    // every prefix of one that resolves resolves too, and each longer one fails with ENOENT as
    // the whole did. Each probe is one walk in the kernel, an O_PATH open, which runs nothing of
    // what it reaches; realpath, which reads every component from the root again, runs once
    // more, on the prefix found. (Resolving each shorter prefix in turn cost a resolution per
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
