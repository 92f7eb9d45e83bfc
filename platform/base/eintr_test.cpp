#include "platform/base/eintr.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A call that fails with EINTR twice, then with another error: retried through the first two,
// and the third comes back as it was, errno included.
TEST(RetryOnEINTR, RetriesOnlyTheInterruptedCalls) {
  int calls = 0;
  const int result = pvbase::RetryOnEINTR([&] {
    ++calls;
    errno = calls < 3 ? EINTR : EBADF;
    return -1;
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(calls, 3);

  calls = 0;
  const long got = pvbase::RetryOnEINTR([&] {
    ++calls;
    errno = EINTR;  // left over from an earlier call: a result of 0 or more is never retried
    return 0L;
  });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(calls, 1);
}

void NoteSignal(int) {}

// A read that a signal without SA_RESTART interrupts goes on and reads what comes later.
TEST(RetryOnEINTR, AReadInterruptedByASignalReadsOn) {
  struct sigaction action {};
  action.sa_handler = NoteSignal;  // no SA_RESTART: the kernel ends the read with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pvbase::TUniqueFd reading(ends[0]);
  const pvbase::TUniqueFd writing(ends[1]);
  const pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; i < 3 && !done; ++i) {
      std::this_thread::sleep_for(20ms);
      pthread_kill(reader, SIGUSR1);
    }
    std::this_thread::sleep_for(20ms);
    (void)!write(writing.Get(), "x", 1);
  });
  char byte = 0;
  const ssize_t got = pvbase::RetryOnEINTR([&] { return read(reading.Get(), &byte, 1); });
  done = true;
  other.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
