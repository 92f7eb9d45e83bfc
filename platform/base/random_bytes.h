// Random bytes for keys that only need to be unpredictable to other processes (hash-table
// placement keys), from the best source the process may use; never fails and never aborts.
//
// The kernel's getrandom(2) first; where the process may not call it (a sandbox that refuses the
// call), /dev/urandom; where it can open neither, a mix of what differs between processes and
// runs: the clock, the process and thread ids, and addresses that address-space layout
// randomisation places. The last is no cryptographic randomness; it keeps a key from being a
// constant that anyone can know in advance. Any thread.
#pragma once

#include <cstddef>

namespace pvbase {

enum class ERandomSource {
  kKernel,  // getrandom(2)
  kDevice,  // /dev/urandom
  kMixed,   // neither could be used: the clock, ids and addresses, mixed
};

ERandomSource FillRandomBytes(void* bytes, size_t length);

// True when the kernel's randomness can be had right now: getrandom(2) answers (or would wait
// only for the kernel's pool to be ready) or, with fallBackToDevice, /dev/urandom opens.
bool KernelRandomnessAvailable(bool fallBackToDevice);

}  // namespace pvbase
