// One audit log line turned into one row of the database's event table, in
// COPY text form. Private to libquar; exported for its unit tests.
#ifndef QUAR_HOST_STORE_EVENT_ROW_H
#define QUAR_HOST_STORE_EVENT_ROW_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_store {

// What a line holds, decoded. Texts are UTF-8; JSON parts are compact JSON.
struct EventFields {
  int64_t time_ms = 0;          // milliseconds since 1970, UTC
  std::string device;
  bool has_type = false, has_subtype = false;
  int32_t type = 0, subtype = 0;
  std::string track_id;         // lower-case UUID text; empty when the id is not a UUID
  std::string classifiers;      // the object as written (order and repeated keys kept)
  std::string witnesses = "[]";
  std::string snapshots = "[]";
  bool has_position = false;
  double latitude = 0, longitude = 0;
};

// Decodes one line (without its newline). False when the line is not one
// audit entry (not JSON, not an object, no valid time or device): a torn
// line, say.
QUAR_API bool event_parse(const char *line, size_t len, EventFields &out);

// Where a torn write ran into the entry after it ("<torn part>{"time":...}"),
// the offset of the last entry that starts inside the line and parses; npos
// when there is none.
QUAR_API size_t event_salvage_offset(const char *line, size_t len);

// The day (days since 1970, UTC) of a time in milliseconds.
inline int64_t event_day(int64_t time_ms)
{
  return time_ms >= 0 ? time_ms / 86400000 : -((-time_ms + 86400000 - 1) / 86400000);
}

// "YYYY-MM-DD HH:MM:SS.mmm+00" for a time in milliseconds; "YYYY-MM-DD" when
// date_only.
QUAR_API std::string event_time_text(int64_t time_ms, bool date_only = false);

// Appends the row's COPY text (tab-separated, ends with a newline) in the
// column order of kEventCopyColumns.
QUAR_API void event_append_copy_row(std::string &out, int64_t source_id, int64_t seq, const EventFields &event);

// The columns event_append_copy_row fills, for the COPY statement.
inline constexpr const char *kEventCopyColumns =
    "source_id, seq, time, device, type, subtype, track_id, classifiers, witnesses, snapshots, latitude, longitude";

} // namespace quar_store

#endif // QUAR_HOST_STORE_EVENT_ROW_H
