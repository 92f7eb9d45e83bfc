// What the message layer needs of the page allocator beyond vm.h: the kind of a region, the
// memfd behind a large one, and regions made from descriptors that arrived. Not for clients.
#pragma once

#include <cstdint>

#include "platform/base/unique_fd.h"

enum class EPVVMRegionKind : uint8_t {
  kPooled,  // anonymous pages of the pool
  kShared,  // a memfd mapped shared; the table keeps its descriptor
  kMapped,  // a private mapping of a sealed memfd that arrived from a peer
};

// True when [address, address + rounded(size)) is exactly one region of the table; *kind (may
// be null) then says which.
bool PVVMRegionFind(uint64_t address, uint64_t size, EPVVMRegionKind* kind);

// The size of the region of the table that starts at address; 0 when none does.
uint64_t PVVMRegionSizeAt(uint64_t address);

// Moves a kShared region out of this process: unmaps it, forgets it, seals its memfd against
// shrinking, growing and writing, and returns the memfd. Invalid (and the region released all
// the same) when the seals cannot be set. Only for a region PVVMRegionFind calls kShared.
pvbase::TUniqueFd PVVMRegionTakeSealedFd(uint64_t address, uint64_t size);

// A new sealed memfd of rounded(size) bytes holding a copy of size bytes at bytes (the rest
// zero). Invalid when the memfd cannot be made (errno says why).
pvbase::TUniqueFd PVVMCreateSealedCopy(const void* bytes, uint64_t size);

// Maps size bytes (whole pages) of a sealed memfd privately into the process as a region the
// caller owns; the descriptor may be closed afterwards. kPVVMNoSpace when mmap fails.
int32_t PVVMRegionAdoptFd(int fd, uint64_t size, uint64_t* address);

// How many regions the table holds and how many pages the pool keeps ready (for tests and
// benchmarks that look for leaks).
uint64_t PVVMRegionCount();
uint64_t PVVMPoolPageCount();

// For benchmarks and tests only: regions above limit are memfd-backed from now on (the default
// is kPVVMPooledRegionLimit). Not for use while other threads allocate.
void PVVMSetPooledRegionLimitForTesting(uint64_t limit);
