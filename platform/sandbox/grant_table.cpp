// The grant table of this process: which canonical paths a consumed token lets it read.
#include "platform/sandbox/grant_table_internal.h"

#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "platform/base/process_static.h"
#include "platform/sandbox/sandbox.h"

namespace pvsandbox {
namespace {

struct TGrantTable {
  std::mutex mutex;
  TGrants grants;
};

// Never destroyed: another thread may still open files while the process exits.
TGrantTable& Table() {
  static pvbase::TProcessStatic<TGrantTable> sTable;
  return *sTable;
}

// The NUL ends the class, which as a C string cannot hold one itself, so two different pairs of
// class and path never make the same key.
std::string GrantKey(const char* tokenClass, std::string_view path) {
  std::string key(tokenClass);
  key += '\0';
  key += path;
  return key;
}

}  // namespace

int TGrants::Add(const char* tokenClass, std::string canonicalPath, size_t limit) {
  std::string key = GrantKey(tokenClass, canonicalPath);
  // Looked up before the limit is tested, so a grant already held succeeds even when the table is
  // full.
  if (fGrants.count(key)) return 0;
  if (fGrants.size() >= limit) {
    errno = ENOSPC;
    return -1;
  }
  fGrants.insert(std::move(key));
  return 0;
}

bool TGrants::Find(const char* tokenClass, const std::string& canonicalPath,
                   std::string* granted) const {
  const std::string_view path = canonicalPath;
  if (path.empty() || path[0] != '/') return false;
  std::string key = GrantKey(tokenClass, "");
  const size_t prefix = key.size();
  // Cuts the key back to the class and its NUL and appends the candidate, so one buffer serves
  // every lookup.
  const auto holds = [&](std::string_view candidate) {
    key.resize(prefix);
    key += candidate;
    if (fGrants.count(key) == 0) return false;
    if (granted) granted->assign(candidate);
    return true;
  };
  if (holds(path)) return true;
  // Each ancestor in turn: "/a/b/c" asks for "/a/b", "/a" and "/".
  for (size_t slash = path.rfind('/');; slash = path.rfind('/', slash - 1)) {
    // For "/a/b/c" slash is 4, 2 and then 0. Cutting only at slashes keeps a grant of "/a/b" from
    // covering "/a/bc". The leading slash checked above means rfind always finds one, and the
    // return at 0 keeps slash - 1 from wrapping.
    if (holds(slash == 0 ? std::string_view("/") : path.substr(0, slash))) return true;
    if (slash == 0) return false;
  }
}

int AddGrant(const char* tokenClass, std::string canonicalPath) {
  TGrantTable& table = Table();
  std::lock_guard lock(table.mutex);
  return table.grants.Add(tokenClass, std::move(canonicalPath), kPVSandboxMaxGrants);
}

bool IsGranted(const char* tokenClass, const std::string& canonicalPath) {
  // FindGrant takes the lock; it must not be held here as well, since std::mutex is not recursive.
  return FindGrant(tokenClass, canonicalPath, nullptr);
}

bool FindGrant(const char* tokenClass, const std::string& canonicalPath, std::string* granted) {
  TGrantTable& table = Table();
  std::lock_guard lock(table.mutex);
  return table.grants.Find(tokenClass, canonicalPath, granted);
}

}  // namespace pvsandbox

// Descriptors opened earlier stay open, and grant sets keep their own tables.
void PVSandboxRevokeAllGrants() {
  pvsandbox::TGrantTable& table = pvsandbox::Table();
  std::lock_guard lock(table.mutex);
  table.grants.Clear();
}
