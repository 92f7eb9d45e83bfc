#include "platform/base/process_static.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The status a forked child ended with: its exit code, or -1 when it did not exit.
int ChildStatus(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<int> sMade{0};

struct TCounted {
  TCounted() { sMade.fetch_add(1); }
  // Ends the process with 3 should it ever run: at exit, a destroyed value shows in the status.
  ~TCounted() { _exit(3); }
  int value = 7;
};

TCounted& Counted() {
  static pvbase::TProcessStatic<TCounted> sCounted;
  return *sCounted;
}

TEST(ProcessStatic, IsMadeOnceForEveryThreadAndNeverDestroyed) {
  std::vector<std::thread> threads;
  std::vector<TCounted*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &Counted(); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(sMade.load(), 1);
  for (TCounted* value : seen) EXPECT_EQ(value, &Counted());
  EXPECT_EQ(Counted().value, 7);

  // A child that ends through exit runs the static destructors: the value's is not among them.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(Counted().value == 7 ? 0 : 1);
  EXPECT_EQ(ChildStatus(child), 0);
}

// A lock that another thread holds while the process forks, over a change it is making: with
// the hooks the fork waits for the change, and the child finds the lock free and its own
// bookkeeping done.
struct THooked {
  explicit THooked(int first) : state(first) {}
  void ForkPrepare() { lock.lock(); }
  void ForkParent() { lock.unlock(); }
  void ForkChild() {
    ++childForks;
    lock.unlock();
  }
  std::mutex lock;
  int state;
  int childForks = 0;
};

THooked& Hooked() {
  static pvbase::TProcessStatic<THooked> sHooked(5);
  return *sHooked;
}

TEST(ProcessStatic, ForkHooksHandTheChildAFreeLockOverAWholeValue) {
  THooked& hooked = Hooked();
  hooked.state = 5;  // as the first round left it when the test is repeated
  std::atomic<bool> holding{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    {
      std::lock_guard hold(hooked.lock);
      holding = true;
      std::this_thread::sleep_for(100ms);
      hooked.state = 6;
    }
    // Alive until the fork is done: a thread ended but not joined at the fork would be one the
    // child can never join, which a thread checker reports.
    while (!forked) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    if (!hooked.lock.try_lock()) _exit(1);
    _exit(hooked.state == 6 && hooked.childForks == 1 ? 0 : 2);
  }
  forked = true;
  holder.join();
  ASSERT_GE(child, 0);
  EXPECT_EQ(ChildStatus(child), 0);
  EXPECT_EQ(hooked.state, 6);
  EXPECT_EQ(hooked.childForks, 0);
  ASSERT_TRUE(hooked.lock.try_lock());
  hooked.lock.unlock();
}

// A value remade in the child: a lock held in the parent by a thread the child does not have is
// a new, free one there.
struct TRemade {
  static constexpr bool kRemadeInChild = true;
  std::mutex lock;
  int state = 0;
};

TRemade& Remade() {
  static pvbase::TProcessStatic<TRemade> sRemade;
  return *sRemade;
}

TEST(ProcessStatic, AValueRemadeInTheChildStartsAfresh) {
  TRemade& remade = Remade();
  remade.state = 9;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard hold(remade.lock);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (&Remade() != &remade || !remade.lock.try_lock()) _exit(1);
    _exit(remade.state == 0 ? 0 : 2);
  }
  release = true;
  holder.join();
  EXPECT_EQ(ChildStatus(child), 0);
  EXPECT_EQ(remade.state, 9);
}

}  // namespace
