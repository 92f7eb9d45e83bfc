// Permanent values: counts kept per thread add up to what the retains and releases make, also
// after the threads that made them have ended, and a permanent value is never freed.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/value/value.h"

namespace {

TEST(Permanent, CountsOfEveryThreadAddUp) {
  const PVString* string = PVStringCreateWithCString("counted per thread");
  ASSERT_TRUE(PVMakePermanent(string));
  EXPECT_EQ(PVGetRetainCount(string), 1);
  PVRetain(string);
  EXPECT_EQ(PVGetRetainCount(string), 2);

  // Each thread keeps some references and hands others to the main thread, which releases them:
  // a release on another thread than the retain.
  constexpr int kThreads = 8;
  constexpr int kRetains = 1000;
  constexpr int kKept = 10;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRetains; ++i) PVRetain(string);
      for (int i = 0; i < kRetains - 2 * kKept; ++i) PVRelease(string);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(PVGetRetainCount(string), 2 + kThreads * 2 * kKept);
  for (int i = 0; i < kThreads * kKept; ++i) PVRelease(string);
  EXPECT_EQ(PVGetRetainCount(string), 2 + kThreads * kKept);

  // The ended threads' counts stay in the sum when a new thread takes one of their blocks.
  std::thread([&] {
    for (int i = 0; i < kThreads * kKept; ++i) PVRelease(string);
    EXPECT_EQ(PVGetRetainCount(string), 2);
  }).join();
  EXPECT_EQ(PVGetRetainCount(string), 2);

  // Containers take and give back their references the same way.
  const void* one[] = {string};
  const PVArray* array = PVArrayCreate(one, 1, &kPVTypeArrayCallBacks);
  EXPECT_EQ(PVGetRetainCount(string), 3);
  PVRelease(array);
  PVRelease(string);
  PVRelease(string);  // the count reaches 0, yet a permanent value is not freed
  EXPECT_EQ(PVGetRetainCount(string), 0);
  EXPECT_EQ(PVStringGetLength(string), 18);
}

// Retains from a thread's destructors that run after the thread has handed its block back.
struct TRetainsAtThreadExit {
  std::vector<const void*> values;
  ~TRetainsAtThreadExit() {
    for (const void* value : values) PVRetain(value);
  }
};
thread_local TRetainsAtThreadExit tRetainsAtThreadExit;

// Values made permanent early and late (their counts sit in different chunks of a thread's
// block) count alike: on a thread, on the next thread that takes its block, and from a
// destructor that runs once the thread's block is gone.
TEST(Permanent, CountsAddUpInEveryChunkAndAfterAThreadsBlockIsGone) {
  std::vector<PVRef<const PVString>> made;
  for (int i = 0; i < 4200; ++i) {
    made.push_back(PVAdopt(PVStringCreateWithCString(("permanent " + std::to_string(i)).c_str())));
    ASSERT_TRUE(PVMakePermanent(made.back().get()));
  }
  const std::vector<const void*> chosen = {made.front().get(), made[made.size() / 2].get(),
                                           made.back().get()};
  const auto expectCounts = [&](PVIndex count, const char* when) {
    for (size_t i = 0; i < chosen.size(); ++i)
      EXPECT_EQ(PVGetRetainCount(chosen[i]), count) << when << ", value " << i;
  };
  std::thread([&] {
    for (const void* value : chosen) {
      for (int i = 0; i < 3; ++i) PVRetain(value);
    }
  }).join();
  expectCounts(4, "after a thread retained");
  std::thread([&] {
    for (const void* value : chosen) {
      for (int i = 0; i < 3; ++i) PVRelease(value);
    }
  }).join();
  expectCounts(1, "after the next thread released");
  std::thread([&] {
    tRetainsAtThreadExit.values =
        chosen;  // made before the thread's first count: destroyed after its block
    for (const void* value : chosen) PVRelease(PVRetain(value));
  }).join();
  expectCounts(2, "after retains at thread exit");
  for (const void* value : chosen) PVRelease(value);
  expectCounts(1, "at the end");
}

TEST(Permanent, OnlyCountedValuesBecomePermanent) {
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString("once"));
  ASSERT_TRUE(PVMakePermanent(string.get()));
  const struct {
    const char* what;
    const void* value;
  } refused[] = {{"null", nullptr},
                 {"the empty string", PVStringGetEmpty()},
                 {"true", PVBooleanGetTrue()},
                 {"a value already permanent", string.get()}};
  for (const auto& c : refused) EXPECT_FALSE(PVMakePermanent(c.value)) << c.what;
  EXPECT_EQ(PVGetRetainCount(PVStringGetEmpty()), INT64_MAX);
  EXPECT_EQ(PVGetRetainCount(string.get()), 1);
}

}  // namespace
