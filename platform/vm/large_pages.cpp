// The pages of large regions made on helper threads, for a process that lets this layer run
// threads of its own. Kept apart from the page table so that a program that never turns it on
// (a client of the library) links no thread-starting code of this layer.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/base/helper_threads.h"
#include "platform/vm/page_making_internal.h"
#include "platform/vm/vm.h"

namespace {

// Threads that make a large region's pages, the calling one included. Making fresh pages is
// most of a large region's cost; it speeds up with threads up to three or four, and more threads
// gain nothing.
constexpr unsigned kSpreadPagesThreads = 4;

// Maps the pages of part [at, at + size) of a mapping (the advice as for pvvm::TPageMaker).
bool MakePages(uint8_t* at, uint64_t size, int advice) {
  if (madvise(at, size, advice) == 0) return true;
  if (errno != EINVAL) return false;  // no memory, or a signal took the fault
  // A kernel without the advice: each page touched, one fault at a time.
  const uint64_t page = PVVMPageSize();
  for (uint64_t offset = 0; offset < size; offset += page) {
    if (advice == MADV_POPULATE_WRITE) {
      reinterpret_cast<volatile uint8_t*>(at)[offset] = 0;
    } else {
      (void)reinterpret_cast<volatile const uint8_t*>(at)[offset];
    }
  }
  return true;
}

// MakePages over [at, at + size) on up to kSpreadPagesThreads threads, in parts that end on
// pages, each taken by whichever thread is free; the calling thread makes what the others do
// not come for.
bool MakePagesSpread(uint8_t* at, uint64_t size, int advice) {
  struct TParts {
    uint8_t* at;
    uint64_t size;
    uint64_t part;
    int advice;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> made{true};
  };
  const uint64_t page = PVVMPageSize();
  TParts parts{at, size, std::max(page, (size / kSpreadPagesThreads + page - 1) & ~(page - 1)),
               advice};
  pvbase::RunOnHelperThreads(
      kSpreadPagesThreads - 1,
      [](void* context) {
        auto& p = *static_cast<TParts*>(context);
        for (uint64_t begin = p.next.fetch_add(p.part); begin < p.size;
             begin = p.next.fetch_add(p.part)) {
          if (!MakePages(p.at + begin, std::min(p.part, p.size - begin), p.advice))
            p.made.store(false);
        }
      },
      &parts);
  return parts.made.load();
}

}  // namespace

void PVVMMakeLargeRegionsOnHelperThreads() { pvvm::SetLargePageMaker(MakePagesSpread); }
