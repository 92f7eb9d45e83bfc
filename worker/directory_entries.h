// The entries of a directory as the kernel lists them: one getdents64 buffer after another,
// straight from a descriptor (no DIR stream, whose set-up states and tests the descriptor).
#pragma once

#include <sys/stat.h>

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
std::vector<TDirectoryEntry> QNReadDirectoryEntries(int fd, size_t maxEntries,
                                                    int* error = nullptr);

// As QNReadDirectoryEntries, every entry, sorted by name.
std::vector<TDirectoryEntry> QNReadSortedDirectoryEntries(int fd, int* error = nullptr);

// The path of the entry name of the directory whose path is directory ("/" or no trailing slash).
inline std::string QNEntryPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// Whether the link name of the directory open at fd leads to nothing: told by one stat,
// without resolving the link's path.
bool QNLinkLeadsNowhere(int fd, const char* name);

// What a walk of a font tree makes of one entry of a directory. Every walk (the domain listing,
// the directory scan and the look-up ahead of it) takes its entries through
// QNClassifyDirectoryEntry, so that all three descend, follow and leave out the same entries.
enum class TDirectoryEntryKind {
  kFile,       // a regular file
  kDirectory,  // a directory within the depth bound: descended by one component, no link
  kLink,       // a link that leads somewhere: followed by its path, through the grants, and
               // counted only when that opens a regular file (never descended)
  kNone,       // none of the tree: a directory past the depth bound, a link to nothing, a
               // device, fifo or socket
  kUnstated,   // its status could not be had (error): gone since it was listed, or a shortage
};

struct TDirectoryEntryClass {
  TDirectoryEntryKind kind = TDirectoryEntryKind::kNone;
  int error = 0;        // kUnstated: the errno of the status
  bool stated = false;  // info holds the entry's own status (a link not followed)
  struct stat info {};
};

// Classifies the entry of the directory open at fd, which lies depth levels below the walk's top
// (0 for its entries). An entry whose type the file system did not fill (DT_UNKNOWN) is stated
// once, without following a link; so is a regular file when stateFiles is true (its identity is
// wanted), which also tells a file replaced since the listing. fd stays open; any thread.
TDirectoryEntryClass QNClassifyDirectoryEntry(int fd, const TDirectoryEntry& entry, int depth,
                                              bool stateFiles = false);

// Whether a walk that has found files files is full: it takes no further entry.
bool QNDirectoryWalkIsFull(size_t files);
