#include "worker/directory_listings.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <time.h>

#include "platform/base/process_static.h"

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether time lies at least settle before now.
bool Settled(const struct timespec& time, const struct timespec& now,
             std::chrono::milliseconds settle) {
  const int64_t nanoseconds =
      (static_cast<int64_t>(now.tv_sec) - time.tv_sec) * 1000000000 + (now.tv_nsec - time.tv_nsec);
  return nanoseconds >= std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count();
}

}  // namespace

std::vector<TDirectoryEntry> TDirectoryListings::List(int fd, bool* kept, int* error) {
  if (kept) *kept = false;
  if (error) *error = 0;
  // The clock before the directory's times: a change after the times were read is stamped no
  // earlier than now, less a tick.
  struct timespec now;
  struct stat status;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || fstat(fd, &status) != 0) {
    return QNReadSortedDirectoryEntries(fd, error);
  }
  const TKey key{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  std::shared_ptr<const std::vector<TDirectoryEntry>> known;
  {
    std::lock_guard<std::mutex> hold(fLock);
    auto found = fListings.find(key);
    if (found != fListings.end()) {
      if (SameTime(found->second.modified, status.st_mtim) &&
          SameTime(found->second.changed, status.st_ctim)) {
        known = found->second.entries;
      } else {
        fEntries -= found->second.entries->size();
        fListings.erase(found);
      }
    }
  }
  if (known) {
    if (kept) *kept = true;
    return *known;  // copied outside the lock: the caller may change its entries
  }
  int failure = 0;
  std::vector<TDirectoryEntry> entries = QNReadSortedDirectoryEntries(fd, &failure);
  if (error) *error = failure;
  if (failure != 0 || !Settled(status.st_mtim, now, fRules.settleTime) ||
      !Settled(status.st_ctim, now, fRules.settleTime) ||
      entries.size() > fRules.maxEntries || !KeepsDirectoryTimes(fd)) {
    return entries;
  }
  auto keep = std::make_shared<const std::vector<TDirectoryEntry>>(entries);
  std::lock_guard<std::mutex> hold(fLock);
  if (fEntries + keep->size() > fRules.maxEntries) {
    fListings.clear();
    fEntries = 0;
  }
  auto found = fListings.find(key);
  if (found != fListings.end()) {
    fEntries -= found->second.entries->size();
    fListings.erase(found);
  }
  fListings.emplace(key, TListing{status.st_mtim, status.st_ctim, keep});
  fEntries += keep->size();
  return entries;
}

// The local file systems whose directories' times the kernel sets itself at each change.
bool TDirectoryListings::KeepsDirectoryTimes(int fd) {
  struct statfs system;
  if (fstatfs(fd, &system) != 0) return false;
  switch (system.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

TDirectoryListings& TDirectoryListings::Shared() {
  static pvbase::TProcessStatic<TDirectoryListings> sListings;  // kept for the process
  return *sListings;
}
