// One alarm log line turned into one row of quar_alarm_change, in COPY
// text form: an alarm's change, a zone armed or disarmed, or a crossing
// (kind "alarm", "zone", "crossing"; "other" for a line of another shape
// with a time). quar_alarm follows from the alarm rows by a trigger.
// Private to libquar; exported for its unit tests.
#ifndef QUAR_HOST_STORE_ALARM_ROW_H
#define QUAR_HOST_STORE_ALARM_ROW_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_store {

// Appends the row of one line (without its newline), in the column order of
// kAlarmCopyColumns; false when the line is not a JSON object with a valid
// "time".
QUAR_API bool alarm_append_copy_row(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len);

inline constexpr const char *kAlarmCopyColumns =
    "source_id, seq, time, kind, alarm, change, state, zone, severity, actor, note, device, track, opened_at, line";

} // namespace quar_store

#endif // QUAR_HOST_STORE_ALARM_ROW_H
