// Opening through a grant while the tree changes underneath: a directory on the way to a granted
// file is swapped for a symbolic link to a directory outside every grant, again and again, while
// the file is opened; inotify counts every open of what lies outside.
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/grant_testing.h"
#include "platform/sandbox/open_for_reading_internal.h"
#include "platform/sandbox/sandbox.h"

namespace {

// Calls per run (each opens the file and lists its directory): enough for the swap to land
// inside the calls thousands of times.
constexpr int kRaceCalls = 5000;
// Directories between the swapped one and the file: the deeper, the longer the time between
// resolving the swapped directory and opening through it, so the more often a swap lands there.
constexpr int kRaceDepth = 16;

// The number of IN_OPEN events queued on an inotify descriptor.
int CountOpens(int inotify) {
  int opens = 0;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(inotify, buffer, sizeof buffer);
    if (n <= 0) return opens;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens;
      if (event->mask & IN_Q_OVERFLOW) opens += 1000000;  // lost count: fail loudly
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

//   granted/sub/d/.../d/font.ttf   (granted/ is granted)
//   outside/d/.../d/font.ttf       (never granted; watched)
//   swap -> outside        (exchanged with granted/sub, over and over)
class OpenForReadingRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { pvsandbox::ForceOpenWithoutOpenat2(GetParam()); }
  void TearDown() override { pvsandbox::ForceOpenWithoutOpenat2(false); }
};
INSTANTIATE_TEST_SUITE_P(Ways, OpenForReadingRace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& way) {
                           return way.param ? "WithoutOpenat2" : "Openat2";
                         });

TEST_P(OpenForReadingRace, ADirectorySwappedForALinkOpensNothingOutside) {
  TPrivateRuntimeDirectory runtime;
  ASSERT_FALSE(runtime.Path().empty());
  PVSandboxRevokeAllGrants();
  const std::string root = runtime.Path();
  const std::string granted = root + "/granted", sub = granted + "/sub",
                    outside = root + "/outside";
  const std::string swap = root + "/swap";
  for (const std::string& dir : {granted, sub, outside}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string deep;
  for (int i = 0; i < kRaceDepth; ++i) {
    deep += "/d";
    ASSERT_EQ(mkdir((sub + deep).c_str(), 0700), 0);
    ASSERT_EQ(mkdir((outside + deep).c_str(), 0700), 0);
  }
  Touch(sub + deep + "/font.ttf");
  Touch(outside + deep + "/font.ttf");
  ASSERT_EQ(symlink(outside.c_str(), swap.c_str()), 0);
  ASSERT_TRUE(Grant(granted));

  const pvbase::TUniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(inotify);
  // A watch on a directory reports opens of the directory itself and of the files in it.
  ASSERT_GE(inotify_add_watch(inotify.Get(), (outside + deep).c_str(), IN_OPEN), 0);

  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  int opened = 0, refused = 0, outsideOpens = 0;
  const std::string directory = sub + deep, file = directory + "/font.ttf";
  const auto count = [&](int fd) {
    if (fd >= 0) {
      ++opened;
      close(fd);
    } else {
      ++refused;
    }
  };
  for (int i = 0; i < kRaceCalls; ++i) {
    count(PVSandboxOpenForReading(file.c_str()));
    count(PVSandboxOpenDirectoryForListing(directory.c_str()));
    // Read after every call: inotify folds an event into an identical one still queued.
    outsideOpens += CountOpens(inotify.Get());
  }
  stop = true;
  swapper.join();

  outsideOpens += CountOpens(inotify.Get());
  EXPECT_EQ(outsideOpens, 0) << opened << " opened, " << refused << " refused, " << swaps
                             << " swaps";
  // Both states were seen, so the swap did land among the calls.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
  PVSandboxRevokeAllGrants();
}

}  // namespace
