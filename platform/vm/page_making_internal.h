// Inside the page layer: how the pages of a large region are made when a process lets this
// layer run threads of its own (PVVMMakeLargeRegionsOnHelperThreads).
#pragma once

#include <cstdint>

namespace pvvm {

// From this size on, a memfd region's pages may be made on several threads, and its release
// may be left to the release thread (PVVMDeallocateLater).
inline constexpr uint64_t kSpreadPagesBytes = uint64_t{8} << 20;

// Maps every page of [at, at + size) of a fresh mapping: with advice MADV_POPULATE_WRITE the
// writable pages of a shared mapping, with MADV_POPULATE_READ those of a file mapped privately
// for reading. False when the pages cannot be had.
using TPageMaker = bool (*)(uint8_t* at, uint64_t size, int advice);

// Installs the maker for regions of kSpreadPagesBytes or more; null: the calling thread maps
// them, populating the mapping as it is made.
void SetLargePageMaker(TPageMaker maker);

}  // namespace pvvm
