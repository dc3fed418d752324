/*
 * An alarm: one track in one alarm zone, from the report that opened it to
 * its close, with every change of state and who made it. The states are
 * those of alarm management practice (ISA-18.2, IEC 62682):
 *
 *   active, unacknowledged  --ack-->    active, acknowledged
 *          |  cleared                          |  cleared
 *          v                                   v
 *   cleared, unacknowledged --ack-->    closed
 *
 * "Cleared" is the track out of the zone (or lost) for the hold time; an
 * alarm cleared before anyone acknowledged it stays listed until someone
 * does.
 */
#ifndef QUAR_HOST_ALARMS_ALARM_H
#define QUAR_HOST_ALARMS_ALARM_H

#include <cstdint>
#include <string>
#include <vector>

#include "quar/api.h"
#include "zones/zone.h"

namespace quar_alarms {

enum class AlarmState { active_unacked, active_acked, cleared_unacked, closed };

// "active-unacknowledged", "active-acknowledged", "cleared-unacknowledged", "closed".
QUAR_API const char *state_name(AlarmState state);

struct Sighting {
  std::string device, track_id, track_number;
  int64_t ms = 0;
  double lat = 0, lon = 0;
};

struct StateChange {
  int64_t ms = 0;
  AlarmState from = AlarmState::active_unacked, to = AlarmState::active_unacked;
  bool opened = false;       // the change that opened the alarm (from is meaningless)
  std::string by;            // "quar" for the rules, else the operator
  std::string note;
};

struct Alarm {
  std::string id;            // time-ordered UUID (version 7)
  std::string zone;
  quar_zones::Severity severity = quar_zones::Severity::medium;
  Sighting opening;          // the report that opened it
  Sighting last;             // the latest report of its track
  AlarmState state = AlarmState::active_unacked;
  std::vector<StateChange> history;
  // The rules' bookkeeping: when the track was last seen outside the zone
  // (0 while inside).
  int64_t out_since_ms = 0;
};

// A new time-ordered UUID (RFC 9562 version 7: the milliseconds first, then
// random bits) for time ms.
QUAR_API std::string time_ordered_uuid(int64_t ms);

} // namespace quar_alarms

#endif // QUAR_HOST_ALARMS_ALARM_H
