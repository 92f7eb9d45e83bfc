#include "platform/base/nesting_guard.h"

#include <gtest/gtest.h>

namespace {

// Enters up to the limit and no further; each guard gives back exactly the level it took, so
// a refused level leaves the depth of the levels around it intact.
TEST(NestingGuard, EntersUpToTheLimitAndRestoresTheDepth) {
  int depth = 0;
  {
    const pvbase::TNestingGuard first(depth, 2);
    const pvbase::TNestingGuard second(depth, 2);
    EXPECT_TRUE(first.Entered());
    EXPECT_TRUE(second.Entered());
    EXPECT_EQ(depth, 2);
    {
      const pvbase::TNestingGuard third(depth, 2);
      EXPECT_FALSE(third.Entered());
      EXPECT_EQ(depth, 2);
    }
    EXPECT_EQ(depth, 2);
  }
  EXPECT_EQ(depth, 0);
  const pvbase::TNestingGuard none(depth, 0);
  EXPECT_FALSE(none.Entered());
  EXPECT_EQ(depth, 0);
}

}  // namespace
