// For tests only: what the calling thread keeps of the object memory, how often its releases
// trimmed, and a switch for the trims.
#pragma once

#include <cstddef>

namespace pv {

struct TObjectMemoryState {
  size_t keptBytes;  // of freed blocks the thread keeps
  size_t trims;      // by the ends of the thread's releases
  bool keepsBlocks;  // false where nothing is kept (under AddressSanitizer)
};
TObjectMemoryState ObjectMemoryStateForTesting();

// Off: no release trims (in any thread), so that a test that counts a query's allocations from
// the C library sees the same count each time, whatever the clock says. On by default.
void SetObjectMemoryTrimsForTesting(bool enabled);

}  // namespace pv
