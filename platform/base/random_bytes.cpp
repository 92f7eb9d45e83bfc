/*
 * Fills a buffer from the first of three sources that can supply all of it, and reports which one
 * did. A source that fails part way leaves no gap, since the next one starts again from the first
 * byte. The last source has no failure result, so every fill ends with an answer.
 */
#include "platform/base/random_bytes.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/base/eintr.h"

namespace pvbase {
namespace {

// A call may give fewer bytes than asked, so the loop continues from done. A zero length succeeds
// without any call.
bool FillFromKernel(uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = RetryOnEINTR([&] { return getrandom(bytes + done, length - done, 0); });
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool FillFromDevice(uint8_t* bytes, size_t length) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t got = RetryOnEINTR([&] { return read(fd, bytes + done, length - done); });
    // Leaves the loop instead of returning, so that the descriptor is still closed; the short
    // count then gives false.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  return done == length;
}

// Steps state by an odd constant, which visits all 2^64 values before repeating, and scrambles a
// copy for the result.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Relaxed order is enough: callers need distinct values, and no other data depends on the counter.
std::atomic<uint64_t> gMixedCalls{0};

void FillMixed(uint8_t* bytes, size_t length) {
  timespec real{}, monotonic{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  const int onStack = 0;
  uint64_t state =
      static_cast<uint64_t>(real.tv_sec) * 1000000007ULL ^ static_cast<uint64_t>(real.tv_nsec);
  // Nanoseconds stay below 2^30, so the shifted seconds do not overlap them.
  const uint64_t parts[] = {
      static_cast<uint64_t>(monotonic.tv_sec) << 30 ^ static_cast<uint64_t>(monotonic.tv_nsec),
      static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(syscall(SYS_gettid)),
      reinterpret_cast<uintptr_t>(&onStack),                // the stack's place
      reinterpret_cast<uintptr_t>(&gMixedCalls),            // this library's place
      reinterpret_cast<uintptr_t>(&clock_gettime),          // the C library's place
      gMixedCalls.fetch_add(1, std::memory_order_relaxed),  // two calls never alike
  };
  for (uint64_t part : parts) {
    state ^= part;
    (void)SplitMix(state);
  }
  // The last word is cut to fit: 13 bytes take 8, then 5.
  for (size_t done = 0; done < length; done += 8) {
    const uint64_t word = SplitMix(state);
    std::memcpy(bytes + done, &word, length - done < 8 ? length - done : 8);
  }
}

}  // namespace

ERandomSource FillRandomBytes(void* bytes, size_t length) {
  auto* out = static_cast<uint8_t*>(bytes);
  if (FillFromKernel(out, length)) return ERandomSource::kKernel;
  if (FillFromDevice(out, length)) return ERandomSource::kDevice;
  FillMixed(out, length);
  return ERandomSource::kMixed;
}

bool KernelRandomnessAvailable(bool fallBackToDevice) {
  uint8_t byte = 0;
  // Non-blocking, so the probe itself never waits for the pool.
  const ssize_t got = RetryOnEINTR([&] { return getrandom(&byte, 1, GRND_NONBLOCK); });
  if (got == 1) return true;
  // The pool is not ready yet: a blocking call waits for it.
  if (got < 0 && errno == EAGAIN) return true;
  if (!fallBackToDevice) return false;
  // Opening is the whole test; nothing is read.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace pvbase
