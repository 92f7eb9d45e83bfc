// RetryOnEINTR: a system call made again for as long as a signal interrupts it.
//
// For calls that can simply be made again: reads, writes, sends, receives, waits without a time
// limit. Two kinds are not for it, and keep their own loops:
// - close(2): on Linux the descriptor is released even when close reports EINTR, and a second
//   close could release one another thread has just been given.
// - a wait with a time limit (poll, epoll_wait): a retry must ask for the time that is left, not
//   the whole limit again, so its loop works the remaining time out before it waits again.
#pragma once

#include <cerrno>
#include <type_traits>

namespace pvbase {

// Calls call() until it returns anything but a negative value with errno EINTR, and returns
// that; errno is the call's own. call returns a signed integer (-1 and errno on failure).
template <typename TCall>
auto RetryOnEINTR(TCall&& call) -> decltype(call()) {
  static_assert(std::is_signed_v<decltype(call())>, "a call that reports failure as -1");
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace pvbase
