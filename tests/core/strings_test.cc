// Text buffers: growth without loss, caps, replace and failed growth.
#include <string>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "log_capture.h"
#include "quar/strings.h"

namespace {

TEST(QuarStr, GrowsPastCapacityWithoutLosingText)
{
  quartest::LiveCounts counts;
  // Empty pieces still add their separator and round number, so appends of very different lengths
  // hit the growth limit at different points.
  const char *pieces[] = {"$RATTM,", "01,", "1234.5,", "087.3,T,", "", "x", "a much longer field of text that exceeds the start"};
  // The starts include 0 and 1, where there is no room for even one character besides the
  // terminator and the first append must grow.
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{8}, size_t{128}}) {
    struct quar_str *buf = quar_str_create(capacity);
    ASSERT_NE(buf, nullptr) << "capacity " << capacity;
    std::string expect;
    for (int round = 0; round < 40; ++round) {
      for (const char *piece : pieces) {
        // Takes the address of buf because growing may replace the whole buffer. Any copy of the
        // old pointer is stale after an append.
        int n = quar_str_append(&buf, 0, "%s|%d;", piece, round);
        // In round 3 the piece "01," adds "01,|3;".
        expect += piece + std::string("|") + std::to_string(round) + ";";
        // The return value is the length of the whole text so far, not of the piece just added.
        ASSERT_EQ(n, static_cast<int>(expect.size())) << "capacity " << capacity << " piece " << piece;
      }
    }
    EXPECT_EQ(std::string(quar_str_buffer(buf)), expect) << "capacity " << capacity;
    EXPECT_EQ(quar_str_strlen(buf), expect.size()) << "capacity " << capacity;
    // Strictly greater, since the size includes the byte for the terminator.
    EXPECT_GT(quar_str_size(buf), expect.size()) << "capacity " << capacity;
    quar_free(buf);
  }
  EXPECT_NO_LEAKS(counts);
}

// Appends one character at a time and counts how often the capacity changes. Doubling from 16
// passes 100001 bytes after 13 changes (16 * 8192 = 131072), while adding a fixed 16 bytes would
// take about 6250. The bound of 20 leaves room for other factors but not for linear growth.
TEST(QuarStr, GrowthIsGeometric)
{
  struct quar_str *buf = quar_str_create(16);
  ASSERT_NE(buf, nullptr);
  int capacity_changes = 0;
  size_t last = quar_str_size(buf);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(quar_str_append(&buf, 0, "%c", 'a' + i % 26), i + 1);
    if (quar_str_size(buf) != last) {
      ++capacity_changes;
      last = quar_str_size(buf);
    }
  }
  EXPECT_LE(capacity_changes, 20) << "final capacity " << last;
  quar_free(buf);
}

TEST(QuarStr, MaxLengthBehaviour)
{
  struct Case {
    // Capacities count the terminator: 8 bytes hold 7 characters.
    size_t capacity;
    // 0 grows without limit, -1 doesn't grow, and a positive value caps the storage in bytes. With
    // 8 and 12, "abc" is followed by 8 more characters, which makes 11 plus the terminator.
    ssize_t max_length;
    const char *start, *append;
    const char *expect;
    size_t max_capacity; // the storage never exceeds this (0: no bound)
  } cases[] = {
      {8, 0, "abc", "defghijklmnop", "abcdefghijklmnop", 0},     // no limit
      {8, -1, "abc", "defghijklmnop", "abcdefg", 8},             // never grows: cut at capacity
      {8, -1, "", "1234567", "1234567", 8},                      // exactly fits
      {8, 12, "abc", "defghijklmnop", "abcdefghijk", 12},        // grows up to the cap, then cut
      {8, 100, "abc", "defghijklmnop", "abcdefghijklmnop", 100}, // the cap is not reached
      {16, 8, "abc", "defghijklmnop", "abcdefghijklmno", 16},    // the cap does not shrink the storage
      {4, 4, "ab", "cd", "abc", 4},
  };
  for (const auto &c : cases) {
    struct quar_str *buf = quar_str_create(c.capacity);
    ASSERT_NE(buf, nullptr);
    // Each start text fits its capacity, so the buffer still has its first size when the append
    // under test runs.
    quar_str_set(&buf, 0, "%s", c.start);
    int n = quar_str_append(&buf, c.max_length, "%s", c.append);
    std::string label = std::string("capacity ") + std::to_string(c.capacity) + " max " +
                        std::to_string(c.max_length) + " start '" + c.start + "' append '" + c.append + "'";
    EXPECT_STREQ(quar_str_buffer(buf), c.expect) << label;
    // A cut append returns the length that was kept, not the length that was wanted as snprintf
    // would.
    EXPECT_EQ(n, static_cast<int>(std::string(c.expect).size())) << label;
    EXPECT_EQ(quar_str_strlen(buf), std::string(c.expect).size()) << label;
    if (c.max_capacity) {
      EXPECT_LE(quar_str_size(buf), c.max_capacity) << label;
    }
    quar_free(buf);
  }
}

