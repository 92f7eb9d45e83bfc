#include "platform/sandbox/grant_table_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/sandbox/sandbox.h"

namespace pvsandbox {
namespace {

struct TGrantTable {
  std::mutex mutex;
  // class, a zero byte, canonical path: one string per grant, so lookups are by value.
  std::unordered_set<std::string> grants;
};

// Never destroyed: another thread may still open files while the process exits.
TGrantTable& Table() {
  static TGrantTable* table = new TGrantTable;
  return *table;
}

std::string GrantKey(const char* tokenClass, std::string_view path) {
  std::string key(tokenClass);
  key += '\0';
  key += path;
  return key;
}

// realpath as a string; empty with errno set on failure.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string result(real);
  std::free(real);
  return result;
}

// The components of an absolute path with ".", ".." and empty components resolved by text.
std::vector<std::string_view> NormalisedComponents(std::string_view absolute) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    size_t end = absolute.find('/', i);
    if (end == std::string_view::npos) end = absolute.size();
    const std::string_view part = absolute.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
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
    // The path does not exist (yet): resolve what exists of it and keep the rest as written.
    const std::vector<std::string_view> parts = NormalisedComponents(absolute);
    for (size_t keep = parts.size(); keep-- > 0;) {
      result = RealPath(Join(parts, keep));
      if (result.empty()) continue;
      for (size_t i = keep; i < parts.size(); ++i) {
        if (result.back() != '/') result += '/';
        result += parts[i];
      }
      break;
    }
    if (result.empty()) result = Join(parts, parts.size());  // not even "/" resolved
  }
  if (result.size() > kPVSandboxMaxPathLength) {
    errno = ENAMETOOLONG;
    return {};
  }
  return result;
}

int AddGrant(const char* tokenClass, std::string canonicalPath) {
  std::string key = GrantKey(tokenClass, canonicalPath);
  TGrantTable& table = Table();
  std::lock_guard lock(table.mutex);
  if (table.grants.count(key)) return 0;
  if (table.grants.size() >= kPVSandboxMaxGrants) {
    errno = ENOSPC;
    return -1;
  }
  table.grants.insert(std::move(key));
  return 0;
}

bool IsGranted(const char* tokenClass, const std::string& canonicalPath) {
  const std::string_view path = canonicalPath;
  if (path.empty() || path[0] != '/') return false;
  std::string key = GrantKey(tokenClass, "");
  const size_t prefix = key.size();
  TGrantTable& table = Table();
  std::lock_guard lock(table.mutex);
  const auto holds = [&](std::string_view candidate) {
    key.resize(prefix);
    key += candidate;
    return table.grants.count(key) != 0;
  };
  if (holds(path)) return true;
  // Each ancestor in turn: "/a/b/c" asks for "/a/b", "/a" and "/".
  for (size_t slash = path.rfind('/');; slash = path.rfind('/', slash - 1)) {
    if (holds(slash == 0 ? std::string_view("/") : path.substr(0, slash))) return true;
    if (slash == 0) return false;
  }
}

}  // namespace pvsandbox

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
  const int fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) errno = EACCES;
    return -1;
  }
  bool allowed = false;
  struct stat info;
  if (fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::vector<char> target(kPVSandboxMaxPathLength + 2);
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n > 0 && static_cast<size_t>(n) < target.size()) {
      allowed = IsGranted(kPVSandboxClassFileRead, std::string(target.data(), static_cast<size_t>(n)));
    }
  }
  const int flags = allowed ? fcntl(fd, F_GETFL) : -1;
  if (!allowed || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

void PVSandboxRevokeAllGrants() {
  pvsandbox::TGrantTable& table = pvsandbox::Table();
  std::lock_guard lock(table.mutex);
  table.grants.clear();
}
