// Inside the page layer: how a region's pages are given up, and the thread that gives up large
// ones after their owner has let them go.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace pvvm {

// Unmaps [at, at + size). The pages of a region are read or written once and then given up (a
// memfd's with its last descriptor): marked so first, the unmapping does not move each page the
// mapping touched on the kernel's recency lists, a large share of the cost of unmapping a
// written memfd region.
inline void UnmapRegion(void* at, uint64_t size) {
  madvise(at, size, MADV_RANDOM);
  munmap(at, size);
}

// Unmaps [at, at + size) and closes fd (when it is one) on the release thread, which is started
// when first needed and ends when it has had nothing to do for a while; false (and nothing
// done) when the pages already queued would pass the bound, or the thread cannot be started:
// the caller then unmaps them itself. The range must already be forgotten by the region table.
bool QueueRelease(void* at, uint64_t size, int fd);

// Returns when every queued release has been done.
void FinishQueuedReleases();

// What releases a large region that its owner does not wait for (QueueRelease); false when it
// cannot take it.
using TQueueRelease = bool (*)(void* at, uint64_t size, int fd);

// PVVMDeallocate; with a queue, a region of kSpreadPagesBytes or more that is not the pool's
// is forgotten here and handed to it, and unmapped here only when the queue refuses it.
int32_t Deallocate(uint64_t address, uint64_t size, TQueueRelease queue);

}  // namespace pvvm
