// The entries of a directory as the kernel lists them: one getdents64 buffer after another,
// straight from a descriptor (no DIR stream, whose set-up states and tests the descriptor).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct TDirectoryEntry {
  std::string name;
  unsigned char type;  // the entry's d_type: DT_UNKNOWN on file systems that do not fill it
};

// The names in the directory open at fd (not "." or ".."), with their d_type, in the kernel's
// order. Reads no further buffer once maxEntries are listed (the last buffer read is kept
// whole). Stops at the first failing read, keeping what was listed, and sets *error (may be
// null) to its errno; *error is 0 when the listing ended as the directory's entries did (or at
// maxEntries). fd stays open.
std::vector<TDirectoryEntry> QNReadDirectoryEntries(int fd, size_t maxEntries, int* error = nullptr);

// As QNReadDirectoryEntries, every entry, sorted by name.
std::vector<TDirectoryEntry> QNReadSortedDirectoryEntries(int fd, int* error = nullptr);

// The path of the entry name of the directory whose path is directory ("/" or no trailing slash).
inline std::string QNEntryPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// Whether the link name of the directory open at fd leads to nothing: told by one stat,
// without resolving the link's path.
bool QNLinkLeadsNowhere(int fd, const char* name);
