/*
 * Keeps one holder's grants and opens files through them in two steps. A consumed token leaves the
 * verified canonical path in fGrants and the path as the caller spelled it in fNamed. An open by
 * path is first compared as text with both tables, before the file system is asked; what passes is
 * opened through a finder that asks fGrants alone, so fNamed can let a path go on to be resolved
 * but cannot grant it. A set that was moved from has null tables, refuses opens, and can be filled
 * again by consuming a token.
 */
#include "platform/sandbox/grant_set.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/sandbox/canonical_path_internal.h"
#include "platform/sandbox/grant_table_internal.h"
#include "platform/sandbox/sandbox.h"
#include "platform/sandbox/token_internal.h"

namespace {

// Lets the shared open code ask this set instead of the process table. It borrows the grants by
// reference, so it must not outlive them; the temporaries made below live until the open returns.
class TSetFinder final : public pvsandbox::TGrantFinder {
 public:
  explicit TSetFinder(const pvsandbox::TGrants& grants) : fGrants(grants) {}
  bool Find(const std::string& canonicalPath, std::string* granted) const override {
    return fGrants.Find(kPVSandboxClassFileRead, canonicalPath, granted);
  }

 private:
  const pvsandbox::TGrants& fGrants;
};

// path with "", "." and ".." components taken as text, as "/a/b"; empty for a relative path.
std::string LexicalPath(const char* path) {
  if (!path || path[0] != '/') return {};
  std::string result;
  for (const char* at = path; *at;) {
    while (*at == '/') ++at;
    const char* end = at;
    while (*end && *end != '/') ++end;
    const std::string_view part(at, static_cast<size_t>(end - at));
    if (part == "..") {
      // Cuts back to before the last slash: "/a/b" becomes "/a", "/a" becomes empty, and a ".." at
      // the root leaves it empty. "/a/./b/../c" thus comes out as "/a/c".
      result.resize(result.rfind('/') == std::string::npos ? 0 : result.rfind('/'));
    } else if (!part.empty() && part != ".") {
      result += '/';
      result += part;
    }
    at = end;
  }
  return result.empty() ? "/" : result;
}

}  // namespace

TPVSandboxGrantSet::TPVSandboxGrantSet()
    : fGrants(std::make_unique<pvsandbox::TGrants>()),
      fNamed(std::make_unique<pvsandbox::TGrants>()) {}
// Defined here, where TGrants is complete: the header only declares it, and unique_ptr needs the
// full type to delete it.
TPVSandboxGrantSet::~TPVSandboxGrantSet() = default;
TPVSandboxGrantSet::TPVSandboxGrantSet(TPVSandboxGrantSet&&) noexcept = default;
TPVSandboxGrantSet& TPVSandboxGrantSet::operator=(TPVSandboxGrantSet&&) noexcept = default;

int TPVSandboxGrantSet::ConsumeToken(const char* path, const char* token) {
  if (!fGrants) fGrants = std::make_unique<pvsandbox::TGrants>();  // a set moved from
  std::string tokenClass, canonical;
  if (!fNamed) fNamed = std::make_unique<pvsandbox::TGrants>();
  // Verified before anything is recorded, so a refused token adds to neither table.
  if (pvsandbox::VerifyToken(path, token, &tokenClass, &canonical) != 0) return -1;
  if (fGrants->Add(tokenClass.c_str(), std::move(canonical), kPVSandboxMaxGrantsPerSet) != 0)
    return -1;
  // The path as the client named it, which may lead to the canonical one through a link.
  const std::string named = LexicalPath(path);
  if (!named.empty()) fNamed->Add(tokenClass.c_str(), named, kPVSandboxMaxGrantsPerSet);
  return 0;
}

bool TPVSandboxGrantSet::CoveredAsText(const char* path) const {
  const std::string lexical = LexicalPath(path);
  if (lexical.empty() || !fGrants) return false;
  return fGrants->Find(kPVSandboxClassFileRead, lexical, nullptr) ||
         (fNamed && fNamed->Find(kPVSandboxClassFileRead, lexical, nullptr));
}

int TPVSandboxGrantSet::OpenFileForReading(const char* path) const {
  if (!fGrants || !CoveredAsText(path)) {
    errno = EACCES;
    return -1;
  }
  return pvsandbox::OpenThroughGrants(path, pvsandbox::TWanted::kFile, TSetFinder(*fGrants));
}

int TPVSandboxGrantSet::OpenDirectoryForListing(const char* path) const {
  if (!fGrants || !CoveredAsText(path)) {
    errno = EACCES;
    return -1;
  }
  return pvsandbox::OpenThroughGrants(path, pvsandbox::TWanted::kDirectory, TSetFinder(*fGrants));
}

int TPVSandboxGrantSet::OpenEntry(int directoryFd, const std::string& directoryPath,
                                  const char* name, bool directory) const {
  if (!fGrants || !name || !*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    errno = !fGrants ? EACCES : EINVAL;
    return -1;
  }
  const pvsandbox::TWanted wanted =
      directory ? pvsandbox::TWanted::kDirectory : pvsandbox::TWanted::kFile;
  const int fd = pvsandbox::OpenBeneath(directoryFd, name, wanted);
  // Only ENOSYS leads to the open by path; any other error, such as that for a link, is the final
  // answer.
  if (fd >= 0 || errno != ENOSYS) return fd;
  // "/" is taken as empty, so its entry "x" gives "/x" and not "//x".
  const std::string path = (directoryPath == "/" ? std::string() : directoryPath) + "/" + name;
  return pvsandbox::OpenThroughGrants(path.c_str(), wanted, TSetFinder(*fGrants));
}

bool TPVSandboxGrantSet::Covers(const char* path) const {
  if (!fGrants || !path || !*path) return false;
  // Resolving asks the file system, unlike CoveredAsText. A path whose missing rest is plain names
  // still has a canonical form, so a file that does not exist can be covered.
  const std::string canonical = pvsandbox::CanonicalPath(path);
  return !canonical.empty() && fGrants->Find(kPVSandboxClassFileRead, canonical, nullptr);
}

int TPVSandboxGrantSet::IssueTokenForOpenFile(int fd, const std::string& path, char** token) const {
  if (!token || !pvsandbox::IsCanonicalText(path)) {
    errno = EINVAL;
    return -1;
  }
  if (!fGrants || !fGrants->Find(kPVSandboxClassFileRead, path, nullptr)) {
    errno = EACCES;
    return -1;
  }
  // Canonical text has no "..": a walk that follows no link stays beneath the covering grant.
  const pvbase::TUniqueFd named(pvsandbox::OpenPathWithoutLinks(path));
  if (!named) return -1;
  struct stat opened, found;
  // Inode numbers are unique only within a device, so both must agree. The caller's open fd keeps
  // its inode from being reused, so a match cannot be a newer file under an old number.
  if (fstat(fd, &opened) != 0 || fstat(named.Get(), &found) != 0 || opened.st_dev != found.st_dev ||
      opened.st_ino != found.st_ino) {
    errno = EACCES;
    return -1;
  }
  return pvsandbox::IssueTokenGranting(kPVSandboxClassFileRead, path.c_str(), "",
                                       pvsandbox::TokenClockNow() + kPVSandboxTokenLifetimeSeconds,
                                       token);
}

size_t TPVSandboxGrantSet::GetCount() const { return fGrants ? fGrants->Count() : 0; }
