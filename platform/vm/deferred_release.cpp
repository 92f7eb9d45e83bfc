// The release thread of the page layer (unmap_internal.h), and PVVMDeallocateLater, which
// queues for it. Kept apart from the page table so that a program that never calls
// PVVMDeallocateLater (a client of the library) links no thread of this layer.
//
// Unmapping a large region is not free: tens of MiB of mapped memfd pages take milliseconds, most
// of it dropping the page-table entries and, with the last mapping of the memfd, freeing its
// pages. A reply's region is let go as soon as it has been read, and its reader is waiting for
// the answer, not for the pages to go: they go on this thread instead.
//
// The queue is bounded by the bytes it holds, so that a caller that lets regions go faster than
// they are unmapped pays for its own releases instead of letting mapped memory pile up. A child
// made by fork has no release thread; what its parent had queued is released in the child at
// once, so that the child's copies of those mappings go with the parent's.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/process_static.h"
#include "platform/vm/unmap_internal.h"
#include "platform/vm/vm.h"

namespace pvvm {
namespace {

// Most bytes waiting to be unmapped: a few large replies.
constexpr uint64_t kMaxQueuedBytes = uint64_t{256} << 20;
// How long the thread waits for the next release before it ends.
constexpr auto kIdleExit = std::chrono::seconds(3);

struct TRelease {
  void* at;
  uint64_t size;
  int fd;
};

void Release(const TRelease& release) {
  UnmapRegion(release.at, release.size);
  if (release.fd >= 0) ::close(release.fd);
}

struct TQueue {
  void ForkPrepare() { lock.lock(); }
  void ForkParent() { lock.unlock(); }
  void ForkChild() {
    // The region being released in the parent may or may not be unmapped there yet; the
    // child's copy of it, if any, stays until the child ends.
    for (const TRelease& release : releases) Release(release);
    releases.clear();
    queuedBytes = 0;
    threadRunning = false;
    lock.unlock();
  }

  std::mutex lock;
  std::condition_variable work;  // a release queued
  std::condition_variable done;  // nothing left queued or being released
  std::deque<TRelease> releases;
  uint64_t queuedBytes = 0;  // of the releases queued and the one being done
  bool threadRunning = false;
};

// Never destroyed: the thread may still wait on it while the process exits.
TQueue& Queue() {
  static pvbase::TProcessStatic<TQueue> sQueue;
  return *sQueue;
}

void ReleaseThread() {
  TQueue& queue = Queue();
  std::unique_lock guard(queue.lock);
  for (;;) {
    if (queue.releases.empty() &&
        !queue.work.wait_for(guard, kIdleExit, [&] { return !queue.releases.empty(); })) {
      queue.threadRunning = false;
      return;
    }
    const TRelease release = queue.releases.front();
    queue.releases.pop_front();
    guard.unlock();
    Release(release);
    guard.lock();
    queue.queuedBytes -= release.size;
    if (queue.queuedBytes == 0) queue.done.notify_all();
  }
}

}  // namespace

bool QueueRelease(void* at, uint64_t size, int fd) {
  TQueue& queue = Queue();
  std::lock_guard guard(queue.lock);
  if (queue.queuedBytes + size > kMaxQueuedBytes) return false;
  if (!queue.threadRunning) {
    try {
      std::thread(ReleaseThread).detach();
    } catch (const std::system_error&) {
      return false;
    }
    queue.threadRunning = true;
  }
  queue.releases.push_back(TRelease{at, size, fd});
  queue.queuedBytes += size;
  queue.work.notify_one();
  return true;
}

void FinishQueuedReleases() {
  TQueue& queue = Queue();
  std::unique_lock guard(queue.lock);
  queue.done.wait(guard, [&] { return queue.queuedBytes == 0; });
}

}  // namespace pvvm

int32_t PVVMDeallocateLater(uint64_t address, uint64_t size) {
  return pvvm::Deallocate(address, size, pvvm::QueueRelease);
}

void PVVMFinishDeallocations() { pvvm::FinishQueuedReleases(); }
