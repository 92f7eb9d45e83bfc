/*
 * Follows real descriptors through construction, moves and release, asking the kernel each time
 * whether the number is still open.
 */
#include "platform/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// F_GETFD only reads the descriptor's flags, and fails for a number that is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnScopeEndAndMovesOwnership) {
  int raw = -1;
  {
    pvbase::TUniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.Get();
    ASSERT_TRUE(IsOpen(raw));
    pvbase::TUniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    pvbase::TUniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOn) {
  pvbase::TUniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = a.Release();
  EXPECT_FALSE(a.Valid());
  EXPECT_TRUE(IsOpen(raw));
  // Takes the raw number back, so that it is closed when the test ends.
  pvbase::TUniqueFd again(raw);
}

}  // namespace
