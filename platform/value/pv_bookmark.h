// Bookmark data: a versioned record that names a file by path and by identity, so that a moved
// or renamed file can be found again. Creating it is here; resolving it is the reader's job.
//
// Layout (little-endian): magic "GMBK", version u32 (1), device u64, inode u64, size u64,
// mtime seconds i64, mtime nanoseconds u32, path length u32, then the absolute path in UTF-8
// (no terminator).
#pragma once

#include <string>

#include "platform/value/pv_base.h"

struct PVBookmarkInfo {
  std::string path;  // absolute, UTF-8
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeSeconds = 0;
  uint32_t mtimeNanoseconds = 0;
};

// For a file URL of an existing file (stat follows symbolic links). Null otherwise; errno
// tells why when a system call failed.
const PVData* PVURLCreateBookmarkData(const PVURL* url);
// False for data that is not a complete bookmark of a known version; info is then untouched.
bool PVBookmarkDataParse(const PVData* data, PVBookmarkInfo* info);
