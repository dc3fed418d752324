/*
 * The alarm log's lines: one JSON object per change, each carrying the
 * alarm as it is after the change, so that the last line of an alarm is
 * enough to know it and the lines of a file rebuild every alarm's history.
 *
 *   {"time":"...Z","alarm":"ID","change":"opened","state":"active-unacknowledged",
 *    "zone":"gate","severity":"high","by":"quar","note":"","device":"radar-north",
 *    "track":"IDENTITY","track_number":"7","opened_at":"...Z","opened_lat":..,
 *    "opened_lon":..,"last_report":"...Z","lat":..,"lon":..}
 *   {"time":"...Z","zone":"gate","armed":false,"until":"...Z","by":"alice"}
 *   {"time":"...Z","zone":"road","crossing":"entered","device":..,"track":..,
 *    "track_number":..,"lat":..,"lon":..}
 */
#ifndef QUAR_HOST_ALARMS_ALARM_RECORD_H
#define QUAR_HOST_ALARMS_ALARM_RECORD_H

#include <map>
#include <string>
#include <vector>

#include "alarms/alarm_engine.h"
#include "quar/api.h"

namespace quar_alarms {

// The change's name: "opened", "acknowledged" or "cleared" (the state
// after it tells whether that closed the alarm), or "carried" (written
// again into a new file).
QUAR_API const char *change_name(const StateChange &change);

// One line each, without the line feed.
QUAR_API std::string alarm_line(const Alarm &alarm, const StateChange &change, bool carried = false);
QUAR_API std::string zone_line(const ZoneChange &change);
QUAR_API std::string crossing_line(const Crossing &crossing);

// The alarms that an alarm log's lines leave open (every state but closed),
// each with the history its lines give, oldest first. Lines that are not
// alarm lines are skipped.
QUAR_API std::vector<Alarm> open_alarms_of(const std::vector<std::string> &lines);

// One alarm line applied to the alarms it may change (by identity; made
// when new), as open_alarms_of does with each; false for a line that is
// not an alarm line. alarm_id: the alarm it changed.
QUAR_API bool apply_alarm_line(const std::string &line, std::map<std::string, Alarm> &alarms,
                               std::string *alarm_id = nullptr);

} // namespace quar_alarms

#endif // QUAR_HOST_ALARMS_ALARM_RECORD_H
