// TFileIdentity: what names one state of a file for the answer caches, in memory and on disk.
//
// (device, inode, size, modification and change times in nanoseconds): a file written or
// replaced in place gets a new identity, even when its size and modification time are set back
// afterwards (the change time cannot be set back).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

struct TFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modificationNanoseconds = 0;
  int64_t changeNanoseconds = 0;

  static TFileIdentity Of(const struct stat& status);
  bool operator==(const TFileIdentity&) const = default;

  struct THash {
    size_t operator()(const TFileIdentity& id) const;
  };
};
