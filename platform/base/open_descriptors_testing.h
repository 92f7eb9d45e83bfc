// For tests and fuzz targets: how many descriptors the process holds, so that a run can show it
// closed every one it was given.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace pvbase {

// The entries of /proc/self/fd ("." and ".." and the listing's own descriptor included: only
// differences mean anything); 0 when it cannot be listed.
inline size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

}  // namespace pvbase
