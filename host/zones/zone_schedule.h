/*
 * When a zone is armed: windows of local time on days of the week, in a
 * time zone of the system's time zone database ("Europe/Berlin"). A window
 * whose end is not after its start runs over midnight into the next day.
 */
#ifndef QUAR_HOST_ZONES_ZONE_SCHEDULE_H
#define QUAR_HOST_ZONES_ZONE_SCHEDULE_H

#include <cstdint>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_zones {

struct Window {
  unsigned days = 0;       // bit 0 Monday ... bit 6 Sunday: the days it starts on
  int from_minute = 0;     // minutes after local midnight
  int to_minute = 0;
};

struct Schedule {
  std::string time_zone;
  std::vector<Window> windows;
};

// Whether the schedule arms its zone at epoch_s. A time zone that cannot be
// loaded counts as UTC (the file check refuses such a schedule first).
QUAR_API bool armed_at(const Schedule &schedule, int64_t epoch_s);

// True when the time zone database has name (a name, not a path).
QUAR_API bool time_zone_known(const std::string &name);

// "HH:MM" as minutes after midnight ("24:00" is the end of the day);
// -1 when it is not such a time.
QUAR_API int parse_clock(const std::string &text);

// "mon" ... "sun" as a day bit, "daily", "weekdays" and "weekend" as their
// days; 0 when it is none of those.
QUAR_API unsigned parse_days(const std::string &text);

} // namespace quar_zones

#endif // QUAR_HOST_ZONES_ZONE_SCHEDULE_H
