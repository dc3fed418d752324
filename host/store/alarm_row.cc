// Alarm log lines as rows of quar_alarm_change.
#include "store/alarm_row.h"

#include <jansson.h>

#include "store/event_row.h"
#include "store/row_text.h"

namespace quar_store {

namespace {

// Parses one alarm log line as JSON and appends it to a buffer as a tab-separated row for COPY.
// The time is checked before anything is appended, so a rejected line leaves the buffer as it was.
// Fields must follow the order of kAlarmCopyColumns, since COPY matches them by position.
const char *text_of(const json_t *o, const char *key)
{
  return json_string_value(json_object_get(o, key));
}

void text_or_null(std::string &out, const char *s)
{
  if (!s)
    row_append_null(out);
  else
    row_append_text(out, s, std::char_traits<char>::length(s));
}

} // namespace

bool alarm_append_copy_row(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len)
{
  json_error_t error;
  json_t *o = json_loadb(line, len, 0, &error);
  int64_t time_ms = 0;
  const char *time = json_is_object(o) ? text_of(o, "time") : nullptr;
  if (!time || !row_parse_time(time, time_ms)) {
    json_decref(o);
    return false;
  }
  const char *alarm = text_of(o, "alarm");
  // The first match wins: a line with both alarm and crossing strings is "alarm". A false armed
  // counts too, so disarming gives "zone".
  const char *kind = alarm                                   ? "alarm"
                     : json_is_boolean(json_object_get(o, "armed")) ? "zone"
                     : text_of(o, "crossing")                ? "crossing"
                                                             : "other";
  int64_t opened_ms = 0;
  // Unlike a bad time, a missing or malformed opened_at does not reject the line.
  if (const char *opened = text_of(o, "opened_at"); !opened || !row_parse_time(opened, opened_ms))
    opened_ms = 0;
  row_append_int(out, source_id);
  out += '\t';
  row_append_int(out, seq);
  out += '\t';
  out += event_time_text(time_ms);
  out += '\t';
  out += kind;
  out += '\t';
  text_or_null(out, alarm);
  out += '\t';
  text_or_null(out, alarm ? text_of(o, "change") : text_of(o, "crossing"));
  out += '\t';
  text_or_null(out, text_of(o, "state"));
  out += '\t';
  text_or_null(out, text_of(o, "zone"));
  out += '\t';
  text_or_null(out, text_of(o, "severity"));
  out += '\t';
  text_or_null(out, text_of(o, "by"));
  out += '\t';
  text_or_null(out, text_of(o, "note"));
  out += '\t';
  text_or_null(out, text_of(o, "device"));
  out += '\t';
  text_or_null(out, text_of(o, "track"));
  out += '\t';
  row_append_time_or_null(out, opened_ms);
  out += '\t';
  row_append_text(out, line, len);
  out += '\n';
  // alarm points into o, so o is released only after the last append.
  json_decref(o);
  return true;
}

} // namespace quar_store
