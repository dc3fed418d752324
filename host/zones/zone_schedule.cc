// Zone schedules: local-time windows through cctz's time zone database.
#include "zones/zone_schedule.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>

namespace quar_zones {

namespace {

// Monday 0 ... Sunday 6.
int weekday_index(const cctz::civil_day &day)
{
  switch (cctz::get_weekday(day)) {
  case cctz::weekday::monday: return 0;
  case cctz::weekday::tuesday: return 1;
  case cctz::weekday::wednesday: return 2;
  case cctz::weekday::thursday: return 3;
  case cctz::weekday::friday: return 4;
  case cctz::weekday::saturday: return 5;
  case cctz::weekday::sunday: return 6;
  }
  return 0;
}

} // namespace

bool time_zone_known(const std::string &name)
{
  // Names that look like paths, such as "/etc/x" or "../x", are refused before cctz can look them
  // up as files.
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos)
    return false;
  cctz::time_zone zone;
  return cctz::load_time_zone(name, &zone);
}

bool armed_at(const Schedule &schedule, int64_t epoch_s)
{
  cctz::time_zone zone;
  if (!cctz::load_time_zone(schedule.time_zone, &zone))
    zone = cctz::utc_time_zone();
  const auto when = std::chrono::time_point_cast<cctz::seconds>(std::chrono::system_clock::from_time_t(0)) +
                    cctz::seconds(epoch_s);
  const cctz::civil_second local = cctz::convert(when, zone);
  const cctz::civil_day today(local);
  const int minute = local.hour() * 60 + local.minute();
  // Adding 6 rather than subtracting 1 keeps the remainder from going negative: Monday 0 gives
  // Sunday 6.
  const int day = weekday_index(today), yesterday = (day + 6) % 7;
  for (const Window &w : schedule.windows) {
    // The end minute is exclusive: 08:00 to 17:00 covers minute 1019 but not 1020. Equal times
    // take the other branch and cover 24 hours from the start.
    if (w.from_minute < w.to_minute) {
      if ((w.days >> day & 1) && minute >= w.from_minute && minute < w.to_minute)
        return true;
    } else {
      // Over midnight: the evening of a day it starts on, or the morning after.
      if ((w.days >> day & 1) && minute >= w.from_minute)
        return true;
      // For Friday 22:00 to 06:00 only bit 4 is set; on Saturday at 05:59 yesterday is 4 and 359 <
      // 360, so the zone is armed.
      if ((w.days >> yesterday & 1) && minute < w.to_minute)
        return true;
    }
  }
  return false;
}

int parse_clock(const std::string &text)
{
  if (text.size() != 5 || text[2] != ':')
    return -1;
  for (size_t i : {0, 1, 3, 4})
    if (text[i] < '0' || text[i] > '9')
      return -1;
  const int h = (text[0] - '0') * 10 + (text[1] - '0'), m = (text[3] - '0') * 10 + (text[4] - '0');
  // "24:00" passes as 1440, letting a window reach the end of the day; "24:01" does not.
  if (m > 59 || h > 24 || (h == 24 && m != 0))
    return -1;
  return h * 60 + m;
}

unsigned parse_days(const std::string &text)
{
  static const char *const names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  // The names stand in weekday_index's order, so "wed" gives 1 << 2, the bit armed_at tests on a
  // Wednesday.
  for (unsigned i = 0; i < 7; ++i)
    if (text == names[i])
      return 1u << i;
  if (text == "daily")
    return 0x7f;
  if (text == "weekdays")
    return 0x1f;
  // Bits 5 and 6, Saturday and Sunday.
  if (text == "weekend")
    return 0x60;
  return 0;
}

} // namespace quar_zones
