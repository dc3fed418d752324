// Time-based UUIDs: layout, known vector, time round trip, uniqueness.
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "log_capture.h"
#include "quar/memory.h"
#include "quar/uuid.h"

namespace {

// Returns a copy, as the buffer is local, and a fixed mark if the conversion fails, so it can be
// used freely in failure messages.
std::string text_of(const struct quar_uuid *uuid)
{
  char buf[QUAR_UUID_STR_LEN];
  return quar_uuid_to_str(uuid, buf, sizeof buf) ? std::string(buf) : std::string("(none)");
}

TEST(Uuid, KnownVectorAndLayout)
{
  // 2022-02-22 19:22:22 UTC is 0x1EC9414C232AB00 intervals since 1582-10-15.
  struct timeval when = {1645557742, 0};
  struct quar_uuid *uuid = quar_uuid_generate_time(&when);
  ASSERT_NE(uuid, nullptr);
  std::string text = text_of(uuid);
  // The count is stored low part first: 1EC 9414 C232AB00 becomes c232ab00, 9414 and then 1ec
  // behind the version digit 1. These 19 characters depend on the time alone; the rest varies from
  // call to call and is checked just for its form.
  EXPECT_EQ(text.substr(0, 19), "c232ab00-9414-11ec-") << "uuid: " << text;
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << "uuid: " << text;
  EXPECT_EQ(uuid->bytes[6] >> 4, 1) << "version; uuid: " << text;
  // The top two bits must be 10, which is why the fourth group in the pattern starts with 8, 9, a
  // or b.
  EXPECT_EQ(uuid->bytes[8] & 0xc0, 0x80) << "variant; uuid: " << text;
  // Byte 10 is the first of the node's six. Network cards don't have this bit set in their own
  // addresses, so a random node can't be taken for a real one.
  EXPECT_EQ(uuid->bytes[10] & 0x01, 0x01) << "random node has the multicast bit; uuid: " << text;
  quar_free(uuid);
}

TEST(Uuid, TimeRoundTripsExactly)
{
  // Times before 1970 are included: {-1, 500000} is half a second before the epoch, since the
  // microseconds count upwards from the negative second. The unit of a UUID is 100 ns, so a
  // microsecond is 10 units and nothing is rounded.
  const struct timeval cases[] = {
      {0, 0},          {0, 1},         {1645557742, 0},  {1700000000, 999999}, {1766570400, 123456},
      {-1, 500000},    {-12219292800, 0}, // 1582-10-15, the first instant
      {4102444800, 42}, // 2100-01-01
      {1234567890, 654321},
  };
  quartest::LiveCounts counts;
  for (const auto &when : cases) {
    struct quar_uuid *uuid = quar_uuid_generate_time(&when);
    ASSERT_NE(uuid, nullptr) << "time " << when.tv_sec << "." << when.tv_usec;
    // Odd start values, so a call that returns 0 without writing the time is noticed.
    struct timeval back = {123, 456};
    EXPECT_EQ(quar_uuid_get_time(uuid, &back), 0) << "time " << when.tv_sec << "." << when.tv_usec;
    EXPECT_EQ(back.tv_sec, when.tv_sec) << "time " << when.tv_sec << "." << when.tv_usec << " uuid " << text_of(uuid);
    EXPECT_EQ(back.tv_usec, when.tv_usec) << "time " << when.tv_sec << "." << when.tv_usec << " uuid " << text_of(uuid);
    quar_free(uuid);
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(Uuid, OutOfRangeTimeIsRefused)
{
  quartest::LogCapture log;
  // One second before the first instant the format knows, and a time past its 60-bit count: 2^60
  // units of 100 ns are about 115 billion seconds.
  const struct timeval cases[] = {{-12219292801, 0}, {200000000000LL, 0}};
  for (const auto &when : cases)
    EXPECT_EQ(quar_uuid_generate_time(&when), nullptr) << "time " << when.tv_sec;
  EXPECT_EQ(quar_uuid_generate_time(nullptr), nullptr);
}

// All threads ask for the same microsecond, which has just 10 distinct time values for 20000
// UUIDs. The time must still read back exactly, so the difference has to come largely from the
// clock sequence or node.
TEST(Uuid, SameInstantGivesDifferentUuidsAcrossThreads)
{
  constexpr int kThreads = 4, kPerThread = 5000;
  struct timeval when = {1766570400, 250000};
  std::mutex mutex;
  std::set<std::string> seen;
  long failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Results are gathered per thread and merged at the end, so the lock doesn't space out the
      // calls that are meant to collide.
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i) {
        struct quar_uuid *uuid = quar_uuid_generate_time(&when);
        // A null isn't counted in failures, but it leaves the set short and so fails the size
        // check below.
        if (!uuid)
          continue;
        struct timeval back;
        if (quar_uuid_get_time(uuid, &back) != 0 || back.tv_sec != when.tv_sec || back.tv_usec != when.tv_usec)
          mine.push_back("bad time");
        mine.push_back(text_of(uuid));
        quar_free(uuid);
      }
      // Guards both seen and failures, which all threads share.
      std::lock_guard lock(mutex);
      for (auto &s : mine) {
        if (s == "bad time")
          ++failures;
        else
          seen.insert(s);
      }
    });
  // After the joins no thread writes any more, so the results can be read without the lock.
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
  // The set drops equal texts, so a single duplicate makes it smaller than 4 * 5000.
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread}) << "duplicates among UUIDs of one instant";
}

