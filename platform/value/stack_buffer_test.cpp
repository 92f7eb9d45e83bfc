/*
 * Checks that a buffer with inline room for a few elements zero-fills new ones and keeps the
 * survivors when its count crosses that room in either direction.
 */
#include "platform/value/stack_buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(StackBuffer, ACountedBufferStartsWithThatManyZeroElements) {
  // Counts 4 and 5 straddle the inline capacity: 4 still fits, 5 is the first on the heap.
  for (uint64_t count : {0u, 1u, 4u, 5u, 9u}) {
    const TStackBuffer<const void*, 4> buffer(count);
    EXPECT_EQ(buffer.GetCount(), count);
    EXPECT_EQ(buffer.UsesHeap(), count > 4) << count;
    for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(buffer[i], nullptr) << count << " " << i;
  }
}

TEST(StackBuffer, ElementsSurviveTheMoveToTheHeapAndBack) {
  TStackBuffer<const void*, 2> buffer(2);
  int a = 0, b = 0;
  buffer[0] = &a;
  buffer[1] = &b;
  buffer.SetCount(5);
  ASSERT_TRUE(buffer.UsesHeap());
  EXPECT_EQ(buffer[0], &a);
  EXPECT_EQ(buffer[1], &b);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(buffer[i], nullptr) << i;
  buffer.SetCount(1);
  EXPECT_FALSE(buffer.UsesHeap());
  EXPECT_EQ(buffer[0], &a);
}

}  // namespace
