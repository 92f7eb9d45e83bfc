// For tests of the object memory only: what the calling thread keeps, and how often its
// releases trimmed.
#pragma once

#include <cstddef>

namespace pv {

struct TObjectMemoryState {
  size_t keptBytes;  // of freed blocks the thread keeps
  size_t trims;      // by the ends of the thread's releases
  bool keepsBlocks;  // false where nothing is kept (under AddressSanitizer)
};
TObjectMemoryState ObjectMemoryStateForTesting();

}  // namespace pv
