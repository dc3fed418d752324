// Zone schedules: windows of local time (over midnight, across a change to
// summer time), and the texts of days and times.
#include <ctime>

#include <gtest/gtest.h>

#include "zones/zone_schedule.h"

namespace {

using quar_zones::Schedule;
using quar_zones::Window;

// Checks when a schedule is armed and how clock, day and zone texts are read. The first test
// builds schedules, feeds them instants made in UTC and compares armed_at with the expected local
// result, so the conversion to local time is tested along with the window. The second runs tables
// of good and bad texts through the parsers. utc relies on timegm, which reads its fields as UTC,
// so the machine's own time zone does not affect the instants.
int64_t utc(int y, int mo, int d, int h, int mi)
{
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<int64_t>(timegm(&t));
}

TEST(ZoneSchedule, LocalWindowsOverMidnightAndAcrossSummerTime)
{
  // Mondays and Fridays from 18:00 to 07:00 the next morning, Berlin time;
  // and Sundays 10:00 to 12:00.
  const Schedule s{"Europe/Berlin", {Window{0x11, 18 * 60, 7 * 60}, Window{0x40, 10 * 60, 12 * 60}}};
  // Berlin is one hour ahead of UTC in winter and two in summer: 17:00 UTC on 4 January and 16:00
  // UTC on 5 July are both 18:00 on a Monday. In the day mask bit 0 is Monday, so 0x11 is Monday
  // and Friday and 0x40 is Sunday. An end before the start, 1080 to 420, runs into the next
  // morning and belongs to the day it began.
  struct Case {
    int64_t when;
    bool armed;
    const char *what;
  } cases[] = {
      {utc(2027, 1, 4, 17, 0), true, "Monday 18:00 CET, the window's first minute"},
      {utc(2027, 1, 4, 16, 59), false, "Monday 17:59 CET"},
      {utc(2027, 1, 5, 5, 59), true, "Tuesday 06:59 CET, the morning after Monday"},
      {utc(2027, 1, 5, 6, 0), false, "Tuesday 07:00 CET, the window's end"},
      {utc(2027, 1, 5, 17, 30), false, "Tuesday 18:30 CET: not a day it starts on"},
      {utc(2027, 1, 6, 3, 0), false, "Wednesday 04:00 CET: Tuesday started none"},
      {utc(2027, 1, 9, 5, 0), true, "Saturday 06:00 CET, after Friday evening"},
      {utc(2027, 1, 10, 9, 30), true, "Sunday 10:30 CET"},
      {utc(2027, 1, 10, 11, 0), false, "Sunday 12:00 CET"},
      {utc(2027, 7, 5, 16, 0), true, "Monday 18:00 CEST (UTC+2)"},
      {utc(2027, 7, 5, 15, 59), false, "Monday 17:59 CEST, though 16:59 in winter time"},
      {utc(2027, 7, 6, 4, 59), true, "Tuesday 06:59 CEST"},
      {utc(2027, 7, 6, 5, 0), false, "Tuesday 07:00 CEST"},
      {utc(2027, 3, 29, 16, 0), true, "Monday 29 March 18:00 CEST, the day after the change to summer time"},
      {utc(2027, 3, 29, 4, 30), false, "Monday 29 March 06:30 CEST: Sunday starts no night window"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_zones::armed_at(s, c.when), c.armed) << c.what;

  // Whole days: 00:00 to 24:00 arms the day through its last minute.
  const Schedule weekend{"UTC", {Window{0x60, 0, 24 * 60}}};
  EXPECT_TRUE(quar_zones::armed_at(weekend, utc(2027, 1, 9, 0, 0)));    // Saturday
  EXPECT_TRUE(quar_zones::armed_at(weekend, utc(2027, 1, 10, 23, 59))); // Sunday
  // The end is exclusive: minute 1440 of Sunday is Monday 00:00, which is no longer armed.
  EXPECT_FALSE(quar_zones::armed_at(weekend, utc(2027, 1, 11, 0, 0)));  // Monday
}

TEST(ZoneSchedule, TextsOfTimesDaysAndZones)
{
  // A good text gives minutes since midnight, 07:30 being 7 * 60 + 30 = 450, and a bad one gives
  // -1. 24:00 is accepted because a window needs it as the end of a whole day.
  struct Clock {
    const char *text;
    int minute;
  } clocks[] = {{"00:00", 0}, {"07:30", 450}, {"23:59", 1439}, {"24:00", 1440}, {"24:01", -1}, {"7:30", -1},
                {"07:60", -1}, {"0730", -1}, {"ab:cd", -1}, {"", -1}};
  for (const Clock &c : clocks)
    EXPECT_EQ(quar_zones::parse_clock(c.text), c.minute) << c.text;
  // The masks add up bit by bit: weekend is 32 + 64 = 96. Zero stands for a text that is not a
  // day, and the match is case-sensitive.
  struct Days {
    const char *text;
    unsigned bits;
  } days[] = {{"mon", 1}, {"sun", 64}, {"weekdays", 31}, {"weekend", 96}, {"daily", 127}, {"Mon", 0}, {"monday", 0}};
  for (const Days &d : days)
    EXPECT_EQ(quar_zones::parse_days(d.text), d.bits) << d.text;
  for (const char *known : {"UTC", "Europe/Berlin", "America/New_York"})
    EXPECT_TRUE(quar_zones::time_zone_known(known)) << known;
  // Absolute paths and names with ".." are refused even where such a path could lead to a real
  // zone file.
  for (const char *unknown : {"", "Mars/Olympus", "/etc/localtime", "../zoneinfo/UTC", "Europe/../UTC"})
    EXPECT_FALSE(quar_zones::time_zone_known(unknown)) << unknown;
}

} // namespace
