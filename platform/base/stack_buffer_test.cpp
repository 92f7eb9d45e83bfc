#include "platform/base/stack_buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(StackBuffer, ACountedBufferStartsWithThatManyZeroElements) {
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

// Every growth path, from each starting count: each element comes into use as zero (the inline
// storage is dirtied first, so an element that was never cleared shows), and the elements kept
// across the growth keep their values.
TEST(StackBuffer, EveryGrowthPathAddsZeroElementsAndKeepsTheOthers) {
  struct Case {
    uint64_t start, grown;
    const char* label;
  };
  const Case cases[] = {
      {0, 3, "empty to inline"},        {1, 4, "inline to full inline"}, {2, 7, "inline to heap"},
      {4, 5, "full inline to heap"},    {5, 9, "heap to larger heap"},   {0, 6, "empty to heap"},
      {6, 7, "heap by one more"},
  };
  for (const Case& c : cases) {
    TStackBuffer<uint32_t, 4> buffer(c.start);
    for (uint64_t i = 0; i < c.start; ++i) buffer[i] = 0xA0 + static_cast<uint32_t>(i);
    // Poison the unused inline elements behind the buffer's back.
    if (!buffer.UsesHeap()) {
      for (uint64_t i = c.start; i < 4; ++i) buffer.Data()[i] = 0xDEAD;
    }
    buffer.SetCount(c.grown);
    ASSERT_EQ(buffer.GetCount(), c.grown) << c.label;
    EXPECT_EQ(buffer.UsesHeap(), c.grown > 4) << c.label;
    // No room to spare: a caller that doubles its count holds twice its elements, not four times.
    EXPECT_EQ(buffer.HeapBytes(), c.grown > 4 ? c.grown * sizeof(uint32_t) : 0) << c.label;
    for (uint64_t i = 0; i < c.start; ++i) EXPECT_EQ(buffer[i], 0xA0 + i) << c.label << " " << i;
    for (uint64_t i = c.start; i < c.grown; ++i) EXPECT_EQ(buffer[i], 0u) << c.label << " " << i;
  }
}

TEST(StackBuffer, ShrinkingAndGrowingWithinTheInlineStorageBringsElementsBack) {
  TStackBuffer<uint32_t, 4> buffer(3);
  buffer[2] = 7;
  buffer.SetCount(1);
  buffer.SetCount(3);
  EXPECT_EQ(buffer[2], 7u);
  EXPECT_EQ(buffer[1], 0u);
}

TEST(StackBuffer, TheDefaultBufferHasNoElementsAndClearedInlineStorage) {
  TStackBuffer<uint32_t, 4> buffer;
  EXPECT_EQ(buffer.GetCount(), 0u);
  buffer.SetCount(4);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(buffer[i], 0u) << i;
}

}  // namespace
