/*
 * Lists a directory by walking raw getdents64 records, and decides what a tree walk does with each
 * entry. The listing hands over names with the type the kernel gave; QNClassifyDirectoryEntry
 * trusts that type where it can and asks for a status otherwise. Both work relative to an open
 * descriptor, which they leave open.
 */
#include "worker/directory_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/base/eintr.h"
#include "worker/parsing/worker_limits.h"

namespace {

// getdents64 buffer: a few hundred entries per call.
constexpr size_t kListingBufferBytes = 32 * 1024;

}  // namespace

std::vector<TDirectoryEntry> QNReadDirectoryEntries(int fd, size_t maxEntries, int* error) {
  std::vector<TDirectoryEntry> entries;
  if (error) *error = 0;
  alignas(8) char buffer[kListingBufferBytes];
  for (;;) {
    const long n =
        pvbase::RetryOnEINTR([&] { return syscall(SYS_getdents64, fd, buffer, sizeof buffer); });
    if (n < 0 && error) *error = errno;
    if (n <= 0 || entries.size() >= maxEntries) break;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: ino u64, off s64, reclen u16, type u8, name.
      uint16_t length;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      // A length of 0 would leave offset where it is and the loop would not end.
      if (length < 20 || offset + length > n) return entries;  // the fixed fields and a name's zero
      const unsigned char type = static_cast<unsigned char>(buffer[offset + 18]);
      const char* name = buffer + offset + 19;
      // Records are padded to 8 bytes: "a.ttf" needs 19 + 5 + 1 = 25 and takes 32, so up to 13
      // bytes are searched for the zero and 5 are kept.
      const size_t nameLength = strnlen(name, static_cast<size_t>(length) - 19);
      offset += length;
      if ((nameLength == 1 && name[0] == '.') ||
          (nameLength == 2 && name[0] == '.' && name[1] == '.'))
        continue;
      entries.push_back(TDirectoryEntry{std::string(name, nameLength), type});
    }
  }
  return entries;
}

std::vector<TDirectoryEntry> QNReadSortedDirectoryEntries(int fd, int* error) {
  std::vector<TDirectoryEntry> entries =
      QNReadDirectoryEntries(fd, std::numeric_limits<size_t>::max(), error);
  // Compares bytes, whatever the locale: "B" sorts before "a".
  std::sort(entries.begin(), entries.end(),
            [](const TDirectoryEntry& a, const TDirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

bool QNLinkLeadsNowhere(int fd, const char* name) {
  struct stat target;
  // Other failures, such as a loop of links or a denied directory, count as leading somewhere.
  return fstatat(fd, name, &target, 0) != 0 && errno == ENOENT;
}

TDirectoryEntryClass QNClassifyDirectoryEntry(int fd, const TDirectoryEntry& entry, int depth,
                                              bool stateFiles) {
  TDirectoryEntryClass result;
  unsigned char type = entry.type;
  if (type == DT_UNKNOWN || (type == DT_REG && stateFiles)) {
    if (fstatat(fd, entry.name.c_str(), &result.info, AT_SYMLINK_NOFOLLOW) != 0) {
      result.kind = TDirectoryEntryKind::kUnstated;
      result.error = errno;
      return result;
    }
    result.stated = true;
    const mode_t mode = result.info.st_mode;
    // Devices, fifos and sockets become DT_UNKNOWN, which falls to the default below and stays
    // kNone.
    type = S_ISDIR(mode) ? DT_DIR : S_ISREG(mode) ? DT_REG : S_ISLNK(mode) ? DT_LNK : DT_UNKNOWN;
  }
  switch (type) {
    case DT_DIR:
      // A subdirectory's own entries would lie at depth + 1, so that is the depth held against the
      // bound.
      if (depth + 1 < kGMMaxDirectoryDepth) result.kind = TDirectoryEntryKind::kDirectory;
      break;
    case DT_REG:
      result.kind = TDirectoryEntryKind::kFile;
      break;
    case DT_LNK:
      if (!QNLinkLeadsNowhere(fd, entry.name.c_str())) result.kind = TDirectoryEntryKind::kLink;
      break;
    default:
      break;
  }
  return result;
}

bool QNDirectoryWalkIsFull(size_t files) { return files >= kGMMaxDirectoryFiles; }