TEST(Uuid, GetTimeRefusesNullAndOtherVersions)
{
  // Values other than zero, to show that a refused call clears the result and doesn't just leave
  // it.
  struct timeval back = {99, 99};
  EXPECT_EQ(quar_uuid_get_time(nullptr, &back), -1);
  EXPECT_EQ(back.tv_sec, 0);
  EXPECT_EQ(back.tv_usec, 0);
  struct timeval when = {1700000000, 1};
  struct quar_uuid *uuid = quar_uuid_generate_time(&when);
  ASSERT_NE(uuid, nullptr);
  struct quar_uuid v4 = *uuid;
  // Swaps the version digit and keeps the four time bits beside it: 0x11 becomes 0x41. Nothing
  // else differs from a UUID that is accepted.
  v4.bytes[6] = static_cast<unsigned char>((v4.bytes[6] & 0x0f) | 0x40);
  back = {99, 99};
  EXPECT_EQ(quar_uuid_get_time(&v4, &back), -1) << "uuid: " << text_of(&v4);
  EXPECT_EQ(back.tv_sec, 0);
  EXPECT_EQ(back.tv_usec, 0);
  EXPECT_EQ(quar_uuid_get_time(uuid, nullptr), -1);
  quar_free(uuid);
}

TEST(Uuid, ToStrNeedsRoomForTheWholeText)
{
  struct timeval when = {1700000000, 1};
  struct quar_uuid *uuid = quar_uuid_generate_time(&when);
  ASSERT_NE(uuid, nullptr);
  // 36 is the edge: the characters would fit, but not the terminator.
  for (size_t size : {size_t{0}, size_t{1}, size_t{36}}) {
    char buf[64];
    // The buffer is larger than the size passed in and filled with a marker, so a write despite
    // the refusal can be seen without overrunning it.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(quar_uuid_to_str(uuid, buf, size), nullptr) << "size " << size;
    EXPECT_EQ(buf[0], '#') << "nothing written; size " << size;
  }
  char buf[QUAR_UUID_STR_LEN];
  // On success the caller's own buffer is returned, so the call can be used directly as an
  // argument.
  EXPECT_EQ(quar_uuid_to_str(uuid, buf, sizeof buf), buf);
  EXPECT_EQ(std::strlen(buf), 36u);
  EXPECT_EQ(quar_uuid_to_str(nullptr, buf, sizeof buf), nullptr);
  quar_free(uuid);
}

TEST(Uuid, FailedAllocationGivesNull)
{
  quartest::LogCapture log;
  struct timeval when = {1700000000, 1};
  quar_memory_fail_after(0);
  struct quar_uuid *uuid = quar_uuid_generate_time(&when);
  quar_memory_fail_after(-1);
  EXPECT_EQ(uuid, nullptr);
  // The failure must also leave a line in the log, not just a null.
  EXPECT_FALSE(log.lines().empty());
}

} // namespace
