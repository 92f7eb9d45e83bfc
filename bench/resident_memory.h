// The resident memory of this process, for the benchmarks that weigh what a run keeps.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace gmbench {

// Kibibytes resident now (/proc/self/statm), or -1 when it cannot be read.
inline long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace gmbench
