// Permanent values: counts kept per thread add up to what the retains and releases make, also
// after the threads that made them have ended, and a permanent value is never freed.
#include <gtest/gtest.h>

#include <latch>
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
