// The time-of-day and coordinate field parsers shared by the sentence parsers.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "nmea_internal.h"

namespace {

using codec_test::ClockWindow;
using codec_test::has_time_of_day;
using codec_test::is_today;
using codec_test::printable;

struct TimeCase {
  const char *text;
  int expected;
  int hour, minute, second;  // written in every case but the empty text
};

const std::vector<TimeCase> kTimeCases = {
    {"123456", 0, 12, 34, 56},
    {"235959.99", 0, 23, 59, 59},
    {"000000", 0, 0, 0, 0},
    {"0123456", 0, 12, 34, 56},   // seven characters consumed
    {"12345", -1, 1, 23, 45},     // only five consumed
    {"240000", -1, 24, 0, 0},
    {"236000", -1, 23, 60, 0},
    {"235960", -1, 23, 59, 60},   // no leap second
    {"12:34:56", -1, 0, 0, 12},   // the conversion stops at the colon
    {" 12345", 0, 1, 23, 45},     // leading white space counts as consumed
    {"+12345", 0, 1, 23, 45},     // so does a sign
    {"000060", -1, 0, 0, 60},
    {"005900", 0, 0, 59, 0},
    {"123456\r\n", 0, 12, 34, 56},
    {"123456*6F\r\n", 0, 12, 34, 56},
    {"abcdef", -1, 0, 0, 0},      // nothing converted
    {"-123456", -1, 429484, 38, 40},  // the negated value wraps in 32 bits
    {"4294967296", 0, 0, 0, 0},       // kept as an unsigned 32-bit number: 2^32 reads 0
};

TEST(NmeaParseTime, EdgeCaseTable)
{
  const codec_test::LocalZone zone("<+14>-14");  // far from UTC: the date is UTC's, not the local one
  for (const TimeCase &c : kTimeCases) {
    struct tm when;
    codec_test::fill_sentinel(&when);
    ClockWindow window{time(nullptr), 0};
    const int result = nmea_parse_time(c.text, &when);
    window.after = time(nullptr);
    EXPECT_EQ(result, c.expected) << "input: " << printable(c.text);
    EXPECT_TRUE(has_time_of_day(when, c.hour, c.minute, c.second)) << "input: " << printable(c.text);
    EXPECT_TRUE(is_today(when, window)) << "input: " << printable(c.text);
  }
}

// An empty text leaves the present UTC moment in the whole record.
TEST(NmeaParseTime, EmptyTextLeavesThePresentMoment)
{
  const codec_test::LocalZone zone("<-12>12");
  struct tm when;
  codec_test::fill_sentinel(&when);
  const time_t before = time(nullptr);
  EXPECT_EQ(nmea_parse_time("", &when), -1) << "input: \"\"";
  const time_t after = time(nullptr);
  struct tm copy = when;
  const time_t written = timegm(&copy);
  EXPECT_GE(written, before) << "input: \"\"";
  EXPECT_LE(written, after) << "input: \"\"";
  EXPECT_TRUE(is_today(when, ClockWindow{before, after})) << "input: \"\"";
}

struct CoordCase {
  const char *text;
  int expected;
  int32_t degrees;
  double minutes;
  const char *remainder;  // text as the parser leaves it (cut before the minutes)
};

const std::vector<CoordCase> kCoordCases = {
    {"4807.038", 0, 48, 7.038, "48"},
    {"01131.000", 0, 11, 31.0, "011"},
    {"12345.678", 0, 123, 45.678, "123"},
    {"07.5", 0, 0, 7.5, ""},
    {"4899.0", 0, 48, 99.0, "48"},        // no range limit
    {"4807", -1, 0, 0.0, "4807"},         // no "."
    {"7.5", -1, 0, 0.0, "7.5"},           // one character before the "."
    {".5", -1, 0, 0.0, ".5"},
    {"", -1, 0, 0.0, ""},
    {"AB07.5", 0, 0, 7.5, "AB"},          // degrees without digits read 0
    {"4807.038.1", 0, 48, 7.038, "48"},   // the first "." counts
    {"-4807.5", 0, -48, 7.5, "-48"},
    {"48-7.5", 0, 48, -7.5, "48"},
    {"4x07.5", 0, 4, 7.5, "4x"},
    {"99999999999907.5", 0, static_cast<int32_t>(999999999999LL), 7.5, "999999999999"},  // 32-bit cut
};

TEST(NmeaParseCoord, EdgeCaseTable)
{
  for (const CoordCase &c : kCoordCases) {
    std::string text = c.text;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    nmea_coord coord;
    codec_test::fill_sentinel(&coord);
    EXPECT_EQ(nmea_parse_coord(buffer.data(), &coord), c.expected) << "input: " << printable(c.text);
    EXPECT_EQ(coord.degrees, c.degrees) << "input: " << printable(c.text);
    EXPECT_DOUBLE_EQ(coord.minutes, c.minutes) << "input: " << printable(c.text);
    EXPECT_TRUE(codec_test::untouched(coord.hemisphere)) << "hemisphere written, input: " << printable(c.text);
    if (c.expected == 0) {
      EXPECT_EQ(std::string(buffer.data()).substr(0, std::strlen(c.remainder)), c.remainder)
          << "input: " << printable(c.text);
    }
  }
}

// The cut lands exactly two characters before the "." and nowhere else.
TEST(NmeaParseCoord, CutsInPlaceBeforeTheMinutes)
{
  char text[] = "12345.678";
  nmea_coord coord{};
  ASSERT_EQ(nmea_parse_coord(text, &coord), 0) << "input: \"12345.678\"";
  EXPECT_EQ(std::string(text, sizeof text - 1), std::string("123\0" "5.678", 9)) << "input: \"12345.678\"";
}

}  // namespace

