// Inside the value library: the memory of value objects.
//
// A decoded graph makes and frees thousands of small objects at a time (numbers, data, strings,
// and containers whose entries sit in the same block), more than the C library keeps in its
// per-thread cache, so most of them would go through its shared bins. Blocks of up to
// kPVObjectCacheLargestBlock bytes are kept instead, when freed, in lists of the freeing thread by
// size (in steps of 64 bytes), up to kPVObjectCacheBytes per thread, and handed out again by the
// next AllocateObject of that thread; what passes the bound goes back to the C library. A thread
// that ends gives its blocks back.
//
// A thread that released a large graph and then waits (a client thread between answers) would
// keep the graph's memory: the kept blocks, and the C library's own free lists, which it gives
// back to the system only when asked. So when the outermost release of a graph ends after the
// thread freed at least kPVObjectTrimAfterBytes since its last trim, the thread gives all its
// blocks back (kept ones would pin the pages they lie in, scattered through the C library's
// heap) and asks the C library to give its free pages back to the system (malloc_trim, which
// walks every arena of the process, under each arena's lock). A thread trims at most once per
// kPVObjectTrimIntervalMilliseconds, so that one that resurrects and releases graph after graph
// keeps its blocks between them; no thread or timer of the library's own runs for it, so such a
// thread that then waits keeps what its last graphs freed until the end of its next release.
//
// Under AddressSanitizer nothing is kept, so that every use after free is still caught.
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
// Freed bytes after which the end of a release trims: a directory's answer of about a hundred
// faces; below it, what the C library keeps of a graph does not show beside a thread's stack.
inline constexpr size_t kPVObjectTrimAfterBytes = size_t{256} << 10;
// Least time between two trims of one thread: some thousands of a directory answer's
// resurrects and releases, or some tens of a whole domain's, so that the pages a trim gives back
// and the next graph faults in again cost little beside the graphs themselves.
inline constexpr long kPVObjectTrimIntervalMilliseconds = 1000;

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

// Around the destruction of a value by a release: the end of the outermost one trims, as above,
// when the thread freed enough since its last trim. Calling thread only.
void BeginRelease();
void EndRelease();

}  // namespace pv
