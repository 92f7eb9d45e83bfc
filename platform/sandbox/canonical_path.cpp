// The canonical form of paths: what a grant is recorded under and checked against.
#include "platform/sandbox/canonical_path_internal.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/sandbox/sandbox.h"

namespace pvsandbox {
namespace {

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

}  // namespace pvsandbox
