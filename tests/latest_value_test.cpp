// SPDX-License-Identifier: Apache-2.0
// The hand-over from the round completion to the snapshot builds: the reader
// gets the newest value published, each one once, and never a slot the
// writer is filling.
#include <gtest/gtest.h>

#include "device/latest_value.h"

namespace {

TEST(LatestValue, GivesNothingBeforeTheFirstValueAndEachValueOnce) {
  LatestValue<int> handover;
  EXPECT_FALSE(handover.take());
  handover.next() = 1;
  handover.publish();
  ASSERT_TRUE(handover.take());
  EXPECT_EQ(handover.latest(), 1);
  EXPECT_FALSE(handover.take());
  EXPECT_EQ(handover.latest(), 1);
}

TEST(LatestValue, GivesTheNewestOfSeveralPublishedBetweenTakes) {
  LatestValue<int> handover;
  for (int n = 1; n <= 5; ++n) {
    handover.next() = n;
    handover.publish();
  }
  ASSERT_TRUE(handover.take());
  EXPECT_EQ(handover.latest(), 5);
  EXPECT_FALSE(handover.take());
}

// What the reader holds stays as it is however often the writer publishes:
// the writer fills only the two other slots.
TEST(LatestValue, TheWriterNeverFillsTheSlotTheReaderHolds) {
  LatestValue<int> handover;
  handover.next() = 1;
  handover.publish();
  ASSERT_TRUE(handover.take());
  const int* held = &handover.latest();
  for (int n = 2; n <= 10; ++n) {
    EXPECT_NE(&handover.next(), held) << n;
    handover.next() = n;
    handover.publish();
    EXPECT_EQ(*held, 1) << n;
  }
  ASSERT_TRUE(handover.take());
  EXPECT_EQ(handover.latest(), 10);
}

}  // namespace
