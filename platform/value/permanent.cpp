// Permanent values: reference counts kept per thread.
//
// A permanent value's count is a slot number, the same in every thread. Each thread owns a block
// of counts by slot, which only it writes (a plain load and store, no locked instruction), so a
// retain and a release touch no cache line that another thread writes. The count is the sum
// over every block. A thread that ends hands its block back to be taken by the next thread that
// needs one, so what it counted stays in the sum; a retain or release made after the thread's
// block has gone (from a destructor that runs at thread exit) goes to one block shared by all,
// with locked adds.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/value/object_internal.h"

namespace pv {
namespace {

constexpr uint32_t kChunkBits = kPermanentChunkBits;
constexpr uint32_t kChunkSlots = kPermanentChunkSlots;
constexpr uint32_t kChunks = static_cast<uint32_t>(kPVMaxPermanentValues >> kChunkBits);

using TChunk = PermanentChunk;

// Chunks are made on a slot's first use in the block and live as long as the block.
struct TBlock {
  constexpr explicit TBlock(bool isShared = false) : shared(isShared) {}
  std::atomic<TChunk*> chunks[kChunks] = {};
  TBlock* next = nullptr;  // every block, for the sum
  bool taken = false;      // by a running thread; guarded by sBlocksLock
  const bool shared;       // the block of the threads that have none: locked adds
};

std::mutex sBlocksLock;     // guards the list and the taken flags
TBlock* sBlocks = nullptr;  // every block ever made; never freed
constinit TBlock sSharedBlock(
    true);  // the counts at the moment values became permanent, and late ones
std::atomic<uint32_t> sNextSlot{0};
// Every permanent value by its slot, so that they stay reachable from here for as long as the
// process runs (a leak checker sees them held, not lost); chunks made on first use.
std::atomic<const void**> sValues[kChunks] = {};

thread_local TBlock* tBlock = nullptr;
thread_local bool tBlockGone = false;  // the thread is ending and has handed its block back

// Hands the thread's block back when the thread ends.
struct TBlockOwner {
  ~TBlockOwner() {
    tBlockGone = true;
    const std::lock_guard<std::mutex> hold(sBlocksLock);
    if (tBlock) tBlock->taken = false;
    tBlock = nullptr;
    tPermanentChunks = nullptr;
    tFirstPermanentChunk = nullptr;
  }
};
thread_local TBlockOwner tBlockOwner;

TBlock* TakeBlock() {
  if (tBlockGone) return &sSharedBlock;
  const std::lock_guard<std::mutex> hold(sBlocksLock);
  TBlock* block = sBlocks;
  while (block && block->taken) block = block->next;
  if (!block) {
    block = new TBlock;
    block->next = sBlocks;
    sBlocks = block;
  }
  block->taken = true;
  tBlock = block;
  tPermanentChunks = block->chunks;
  (void)&tBlockOwner;  // the first use registers its destructor for this thread
  return block;
}

std::atomic<int64_t>& CountIn(TBlock& block, uint32_t slot) {
  std::atomic<TChunk*>& chunk = block.chunks[slot >> kChunkBits];
  TChunk* counts = chunk.load(std::memory_order_acquire);
  if (!counts) {
    auto* made = static_cast<TChunk*>(std::calloc(1, sizeof(TChunk)));
    if (!made) throw std::bad_alloc();
    // Only the shared block has more than one writer; elsewhere the exchange cannot fail.
    if (chunk.compare_exchange_strong(counts, made, std::memory_order_acq_rel)) {
      counts = made;
    } else {
      std::free(made);
    }
  }
  return counts->counts[slot & (kChunkSlots - 1)];
}

}  // namespace

constinit thread_local std::atomic<PermanentChunk*>* tPermanentChunks = nullptr;
constinit thread_local PermanentChunk* tFirstPermanentChunk = nullptr;

void AddPermanentCount(uint32_t slot, int64_t delta) {
  TBlock* block = tBlock;
  if (!block) block = TakeBlock();
  std::atomic<int64_t>& count = CountIn(*block, slot);
  // Every count the inline path cannot take comes here: the first one after the thread takes its
  // block, and each one that makes a chunk the block lacked (the first chunk among them).
  if (!block->shared) tFirstPermanentChunk = block->chunks[0].load(std::memory_order_acquire);
  if (block->shared) {
    count.fetch_add(delta, std::memory_order_relaxed);
  } else {
    count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
}

PVIndex PermanentCount(uint32_t slot) {
  const std::lock_guard<std::mutex> hold(sBlocksLock);
  int64_t sum = 0;
  const auto add = [&](const TBlock& block) {
    if (const TChunk* counts = block.chunks[slot >> kChunkBits].load(std::memory_order_acquire)) {
      sum += counts->counts[slot & (kChunkSlots - 1)].load(std::memory_order_relaxed);
    }
  };
  add(sSharedBlock);
  for (const TBlock* block = sBlocks; block; block = block->next) add(*block);
  return sum;
}

}  // namespace pv

bool PVMakePermanent(const void* value) {
  if (!value) return false;
  auto* object = const_cast<pv::Object*>(pv::AsObject(value));
  if (object->flags & pv::kObjectNotCountedHere) return false;
  uint32_t slot = pv::sNextSlot.load(std::memory_order_relaxed);
  do {
    if (slot >= kPVMaxPermanentValues) return false;
  } while (!pv::sNextSlot.compare_exchange_weak(slot, slot + 1, std::memory_order_relaxed));
  // No other thread holds the value yet, so the count moves over whole.
  pv::CountIn(pv::sSharedBlock, slot)
      .fetch_add(object->retainCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
  std::atomic<const void**>& chunk = pv::sValues[slot >> pv::kChunkBits];
  const void** values = chunk.load(std::memory_order_acquire);
  if (!values) {
    auto* made = static_cast<const void**>(std::calloc(pv::kChunkSlots, sizeof(const void*)));
    if (!made) throw std::bad_alloc();
    if (chunk.compare_exchange_strong(values, made, std::memory_order_acq_rel)) {
      values = made;
    } else {
      std::free(made);
    }
  }
  values[slot & (pv::kChunkSlots - 1)] = value;
  object->retainCount.store(slot, std::memory_order_relaxed);
  object->flags = static_cast<uint8_t>(object->flags | pv::kObjectPermanent);
  return true;
}
