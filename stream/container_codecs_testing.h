// For tests of what the container decoders hold while they read.
#pragma once

#include <cstdint>

// The most heap bytes that the slot buffers of the calling thread's container decoders held at
// once (a buffer that grows counted twice while its elements move) since the last reset.
uint64_t QNGetPeakSlotBytesForTesting();
void QNResetPeakSlotBytesForTesting();