TEST(QuarStr, SetReplacesAndResetEmpties)
{
  struct quar_str *buf = quar_str_create(4);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(quar_str_set(&buf, 0, "first %d", 1), 7);
  // Set grows as append does, but the result counts from zero: 29 is the new text alone, without
  // the 7 characters of the first.
  EXPECT_EQ(quar_str_set(&buf, 0, "a far longer second text %s", "here"), 29);
  EXPECT_STREQ(quar_str_buffer(buf), "a far longer second text here");
  // Shorter than what it replaces, so the terminator has to move back or the old tail would show.
  EXPECT_EQ(quar_str_set(&buf, 0, "%s", "short"), 5);
  EXPECT_STREQ(quar_str_buffer(buf), "short");
  quar_str_reset(buf);
  EXPECT_STREQ(quar_str_buffer(buf), "");
  EXPECT_EQ(quar_str_strlen(buf), 0u);
  quar_free(buf);
  // Both readers accept null and treat it as an empty buffer.
  EXPECT_STREQ(quar_str_buffer(nullptr), "");
  EXPECT_EQ(quar_str_strlen(nullptr), 0u);
}

TEST(QuarStr, FailedGrowKeepsTheOldText)
{
  quartest::LogCapture log;
  quartest::LiveCounts counts;
  // Runs the same failure through append and then through set, as set could easily clear the text
  // before it knows that it can grow.
  for (int append : {1, 0}) {
    struct quar_str *buf = quar_str_create(8);
    ASSERT_NE(buf, nullptr);
    quar_str_set(&buf, 0, "keep");
    // Kept to show that a failed grow leaves the caller's pointer alone and doesn't null or
    // replace it.
    struct quar_str *before = buf;
    quar_memory_fail_after(0);
    int n = append ? quar_str_append(&buf, 0, "%s", "this does not fit in eight bytes")
                   : quar_str_set(&buf, 0, "%s", "this does not fit in eight bytes");
    quar_memory_fail_after(-1);
    EXPECT_EQ(n, -1) << "append " << append;
    EXPECT_EQ(buf, before) << "append " << append;
    EXPECT_STREQ(quar_str_buffer(buf), "keep") << "append " << append;
    // The length must match the kept text too; a length already raised for the new text would
    // misplace the next append.
    EXPECT_EQ(quar_str_strlen(buf), 4u) << "append " << append;
    // Still usable afterwards.
    EXPECT_EQ(quar_str_append(&buf, 0, "%s", " and more text"), 18) << "append " << append;
    quar_free(buf);
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(QuarStr, NullBufferIsRejected)
{
  quartest::LogCapture log;
  // Two different nulls: a valid address holding a null buffer, and no address at all. Both give
  // -1, and append doesn't create a buffer for the caller.
  struct quar_str *none = nullptr;
  EXPECT_EQ(quar_str_append(&none, 0, "x"), -1);
  EXPECT_EQ(quar_str_append(nullptr, 0, "x"), -1);
}

} // namespace
