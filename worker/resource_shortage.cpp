/*
 * Retries an open that fails for want of a descriptor, and turns shortage errors into
 * TOutOfResources.
 */
#include "worker/resource_shortage.h"

#include <cerrno>
#include <algorithm>
#include <thread>

int QNOpenWaitingForDescriptors(const std::function<int()>& open,
                                const std::function<void()>& relieve) {
  int fd = open();
  if (fd >= 0 || !QNIsDescriptorShortage(errno)) return fd;
  if (relieve) relieve();
  const auto deadline = std::chrono::steady_clock::now() + kGMDescriptorWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    fd = open();
    if (fd >= 0 || !QNIsDescriptorShortage(errno)) return fd;
    // Tested after the open, so at least one try follows relieve, and one follows the last sleep.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  throw TOutOfResources("no descriptor to open a file of the request");
}

void QNThrowIfShortage(int error) {
  if (QNIsDescriptorShortage(error)) throw TOutOfResources("no descriptor for the request");
  if (error == ENOMEM) throw TOutOfResources("no memory for the request");
}