namespace {

// What nmea_utc_time gives field by field against gmtime_r; "" when equal.
std::string differs_from_gmtime(time_t now)
{
  struct tm expected {};
  struct tm got {};
  if (!gmtime_r(&now, &expected))
    return "gmtime_r failed";
  nmea_utc_time(now, &got);
  char want[64], have[64];
  std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d", expected.tm_year + 1900,
                expected.tm_mon + 1, expected.tm_mday, expected.tm_hour, expected.tm_min, expected.tm_sec,
                expected.tm_wday, expected.tm_yday);
  std::snprintf(have, sizeof have, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d", got.tm_year + 1900,
                got.tm_mon + 1, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec, got.tm_wday, got.tm_yday);
  if (std::string(want) != have || got.tm_isdst != expected.tm_isdst || got.tm_gmtoff != expected.tm_gmtoff)
    return "time " + std::to_string(now) + ": " + have + ", wanted " + want;
  return "";
}

}  // namespace

// The first date a thread asks for is the clock's UTC date whatever the
// clock: a host without a real-time clock starts at the epoch. Each case
// runs on a thread of its own, so the first call meets an empty day cache;
// the next calls of the same thread go on from there.
TEST(NmeaUtcTime, FirstCallOfAThreadIsTheClocksDate)
{
  struct Case {
    std::vector<time_t> clocks;  // in the order one thread asks
    const char *why;
  } cases[] = {
      {{0, 1, 86399, 86400}, "the epoch itself, then the rest of its day and the next midnight"},
      {{1, 2, 86399, 86400, 86401}, "one second after the epoch"},
      {{86399, 86400, 0}, "the last second of the first day"},
      {{86400, 86401, 86399}, "the second day's midnight, then back"},
      {{86401, 172799, 172800}, "one second into the second day"},
      {{1798761600 + 43200, 1798761600 + 43201, 1798761600 + 86400}, "an ordinary day at noon"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> faults;
    std::thread fresh([&] {
      for (time_t clock : c.clocks)
        if (std::string fault = differs_from_gmtime(clock); !fault.empty())
          faults.push_back(fault);
    });
    fresh.join();
    for (const std::string &fault : faults)
      ADD_FAILURE() << c.why << ": " << fault;
  }
}

// The date kept per day gives what gmtime_r gives, field for field, for
// moments in any order: within one day, across midnight, backwards, far
// apart and before 1970.
TEST(NmeaUtcTime, SameAsGmtimeAcrossDays)
{
  std::vector<time_t> moments = {0, 1, 86399, 86400, 86401, -1, -86400, -86401, 951782400, 951868799, 951868800,
                                 1798761599, 1798761600, 1798675200 + 43200, 4102444800, 253402300799};
  for (time_t t = 1798761600 - 5; t < 1798761600 + 5; ++t)  // one midnight, second by second
    moments.push_back(t);
  for (time_t t = 1798761600; t > 1798761600 - 3 * 86400; t -= 3607)  // backwards over three days
    moments.push_back(t);
  for (const time_t now : moments) {
    struct tm expected {};
    struct tm got {};
    ASSERT_NE(gmtime_r(&now, &expected), nullptr);
    nmea_utc_time(now, &got);
    const std::string where = "time " + std::to_string(now);
    EXPECT_EQ(got.tm_sec, expected.tm_sec) << where;
    EXPECT_EQ(got.tm_min, expected.tm_min) << where;
    EXPECT_EQ(got.tm_hour, expected.tm_hour) << where;
    EXPECT_EQ(got.tm_mday, expected.tm_mday) << where;
    EXPECT_EQ(got.tm_mon, expected.tm_mon) << where;
    EXPECT_EQ(got.tm_year, expected.tm_year) << where;
    EXPECT_EQ(got.tm_wday, expected.tm_wday) << where;
    EXPECT_EQ(got.tm_yday, expected.tm_yday) << where;
    EXPECT_EQ(got.tm_isdst, expected.tm_isdst) << where;
    EXPECT_EQ(got.tm_gmtoff, expected.tm_gmtoff) << where;
    EXPECT_EQ(got.tm_zone, expected.tm_zone) << where;
  }
}
