#include "worker/directory_entries.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// getdents64 buffer: a few hundred entries per call.
constexpr size_t kListingBufferBytes = 32 * 1024;

}  // namespace

std::vector<TDirectoryEntry> QNReadDirectoryEntries(int fd, size_t maxEntries, int* error) {
  std::vector<TDirectoryEntry> entries;
  if (error) *error = 0;
  alignas(8) char buffer[kListingBufferBytes];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && error) *error = errno;
    if (n <= 0 || entries.size() >= maxEntries) break;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: ino u64, off s64, reclen u16, type u8, name.
      uint16_t length;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      if (length < 20 || offset + length > n) return entries;  // the fixed fields and a name's zero
      const unsigned char type = static_cast<unsigned char>(buffer[offset + 18]);
      const char* name = buffer + offset + 19;
      const size_t nameLength = strnlen(name, static_cast<size_t>(length) - 19);
      offset += length;
      if ((nameLength == 1 && name[0] == '.') || (nameLength == 2 && name[0] == '.' && name[1] == '.')) continue;
      entries.push_back(TDirectoryEntry{std::string(name, nameLength), type});
    }
  }
  return entries;
}

std::vector<TDirectoryEntry> QNReadSortedDirectoryEntries(int fd, int* error) {
  std::vector<TDirectoryEntry> entries = QNReadDirectoryEntries(fd, std::numeric_limits<size_t>::max(), error);
  std::sort(entries.begin(), entries.end(),
            [](const TDirectoryEntry& a, const TDirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

bool QNLinkLeadsNowhere(int fd, const char* name) {
  struct stat target;
  return fstatat(fd, name, &target, 0) != 0 && errno == ENOENT;
}
