#include "platform/base/helper_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/sanitizer_build.h"

namespace {

constexpr bool kThreadSanitizer = GM_THREAD_SANITIZER;

// Every thread of a job waits for the others, up to a deadline: the job ends with all of them in
// it at once, or with fewer when some never came.
struct TMeeting {
  explicit TMeeting(int threads) : expected(threads) {}
  const int expected;
  std::atomic<int> arrived{0};
  std::atomic<int> returned{0};

  static void Attend(void* context) {
    auto& meeting = *static_cast<TMeeting*>(context);
    meeting.arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (meeting.arrived.load() < meeting.expected &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(5));  // a helper still in the job when the caller is done
    meeting.returned.fetch_add(1);
  }
};

TEST(HelperThreads, AJobRunsOnTheCallerAndItsHelpersAtOnceAndAllHaveReturned) {
  for (const int helpers : {0, 1, 3, 3, 7}) {  // the second 3 finds its threads parked
    TMeeting meeting(helpers + 1);
    pvbase::RunOnHelperThreads(helpers, TMeeting::Attend, &meeting);
    EXPECT_EQ(meeting.arrived.load(), helpers + 1) << helpers << " helpers";
    EXPECT_EQ(meeting.returned.load(), meeting.arrived.load()) << "returned before a helper did";
  }
}

TEST(HelperThreads, CallersAtOnceEachGetTheirHelpers) {
  constexpr int kCallers = 4;
  std::vector<std::unique_ptr<TMeeting>> meetings;
  for (int i = 0; i < kCallers; ++i) meetings.push_back(std::make_unique<TMeeting>(3));
  std::vector<std::thread> callers;
  for (auto& meeting : meetings) {
    callers.emplace_back(
        [&meeting] { pvbase::RunOnHelperThreads(2, TMeeting::Attend, meeting.get()); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& meeting : meetings) {
    EXPECT_EQ(meeting->arrived.load(), 3);
    EXPECT_EQ(meeting->returned.load(), 3);
  }
}

TEST(HelperThreads, AForkedChildGetsHelpersOfItsOwn) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded fork";
  TMeeting warm(3);
  pvbase::RunOnHelperThreads(2, TMeeting::Attend, &warm);  // the parent's threads are parked now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a child waiting for threads it does not have must not hang the run
    TMeeting meeting(3);
    pvbase::RunOnHelperThreads(2, TMeeting::Attend, &meeting);
    _exit(meeting.arrived.load() == 3 && meeting.returned.load() == 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
