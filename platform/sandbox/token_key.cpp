#include "platform/sandbox/token_key_internal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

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

// A key file of the effective uid, regular, mode 0600 or narrower, of the key's size.
bool Acceptable(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 07777 & ~mode_t{0600}) == 0 &&
         info.st_size == static_cast<off_t>(kTokenKeySize);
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
  unsigned char bytes[kTokenKeySize];
  if (!Acceptable(info) || !ReadExactly(fd.Get(), bytes, sizeof bytes)) {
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

// The key file of the runtime directory used last, held open. While it is held its inode cannot
// be freed, so a path that still names that inode names this very file; its bytes are read
// again at every use, so a key rewritten in place is noticed as well as one replaced.
struct TKeyFile {
  std::string directory;  // the runtime directory's path
  dev_t directoryDevice;
  ino_t directoryInode;
  pvbase::TUniqueFd fd;  // close-on-exec
  dev_t device;
  ino_t inode;
};

struct THeldKeyFile {
  std::mutex lock;
  std::shared_ptr<const TKeyFile> file;  // guarded by lock; null until a key was read
};
// Made on first use: loading the library runs no code.
THeldKeyFile& Held() {
  static THeldKeyFile held;
  return held;
}

// 0 and the key when the held key file is still the key of the trusted runtime directory at
// path: the directory still that one, a directory of the effective uid that gives its group and
// others nothing; the key's path still naming the held file, which is still acceptable.
// Anything else is left to the full reading, which also gives the error.
bool ReadHeldKey(const std::string& path, TTokenKey& key) {
  std::shared_ptr<const TKeyFile> file;
  {
    const std::lock_guard<std::mutex> hold(Held().lock);
    file = Held().file;
  }
  if (!file || file->directory != path) return false;
  struct stat directory;
  if (lstat(path.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode) || directory.st_uid != geteuid() ||
      (directory.st_mode & 077) != 0 || directory.st_dev != file->directoryDevice ||
      directory.st_ino != file->directoryInode)
    return false;
  const std::string keyPath = path + "/" + kTokenKeyFileName;
  struct stat named;
  if (lstat(keyPath.c_str(), &named) != 0 || !Acceptable(named) || named.st_dev != file->device ||
      named.st_ino != file->inode)
    return false;
  // The descriptor is checked too: a child that closed it may have the number for another file.
  struct stat held;
  if (fstat(file->fd.Get(), &held) != 0 || held.st_dev != file->device || held.st_ino != file->inode) return false;
  unsigned char bytes[kTokenKeySize];
  const bool read = ReadExactly(file->fd.Get(), bytes, sizeof bytes);
  if (read) std::copy(bytes, bytes + sizeof bytes, key.bytes);
  sodium_memzero(bytes, sizeof bytes);
  return read;
}

// Holds the key file of the directory open at directoryFd (path) when it still holds key.
void HoldKeyFile(const std::string& path, int directoryFd, const TTokenKey& key) {
  auto file = std::make_shared<TKeyFile>();
  file->directory = path;
  struct stat directory;
  struct stat info;
  file->fd.Reset(openat(directoryFd, kTokenKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file->fd || fstat(directoryFd, &directory) != 0 || fstat(file->fd.Get(), &info) != 0 || !Acceptable(info)) {
    return;
  }
  TTokenKey now;
  if (!ReadExactly(file->fd.Get(), now.bytes, sizeof now.bytes) ||
      sodium_memcmp(now.bytes, key.bytes, sizeof now.bytes) != 0)
    return;  // replaced since it was read: the next call reads it in full
  file->directoryDevice = directory.st_dev;
  file->directoryInode = directory.st_ino;
  file->device = info.st_dev;
  file->inode = info.st_ino;
  const std::lock_guard<std::mutex> hold(Held().lock);
  Held().file = std::move(file);
}

}  // namespace

TTokenKey::~TTokenKey() { sodium_memzero(bytes, sizeof bytes); }

int LoadTokenKey(TTokenKey& key) {
  if (sodium_init() < 0) {
    errno = EIO;
    return -1;
  }
  const std::string path = PVRuntimeDirectoryCopyPath();
  if (!path.empty() && ReadHeldKey(path, key)) return 0;
  int directoryFd = -1;
  std::string prepared;
  if (PVRuntimeDirectoryPrepare(&prepared, &directoryFd, nullptr) != 0) return -1;
  const pvbase::TUniqueFd directory(directoryFd);
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    int result = ReadKey(directory.Get(), key);
    if (result != 0) {
      if (errno != ENOENT) return -1;
      result = CreateKey(directory.Get(), key);
      if (result != 0 && errno != EEXIST) return -1;
    }
    if (result == 0) {
      HoldKeyFile(prepared, directory.Get(), key);
      return 0;
    }
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace pvsandbox
