// Whole pages of the calling process: the regions that messages carry out of line.
//
// A region starts on a page boundary, is a whole number of pages and reads as zeros when it is
// made. Its owner releases it once, with the address and the size it was given. Small regions
// come from a pool of pages that are already mapped (zeroed again when they are handed out a
// second time), so a request in steady state takes no fresh page fault; regions above
// kPVVMPooledRegionLimit are backed by a memfd so that the message layer can hand them to
// another process by mapping instead of copying. Neither kind is inherited by a child made by
// fork: the pool's pages are copied like any private memory, and a memfd region is not mapped
// in the child at all.
//
// The layer runs no thread of its own unless its process asks for it: a region's pages are made
// (or, received, mapped) on the calling thread, and a released region is unmapped before the
// call returns. A process that may run threads (the worker) can have large regions' pages made
// on helper threads (PVVMMakeLargeRegionsOnHelperThreads) and large releases done on a release
// thread (PVVMDeallocateLater); the client library uses neither.
//
// Any thread may call these functions. Results are PV VM codes (0 is success); an
// out-parameter is left untouched on failure.
#pragma once

#include <cstdint>

// Result codes.
enum : int32_t {
  kPVVMSuccess = 0,
  kPVVMInvalidAddress = 1,   // the range is not a region this layer handed out
  kPVVMNoSpace = 3,          // the pages could not be mapped (or the size overflows)
  kPVVMInvalidArgument = 4,  // a flag this layer does not know, or no place-anywhere flag
};

// Flags of PVVMAllocate. Placing at a fixed address is not offered: place-anywhere is required.
inline constexpr uint32_t kPVVMFlagsAnywhere = 0x00000001;
inline constexpr uint32_t kPVVMFlagsNoCache = 0x00000010;  // a hint; accepted and ignored
inline constexpr uint32_t kPVVMFlagsTagMask =
    0xFF000000;  // memory-accounting tag in the top byte; ignored
inline constexpr uint32_t kPVVMFlagsRegion =
    0x58000011;  // the word the regions of messages are allocated with

// The largest region (bytes) served from the pool of mapped pages; larger regions are
// memfd-backed. The message layer copies pooled regions inside the socket message and hands
// memfd-backed ones over by mapping. Copying warm pooled pages beats mapping fresh memfd pages
// at every size up to it (the transport benchmarks), so the limit is as high as a datagram of the
// default socket buffer allows.
inline constexpr uint64_t kPVVMPooledRegionLimit = 128 * 1024;

// The page size, read from the system once.
uint64_t PVVMPageSize();

// n rounded up to whole pages; 0 stays 0. Sizes within a page of UINT64_MAX give 0.
uint64_t PVVMRoundToPage(uint64_t n);

// Says that bytes [offset, offset + length) of the region at address (of size bytes, as given
// when it was made) are written for the last time before the region is sent or released: a
// memfd-backed region gives up its mapping's pages there now (the memfd keeps the bytes; a later
// touch maps them again), so that sending it has less to unmap, and several threads may do so
// for their parts at once. Any other region, or a range outside it, is left as it is. Any thread.
void PVVMRegionWritten(uint64_t address, uint64_t size, uint64_t offset, uint64_t length);

// Makes rounded(size) bytes of fresh zero-filled pages and writes their address into *address.
// flags must hold kPVVMFlagsAnywhere and nothing outside the flags above (kPVVMFlagsRegion is
// the usual word). Size 0 succeeds and writes the address 0.
int32_t PVVMAllocate(uint64_t* address, uint64_t size, uint32_t flags);

// A region as PVVMAllocate makes it with kPVVMFlagsRegion, whose first size bytes are a copy of
// bytes and the rest of its last page zeros: what a region received in a message becomes, its
// pages written once instead of zeroed and then written. Size 0 succeeds and writes the
// address 0; bytes must not be null otherwise (kPVVMInvalidArgument).
int32_t PVVMAllocateCopy(uint64_t* address, const void* bytes, uint64_t size);

// Releases the region at address, which PVVMAllocate or the message layer handed out; size is
// its size as given then (rounded up to whole pages here). Address 0 or size 0 releases nothing
// and succeeds. A range that is not exactly one such region is left alone and gives
// kPVVMInvalidAddress: the layer never unmaps memory it did not hand out.
int32_t PVVMDeallocate(uint64_t address, uint64_t size);

// PVVMDeallocate for a region whose owner does not wait for its pages to go, in a process that
// lets this layer run a thread: a region of 8 MiB or more that is not the pool's is forgotten
// at once (the call's result and the region table are as PVVMDeallocate leaves them) and
// unmapped soon after on a release thread of this layer, which saves its caller the
// milliseconds that unmapping tens of MiB takes, and which ends when idle for a few seconds.
// When too many bytes already wait, or no thread can be started, it is unmapped before the call
// returns.
int32_t PVVMDeallocateLater(uint64_t address, uint64_t size);

// Returns once every region PVVMDeallocateLater has let go is unmapped: for whoever counts the
// process's mappings.
void PVVMFinishDeallocations();

// From now on the pages of a region of 8 MiB or more are made (or, received, mapped) on up to
// four threads, the calling one included, which the call joins before it returns: making or
// mapping the pages is most of a large region's cost. For a process that runs threads of its
// own anyway (the worker); call it once, before the regions it is to speed up.
void PVVMMakeLargeRegionsOnHelperThreads();
