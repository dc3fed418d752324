// Test helper: proves that a test gave back every host allocation and
// reference-counted object it made.
#ifndef QUARTEST_LIVE_COUNTS_H
#define QUARTEST_LIVE_COUNTS_H

#include <chrono>

#include <gtest/gtest.h>

namespace quartest {

// Records quar_memory_live_count() and quar_refo_live_count() when made.
class LiveCounts {
public:
  LiveCounts();

  long memory_baseline() const { return memory_; }
  long objects_baseline() const { return objects_; }

  // Success once both counts are back at their baseline; waits up to
  // timeout for background threads to let go. The failure names both counts.
  ::testing::AssertionResult back_to_baseline(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) const;

private:
  long memory_;
  long objects_;
};

// A fixture whose TearDown expects both counts back at their value at SetUp.
class LeakCheckedTest : public ::testing::Test {
protected:
  void SetUp() override { counts_ = LiveCounts(); }
  void TearDown() override { EXPECT_TRUE(counts_.back_to_baseline()); }
  LiveCounts counts_;
};

} // namespace quartest

#define EXPECT_NO_LEAKS(counts) EXPECT_TRUE((counts).back_to_baseline())
#define ASSERT_NO_LEAKS(counts) ASSERT_TRUE((counts).back_to_baseline())

#endif // QUARTEST_LIVE_COUNTS_H
