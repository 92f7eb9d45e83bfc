// Inside the platform sandbox: grants, the grant table of this process and the opening through
// grants that the table and every grant set share. Paths are canonical
// (canonical_path_internal.h).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

namespace pvsandbox {

// Grants by class and canonical path, unlocked: the process table holds one under its mutex,
// a TPVSandboxGrantSet holds its own.
class TGrants {
 public:
  // Records a grant of tokenClass for the canonical path (no effect when it is already there).
  // Returns 0, or -1 with errno ENOSPC when limit grants are held already.
  int Add(const char* tokenClass, std::string canonicalPath, size_t limit);
  // Whether a grant of tokenClass covers the canonical path (the path itself or an ancestor);
  // sets *granted (when not null) to the covering grant: the path itself when it is granted,
  // else its nearest granted ancestor.
  bool Find(const char* tokenClass, const std::string& canonicalPath, std::string* granted) const;
  void Clear() { fGrants.clear(); }
  size_t Count() const { return fGrants.size(); }

 private:
  // class, a zero byte, canonical path: one string per grant, so lookups are by value.
  std::unordered_set<std::string> fGrants;
};

// The process table. Any thread; serialised by the table's mutex.
// Records a grant of tokenClass for the canonical path (no effect when it is already there).
// Returns 0, or -1 with errno ENOSPC when the table is full.
int AddGrant(const char* tokenClass, std::string canonicalPath);

// Whether a grant of tokenClass covers the canonical path: the granted path itself or anything
// beneath it.
bool IsGranted(const char* tokenClass, const std::string& canonicalPath);

// As IsGranted, and sets *granted (when not null) to the path of the covering grant: the path
// itself when it is granted, else its nearest granted ancestor.
bool FindGrant(const char* tokenClass, const std::string& canonicalPath, std::string* granted);

// What an open goes through: the grants it consults (FindGrant's contract for file-read).
class TGrantFinder {
 public:
  virtual bool Find(const std::string& canonicalPath, std::string* granted) const = 0;

 protected:
  ~TGrantFinder() = default;
};

enum class TWanted { kFileOrDirectory, kFile, kDirectory };

// Opens path as PVSandboxOpenForReading does, through the grants of finder (the process table
// for the public calls, a grant set for its own).
int OpenThroughGrants(const char* path, TWanted wanted, const TGrantFinder& finder);

// Opens rest (a relative path) beneath the directory anchor with openat2, following no link
// at all and never leaving anchor; only what wanted names is handed out. -1 with errno EACCES
// (a link, a way out, not a file or directory), ENOTDIR, EISDIR, ENOSYS (no openat2), or the
// error of opening.
int OpenBeneath(int anchor, const char* rest, TWanted wanted);

// Verifies token for path (PVSandboxConsumeToken's checks and errors) and gives the token's
// class and the canonical path to record, without recording anything. 0 or -1 with errno.
int VerifyToken(const char* path, const char* token, std::string* tokenClass,
                std::string* canonicalPath);

}  // namespace pvsandbox
