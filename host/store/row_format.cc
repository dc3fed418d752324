// The followed logs' row formats.
#include "store/row_format.h"

#include "store/alarm_row.h"
#include "store/event_row.h"
#include "store/snapshot_row.h"

namespace quar_store {

namespace {

// Maps a log's key to the format that turns its lines into COPY rows. row_format_of compares the
// key with each entry of a constant table and hands out a pointer into it, valid for the whole
// run, or null. Each entry's function parses one line and appends its row; the event one also sets
// the row's day.
bool event_row(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len, int64_t &day)
{
  EventFields fields;
  bool ok = event_parse(line, len, fields);
  if (!ok) {
    // A torn write that ran into the next entry: that entry is kept.
    const size_t at = event_salvage_offset(line, len);
    // The npos check comes first because it guards line + at. The length shrinks by the same
    // offset, so the second parse still ends where the line ends.
    ok = at != std::string::npos && event_parse(line + at, len - at, fields);
  }
  if (!ok)
    return false;
  event_append_copy_row(out, source_id, seq, fields);
  day = event_day(fields.time_ms);
  return true;
}

bool snapshot_row(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len, int64_t &)
{
  return snapshot_append_copy_row(out, source_id, seq, line, len);
}

bool alarm_row(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len, int64_t &)
{
  return alarm_append_copy_row(out, source_id, seq, line, len);
}

const RowFormat kFormats[] = {
    {"events", "quar_event", kEventCopyColumns, true, false, event_row},
    {"snapshots", "quar_snapshot", kSnapshotCopyColumns, false, false, snapshot_row},
    {"alarms", "quar_alarm_change", kAlarmCopyColumns, false, true, alarm_row},
};

} // namespace

const RowFormat *row_format_of(const std::string &log)
{
  for (const RowFormat &f : kFormats)
    if (log == f.log)
      return &f;
  return nullptr;
}

} // namespace quar_store
