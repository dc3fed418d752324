// Host memory: zeroing, counting, overflow and failure injection.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "log_capture.h"
#include "quar/memory.h"

namespace {

// Turns failure injection off whatever way the test leaves.
struct FailAfter {
  // n is how many more allocations on this thread succeed before failures start, so 0 makes the
  // very next one fail.
  explicit FailAfter(long n) { quar_memory_fail_after(n); }
  ~FailAfter() { quar_memory_fail_after(-1); }
};

TEST(Memory, CallocIsZeroedAndCounted)
{
  quartest::LiveCounts counts;
  for (size_t size : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
    // Read again for each size, so a block left behind by one size is reported there and does not
    // disturb the next.
    long before = quar_memory_live_count();
    auto *p = static_cast<unsigned char *>(quar_calloc(1, size));
    ASSERT_NE(p, nullptr) << "size: " << size;
    EXPECT_EQ(quar_memory_live_count(), before + 1) << "size: " << size;
    // Nonzero bytes are tallied and checked once, so a bad megabyte gives one failure message and
    // not a million.
    size_t nonzero = 0;
    for (size_t i = 0; i < size; ++i)
      nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "size: " << size;
    quar_free(p);
    EXPECT_EQ(quar_memory_live_count(), before) << "size: " << size;
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(Memory, ZeroSizeGivesAFreeableBlock)
{
  quartest::LiveCounts counts;
  // The product is 0, yet the result must not be null, so a caller can still take null to mean
  // failure.
  void *p = quar_calloc(0, 16);
  ASSERT_NE(p, nullptr);
  quar_free(p);
  quar_free(nullptr); // no-op
  EXPECT_NO_LEAKS(counts);
}

TEST(Memory, StrdupCopiesAndNullGivesNull)
{
  quartest::LiveCounts counts;
  char source[] = "radar-north";
  char *copy = quar_strdup(source);
  ASSERT_NE(copy, nullptr);
  // Changing the source shows that the copy has storage of its own; an alias would now read
  // "Xadar-north".
  source[0] = 'X';
  EXPECT_STREQ(copy, "radar-north");
  quar_free(copy);
  EXPECT_EQ(quar_strdup(nullptr), nullptr);
  EXPECT_NO_LEAKS(counts);
}

TEST(Memory, ReallocKeepsContentAndAccounting)
{
  quartest::LiveCounts counts;
  auto *p = static_cast<char *>(quar_realloc(nullptr, 8)); // acts as a new block
  ASSERT_NE(p, nullptr);
  // Seven letters and the terminating NUL fill the 8 bytes exactly, and the string comparison
  // after the resize needs that NUL.
  std::memcpy(p, "abcdefg", 8);
  long live = quar_memory_live_count();
  p = static_cast<char *>(quar_realloc(p, 100000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abcdefg");
  EXPECT_EQ(quar_memory_live_count(), live) << "a resize is not a new block";
  quar_free(p);
  EXPECT_NO_LEAKS(counts);
}

TEST(Memory, OverflowingCallocFailsAndLogsCaller)
{
  quartest::LogCapture log;
  struct Case {
    // Each product wraps when multiplied as size_t: SIZE_MAX / 2 + 1 times 2 gives 0, and SIZE_MAX
    // squared gives 1. An unchecked multiplication would therefore ask for a tiny block and
    // succeed.
    size_t nmemb, size;
  } cases[] = {{SIZE_MAX, 2}, {SIZE_MAX / 2 + 1, 2}, {2, SIZE_MAX}, {SIZE_MAX, SIZE_MAX}};
  for (const auto &c : cases) {
    log.clear();
    // Called directly with a made-up location, so the log line can be checked against known
    // values; the directory part must be dropped.
    void *p = __quar_calloc(c.nmemb, c.size, "/src/dir/caller.cc", 77, "caller_fn");
    EXPECT_EQ(p, nullptr) << "nmemb " << c.nmemb << " size " << c.size;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "nmemb " << c.nmemb << " size " << c.size << "\n" << log.dump();
    EXPECT_EQ(lines[0].file, "caller.cc");
    EXPECT_EQ(lines[0].line, 77);
    EXPECT_EQ(lines[0].function, "caller_fn");
    EXPECT_GE(lines[0].level, 3) << lines[0];
  }
}

TEST(Memory, InjectedFailureReturnsNullAndLogsCallerLocation)
{
  quartest::LiveCounts counts;
  quartest::LogCapture log;
  // Declared last and so destroyed first: injection is off again before the log capture ends.
  FailAfter fail(0);
  struct Call {
    const char *what;
    // Lambdas without captures convert to this plain pointer type, which is why the strdup result
    // is cast to void *.
    void *(*run)();
  } calls[] = {
      {"calloc", [] { return __quar_calloc(1, 32, "/a/b/mod_x.cc", 11, "fn_calloc"); }},
      {"realloc", [] { return __quar_realloc(nullptr, 32, "/a/b/mod_x.cc", 11, "fn_calloc"); }},
      {"strdup", [] { return static_cast<void *>(__quar_strdup("text", "/a/b/mod_x.cc", 11, "fn_calloc")); }},
  };
  for (const auto &call : calls) {
    log.clear();
    EXPECT_EQ(call.run(), nullptr) << "call: " << call.what;
    auto lines = log.lines();
    // Has to stop the test on a mismatch, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << "call: " << call.what << "\n" << log.dump();
    EXPECT_EQ(lines[0].file, "mod_x.cc") << "call: " << call.what;
    EXPECT_EQ(lines[0].line, 11) << "call: " << call.what;
    EXPECT_EQ(lines[0].function, "fn_calloc") << "call: " << call.what;
    EXPECT_TRUE(lines[0].level == 3 || lines[0].level == 4) << lines[0];
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(Memory, FailAfterCountsSuccessesThenFailsUntilReset)
{
  quartest::LogCapture log;
  quartest::LiveCounts counts;
  for (long n : {0L, 1L, 3L}) {
    FailAfter fail(n);
    // All slots start as null, so the loop at the end can free all eight: failed allocations and
    // the two unused slots are no-ops.
    void *blocks[8] = {};
    // With n = 3, allocations 0 to 2 succeed and 3 to 5 fail, which shows that the failure lasts
    // and does not strike just once.
    for (long i = 0; i < 6; ++i) {
      blocks[i] = quar_calloc(1, 8);
      if (i < n)
        EXPECT_NE(blocks[i], nullptr) << "n " << n << " allocation " << i;
      else
        EXPECT_EQ(blocks[i], nullptr) << "n " << n << " allocation " << i;
    }
    // Reset by hand because the next allocation must succeed while the guard is still in scope;
    // the guard's own reset later changes nothing.
    quar_memory_fail_after(-1);
    void *after = quar_calloc(1, 8);
    EXPECT_NE(after, nullptr) << "n " << n << ": -1 turns injection off";
    quar_free(after);
    for (void *b : blocks)
      quar_free(b);
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(Memory, FailureInjectionIsPerThread)
{
  quartest::LogCapture log;
  FailAfter fail(0);
  void *other = nullptr;
  std::thread t([&] { other = quar_calloc(1, 8); });
  // The join must come before other is read, as it orders the thread's write before the check.
  t.join();
  EXPECT_NE(other, nullptr) << "another thread is not affected";
  EXPECT_EQ(quar_calloc(1, 8), nullptr);
  quar_free(other);
}

TEST(Memory, FailedReallocLeavesBlockAsItWas)
{
  quartest::LogCapture log;
  quartest::LiveCounts counts;
  auto *p = static_cast<char *>(quar_calloc(1, 16));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "keep me");
  {
    FailAfter fail(0);
    // The result is only compared, never stored in p, which still holds the one pointer to the old
    // block.
    EXPECT_EQ(quar_realloc(p, 1 << 20), nullptr);
  }
  EXPECT_STREQ(p, "keep me");
  quar_free(p);
  EXPECT_NO_LEAKS(counts);
}

} // namespace
