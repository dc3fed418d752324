// Host log rate limit: per call site and thread, at most N messages in one
// second; the rest are counted and reported once the second is over.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_rate.h"
#include "log_capture.h"
#include "quar/logger.h"

namespace {

using namespace std::chrono_literals;

// Sets a limit for the test and turns it off again.
class LogRate : public ::testing::Test {
protected:
  // Every expected count below follows from this 10: a flood of 50 gives ten messages and a count
  // of 40.
  void SetUp() override { quar_log_set_rate_limit(10); }
  // The limit outlives the fixture object, so without this it would still hold for tests that run
  // later in the same process.
  void TearDown() override { quar_log_set_rate_limit(0); }
};

// Logs n messages from one call site ("site.cc":line) numbered from first.
void flood(int line, int n, int first = 0)
{
  // All messages leave from this one statement, so the file and line passed as arguments are what
  // makes a call site. That lets one helper play several sites.
  for (int i = 0; i < n; ++i)
    quar_log(QUAR_LOG_WARNING, "site.cc", line, "flood", "Could not validate NMEA msg: #%d\n", first + i);
}

// Picks by line number alone. A count line carries the line of the site it reports, so it would be
// picked as well.
std::vector<std::string> messages(const quartest::LogCapture &log, int line)
{
  std::vector<std::string> out;
  for (const auto &l : log.lines())
    if (l.line == line)
      out.push_back(l.message);
  return out;
}

TEST_F(LogRate, FirstMessagesExactThenOneCountLineAfterTheSecond)
{
  quartest::LogCapture log;
  flood(10, 50);
  auto first = messages(log, 10);
  ASSERT_EQ(first.size(), 10u) << log.dump();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(first[i], "Could not validate NMEA msg: #" + std::to_string(i) + "\n");
  // A little more than the one second of the limit, so that the next message falls into a new
  // second.
  std::this_thread::sleep_for(1100ms);
  flood(10, 1, 50);
  auto after = log.lines();
  // Ten messages, the count line and message #50 make twelve. The count comes before the message
  // that set it off, so it stands next to the gap it describes.
  ASSERT_EQ(after.size(), 12u) << log.dump();
  EXPECT_EQ(after[10].message, "40 similar messages suppressed\n");
  EXPECT_EQ(after[10].file, "site.cc");
  EXPECT_EQ(after[10].line, 10);
  EXPECT_EQ(after[10].function, "flood");
  EXPECT_EQ(after[10].level, QUAR_LOG_WARNING);
  EXPECT_EQ(after[11].message, "Could not validate NMEA msg: #50\n") << "a new second starts with the message itself";
}

TEST_F(LogRate, CallSitesAndThreadsAreLimitedApart)
{
  quartest::LogCapture log;
  // The two sites take turns, so a limiter that remembered only the last site would start afresh
  // at each call and let all forty through.
  for (int i = 0; i < 20; ++i) {
    flood(20, 1, i);
    flood(21, 1, i);
  }
  std::thread other([] { flood(20, 20); });
  other.join();
  EXPECT_EQ(messages(log, 20).size(), 20u) << "ten per thread:\n" << log.dump();
  EXPECT_EQ(messages(log, 21).size(), 10u) << log.dump();
}

TEST_F(LogRate, QuietSiteIsReportedWhenAnotherLogs)
{
  quartest::LogCapture log;
  flood(30, 15);
  std::this_thread::sleep_for(1100ms);
  // The first site stays silent after its second is over. Its 5 suppressed messages (15 - 10) are
  // reported by the next message of this thread, though that comes from a different place.
  quar_log(QUAR_LOG_INFO, "other.cc", 1, "other", "something else\n");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 12u) << log.dump();
  EXPECT_EQ(lines[10].message, "5 similar messages suppressed\n");
  EXPECT_EQ(lines[10].line, 30);
  EXPECT_EQ(lines[11].message, "something else\n");
}

TEST_F(LogRate, FlushReportsAtOnceAndOffLetsEverythingThrough)
{
  quartest::LogCapture log;
  flood(40, 13);
  quar_log_flush_suppressed();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 11u) << log.dump();
  EXPECT_EQ(lines[10].message, "3 similar messages suppressed\n");
  // The first flush also cleared the count, so a second one adds no line with a zero.
  quar_log_flush_suppressed();
  EXPECT_EQ(log.lines().size(), 11u) << "nothing left to report";

  log.clear();
  quar_log_set_rate_limit(0);
  EXPECT_EQ(quar_log_get_rate_limit(), 0u);
  flood(41, 100);
  EXPECT_EQ(messages(log, 41).size(), 100u);
}

TEST_F(LogRate, InfoAndNoticeAreNeverLimited)
{
  // "Device 'radar-NN' started" for each of many devices, from one place.
  quartest::LogCapture log;
  // The level is added to the line, so each level is a site of its own. With 30 messages from
  // each, a limit of ten would leave 20 lines instead of 60.
  for (int level : {QUAR_LOG_INFO, QUAR_LOG_NOTICE})
    for (int i = 0; i < 30; ++i)
      quar_log(level, "runner.cc", 60 + level, "devices_start", "Device 'radar-%02d' started\n", i);
  EXPECT_EQ(log.lines().size(), 60u) << log.dump();
  log.clear();
  // Each of these levels again has its own line, so the expected total is 4 x 10 = 40 and no level
  // uses up the allowance of another.
  for (int level : {QUAR_LOG_VERBOSE, QUAR_LOG_DEBUG, QUAR_LOG_ERROR, QUAR_LOG_WARNING}) {
    for (int i = 0; i < 30; ++i)
      quar_log(level, "runner.cc", 70 + level, "loop", "again\n");
  }
  EXPECT_EQ(log.lines().size(), 40u) << "ten of each limited level:\n" << log.dump();
}

TEST_F(LogRate, TurningItOffReportsWhatWasSuppressed)
{
  quartest::LogCapture log;
  flood(50, 12);
  // Once the limit is off no later second would bring the report, so the change itself must give
  // the count of 2 (12 - 10).
  quar_log_set_rate_limit(0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 11u) << log.dump();
  EXPECT_EQ(lines[10].message, "2 similar messages suppressed\n");
}

// More call sites than the table keeps, each of them suppressing (so none
// is quiet): the table stays within its bound, and the count of every site
// it forgets is still written, once.
TEST_F(LogRate, TheSiteTableStaysBoundedAndEveryCountIsWritten)
{
  quar_log_set_rate_limit(1);
  quartest::LogCapture log;
  const int sites = static_cast<int>(quar_core::kLogRateMaxSites) + 1000;
  for (int i = 0; i < sites; ++i)
    for (int k = 0; k < 3; ++k)
      quar_log(QUAR_LOG_WARNING, "bound.cc", 100000 + i, "bound", "again %d\n", k);
  EXPECT_LE(quar_core::log_rate_sites(), quar_core::kLogRateMaxSites);
  quar_log_flush_suppressed();
  std::map<int, std::vector<std::string>> by_site;
  for (const auto &l : log.lines())
    if (l.file == "bound.cc")
      by_site[l.line].push_back(l.message);
  ASSERT_EQ(by_site.size(), static_cast<size_t>(sites));
  for (const auto &[line, lines] : by_site)
    ASSERT_EQ(lines, (std::vector<std::string>{"again 0\n", "2 similar messages suppressed\n"})) << "site " << line;
}

} // namespace
