#include "platform/sandbox/token_key_internal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/base/unique_fd.h"
#include "platform/names/runtime_directory.h"

namespace pvsandbox {
namespace {

// How often a reader goes back to reading after losing the race to create the key; each round
// either reads a key, refuses one, or creates one, so two are enough and a third is slack.
constexpr int kKeyAttempts = 3;

bool ReadExactly(int fd, unsigned char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteExactly(int fd, const unsigned char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 0 and the key; -1 with errno ENOENT when there is no key file yet, EACCES when the file is
// refused, or another error of the file system.
int ReadKey(int directoryFd, TTokenKey& key) {
  // O_NONBLOCK: a FIFO planted in place of the key must not hang the reader.
  const pvbase::TUniqueFd fd(openat(directoryFd, kTokenKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    if (errno == ELOOP) errno = EACCES;  // a symbolic link in place of the key
    return -1;
  }
  struct stat info;
  if (fstat(fd.Get(), &info) != 0) return -1;
  const bool acceptable = S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                          (info.st_mode & 07777 & ~mode_t{0600}) == 0 &&
                          info.st_size == static_cast<off_t>(kTokenKeySize);
  unsigned char bytes[kTokenKeySize];
  if (!acceptable || !ReadExactly(fd.Get(), bytes, sizeof bytes)) {
    errno = EACCES;
    return -1;
  }
  std::copy(bytes, bytes + sizeof bytes, key.bytes);
  sodium_memzero(bytes, sizeof bytes);
  return 0;
}

// 0 and a new key that is now in place; -1 with errno EEXIST when another process put its key
// in place first, or another error of the file system.
int CreateKey(int directoryFd, TTokenKey& key) {
  unsigned char tag[8];
  randombytes_buf(tag, sizeof tag);
  char name[64];
  std::snprintf(name, sizeof name, ".%s.%ld.%02x%02x%02x%02x%02x%02x%02x%02x", kTokenKeyFileName,
                static_cast<long>(getpid()), tag[0], tag[1], tag[2], tag[3], tag[4], tag[5], tag[6], tag[7]);
  int result;
  {
    const pvbase::TUniqueFd fd(openat(directoryFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return -1;
    TTokenKey fresh;
    randombytes_buf(fresh.bytes, sizeof fresh.bytes);
    // fchmod: the umask may have taken the owner's read bit.
    if (fchmod(fd.Get(), 0600) != 0 || !WriteExactly(fd.Get(), fresh.bytes, sizeof fresh.bytes) ||
        fsync(fd.Get()) != 0) {
      result = -1;
    } else {
      result = linkat(directoryFd, name, directoryFd, kTokenKeyFileName, 0);
      if (result == 0) std::copy(fresh.bytes, fresh.bytes + sizeof fresh.bytes, key.bytes);
    }
  }
  const int error = errno;
  unlinkat(directoryFd, name, 0);
  if (result != 0) {
    errno = error;
    return -1;
  }
  fsync(directoryFd);  // the link itself survives a crash; failure here loses nothing now
  return 0;
}

}  // namespace

TTokenKey::~TTokenKey() { sodium_memzero(bytes, sizeof bytes); }

int LoadTokenKey(TTokenKey& key) {
  if (sodium_init() < 0) {
    errno = EIO;
    return -1;
  }
  int directoryFd = -1;
  if (PVRuntimeDirectoryPrepare(nullptr, &directoryFd, nullptr) != 0) return -1;
  const pvbase::TUniqueFd directory(directoryFd);
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    if (ReadKey(directory.Get(), key) == 0) return 0;
    if (errno != ENOENT) return -1;
    if (CreateKey(directory.Get(), key) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace pvsandbox
