// A grant set: grants that belong to one holder instead of the process. A server that acts for
// many clients consumes each request's tokens into the request's own set, opens through that set
// only, and drops the set with the request: nothing one request was granted is left for the
// next, and the process table never grows.
//
// Tokens are verified, paths made canonical and files opened exactly as the process-wide calls
// of sandbox.h do (the same code); only where the grants are kept differs. A set belongs to one
// thread at a time; the opens are const and may run on several threads at once once no token is
// being consumed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// Most grants one set holds: a request's blob names a few paths per file.
inline constexpr size_t kPVSandboxMaxGrantsPerSet = 65536;

namespace pvsandbox {
class TGrants;
}

class TPVSandboxGrantSet {
 public:
  TPVSandboxGrantSet();
  ~TPVSandboxGrantSet();
  TPVSandboxGrantSet(TPVSandboxGrantSet&&) noexcept;
  TPVSandboxGrantSet& operator=(TPVSandboxGrantSet&&) noexcept;

  // As PVSandboxConsumeToken, recording the grant in this set: 0, or -1 with errno (ENOSPC when
  // the set holds kPVSandboxMaxGrantsPerSet grants).
  int ConsumeToken(const char* path, const char* token);
  // As PVSandboxOpenFileForReading and PVSandboxOpenDirectoryForListing, through this set only.
  // A path is first compared as text (absolute, "." and ".." taken lexically) with the grants
  // and with the paths their tokens named: one beneath none of them is refused with EACCES
  // before the file system is asked anything, so that whether it exists, or how long the file
  // system takes to say, tells nothing.
  int OpenFileForReading(const char* path) const;
  int OpenDirectoryForListing(const char* path) const;

  // Opens the entry name (one file-name component, no '/') of a directory that this set opened
  // (OpenDirectoryForListing, or this call with directory true), whose path is directoryPath: a
  // regular file, or with directory a directory. Nothing is resolved by path: the open starts at
  // the directory's descriptor, follows no link and stays beneath it, so what it opens lies in
  // the granted tree. A link is refused with EACCES (open it by its path, through the grants, to
  // follow it). Where the kernel has no openat2 the entry is opened by its path through the
  // grants. Returns the descriptor or -1 with errno.
  int OpenEntry(int directoryFd, const std::string& directoryPath, const char* name,
                bool directory) const;

  // Whether a grant of this set covers path (its canonical form; false when it has none): an
  // open that failed for such a path was refused by the file system or for the file's kind, not
  // by the grants.
  bool Covers(const char* path) const;

  // Issues a file-read token for path, the canonical path of the file open at fd, when path lies
  // beneath a grant of this set and, walked from the root without following any link, is that
  // very file now (same device and inode as fd): a file renamed out of the granted tree, or a
  // link put on its way, gets no token. The token grants path exactly (nothing is resolved
  // again). 0 and *token, a malloc string the caller frees; -1 with errno EACCES (not covered,
  // or another file), ELOOP (a link on the way), ENOENT (gone from path), EINVAL (path not
  // canonical), or PVSandboxIssueToken's errors.
  int IssueTokenForOpenFile(int fd, const std::string& path, char** token) const;

  size_t GetCount() const;

 private:
  bool CoveredAsText(const char* path) const;

  std::unique_ptr<pvsandbox::TGrants> fGrants;
  std::unique_ptr<pvsandbox::TGrants> fNamed;  // the tokens' paths as named, taken lexically
};
