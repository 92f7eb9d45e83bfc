#include "platform/sandbox/token_key_internal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/eintr.h"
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
    const ssize_t n = pvbase::RetryOnEINTR(
        [&] { return pread(fd, bytes + done, size - done, static_cast<off_t>(done)); });
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteExactly(int fd, const unsigned char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pvbase::RetryOnEINTR([&] { return write(fd, bytes + done, size - done); });
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A key file of the effective uid, regular, mode 0600 or narrower, of the key's size.
bool Acceptable(const struct stat& info, uid_t uid = geteuid()) {
  return S_ISREG(info.st_mode) && info.st_uid == uid &&
         (info.st_mode & 07777 & ~mode_t{0600}) == 0 &&
         info.st_size == static_cast<off_t>(kTokenKeySize);
}

// 0 and the key; -1 with errno ENOENT when there is no key file yet, EACCES when the file is
// refused, or another error of the file system.
int ReadKey(int directoryFd, TTokenKey& key) {
  // O_NONBLOCK: a FIFO planted in place of the key must not hang the reader.
  const pvbase::TUniqueFd fd(openat(directoryFd, kTokenKeyFileName,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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
                static_cast<long>(getpid()), tag[0], tag[1], tag[2], tag[3], tag[4], tag[5], tag[6],
                tag[7]);
  int result;
  {
    const pvbase::TUniqueFd fd(
        openat(directoryFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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

// How close to its last change a key's change time may be and still hide another change: file
// times come from a clock that advances in ticks of a few milliseconds at most, so a second is
// far beyond any tick.
constexpr int64_t kChangeTimeTickNs = 1000000000;

int64_t Nanoseconds(const struct timespec& time) {
  return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

// The key of the runtime directory used last, with its directory and key file held open. While
// the file is held its inode cannot be freed, so a descriptor that still shows that inode,
// linked, with the change time it had when the key was read, shows the very key that was read:
// rewriting, renaming, replacing (which unlinks the old inode), removing and changing its mode
// all set the change time. A change in the same tick of the file clock as the one before it
// would not show, so until the change time lies a tick before a reading, each use reads the
// bytes again.
struct TKeyFile {
  TKeyFile() = default;
  ~TKeyFile() { sodium_memzero(bytes, sizeof bytes); }
  TKeyFile(const TKeyFile&) = delete;
  TKeyFile& operator=(const TKeyFile&) = delete;

  std::string directory;  // the runtime directory's path
  pvbase::TUniqueFd directoryFd;  // close-on-exec
  dev_t directoryDevice = 0;
  ino_t directoryInode = 0;
  pvbase::TUniqueFd fd;  // close-on-exec
  dev_t device = 0;
  ino_t inode = 0;
  int64_t changed = 0;  // the key file's change time (ns) when its bytes were read
  unsigned char bytes[kTokenKeySize] = {};
  // Set once the bytes were read a tick after the change time: from then on fstat alone tells.
  mutable std::atomic<bool> settled{false};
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

int64_t RealTimeNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// 0 and the key when the held key is still the key of the trusted runtime directory at path: the
// held directory still a directory of the effective uid that gives its group and others
// nothing; the held key file still linked, acceptable and unchanged since it was read. Two fstat
// calls, and no reading once the key has settled. Anything else is left to the full reading,
// which also gives the error. The path is compared as text: a runtime directory moved away by
// its owner keeps serving the processes that hold it.
bool ReadHeldKey(const std::string& path, TTokenKey& key) {
  std::shared_ptr<const TKeyFile> file;
  {
    const std::lock_guard<std::mutex> hold(Held().lock);
    file = Held().file;
  }
  if (!file || file->directory != path) return false;
  // Both descriptors are checked by identity: a child that closed one may have its number for
  // another file.
  const uid_t uid = geteuid();
  struct stat directory;
  if (fstat(file->directoryFd.Get(), &directory) != 0 || !S_ISDIR(directory.st_mode) ||
      directory.st_uid != uid || (directory.st_mode & 077) != 0 ||
      directory.st_dev != file->directoryDevice || directory.st_ino != file->directoryInode)
    return false;
  struct stat held;
  if (fstat(file->fd.Get(), &held) != 0 || !Acceptable(held, uid) || held.st_nlink == 0 ||
      held.st_dev != file->device || held.st_ino != file->inode ||
      Nanoseconds(held.st_ctim) != file->changed)
    return false;
  if (!file->settled.load(std::memory_order_acquire)) {
    const int64_t readAt = RealTimeNs();
    unsigned char bytes[kTokenKeySize];
    const bool same = ReadExactly(file->fd.Get(), bytes, sizeof bytes) &&
                      sodium_memcmp(bytes, file->bytes, sizeof bytes) == 0;
    sodium_memzero(bytes, sizeof bytes);
    if (!same) return false;
    if (readAt - file->changed > kChangeTimeTickNs)
      file->settled.store(true, std::memory_order_release);
  }
  std::copy(file->bytes, file->bytes + sizeof file->bytes, key.bytes);
  return true;
}

// Holds the key file of the directory open at directoryFd (path) when it still holds key.
void HoldKeyFile(const std::string& path, int directoryFd, const TTokenKey& key) {
  auto file = std::make_shared<TKeyFile>();
  file->directory = path;
  const int64_t readAt = RealTimeNs();
  file->directoryFd.Reset(fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
  file->fd.Reset(openat(directoryFd, kTokenKeyFileName,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat directory;
  struct stat info;
  if (!file->directoryFd || !file->fd || fstat(directoryFd, &directory) != 0 ||
      fstat(file->fd.Get(), &info) != 0 || !Acceptable(info)) {
    return;
  }
  if (!ReadExactly(file->fd.Get(), file->bytes, sizeof file->bytes) ||
      sodium_memcmp(file->bytes, key.bytes, sizeof file->bytes) != 0)
    return;  // replaced since it was read: the next call reads it in full
  file->directoryDevice = directory.st_dev;
  file->directoryInode = directory.st_ino;
  file->device = info.st_dev;
  file->inode = info.st_ino;
  file->changed = Nanoseconds(info.st_ctim);
  file->settled.store(readAt - file->changed > kChangeTimeTickNs, std::memory_order_relaxed);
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
