// Inside the value library: the memory of value objects.
//
// A decoded graph makes and frees thousands of small objects at a time (numbers, data, strings,
// and containers whose entries sit in the same block), more than the C library keeps in its
// per-thread cache, so most of them would go through its shared bins. Blocks of up to
// kPVObjectCacheLargestBlock bytes are kept instead, when freed, in lists of the freeing thread by
// size (in steps of 64 bytes), up to kPVObjectCacheBytes per thread, and handed out again by the
// next AllocateObject of that thread; what passes the bound goes back to the C library. A thread
// that ends gives its blocks back. Under AddressSanitizer nothing is kept, so that every use
// after free is still caught.
#pragma once

#include <cstddef>

namespace pv {

// Blocks larger than this go to the C library directly: a container of a few dozen entries
// still fits, and larger ones are rare enough that the C library's cost does not show.
inline constexpr size_t kPVObjectCacheLargestBlock = 2048;
// Bytes of freed blocks one thread keeps at most: the objects of a decoded graph of some tens of
// thousands of values (a directory's answer of a few hundred faces), about what the per-thread
// caches of general-purpose allocators hold.
inline constexpr size_t kPVObjectCacheBytes = size_t{4} << 20;

// At least bytes of memory aligned for any object, from operator new (whose std::bad_alloc passes
// through) or from the calling thread's kept blocks.
// Any thread; the block may be freed on any other.
void* AllocateObject(size_t bytes);
// Frees a block of AllocateObject; null is harmless.
void FreeObject(void* block);
// The same for a block whose AllocateObject asked for bytes, which the caller knows again: the
// block's size is not read back from the C library, a load from the line before the object and
// a call.
void FreeObjectOfSize(void* block, size_t bytes);

}  // namespace pv
