// The alarm log's lines, written and read back.
#include "alarms/alarm_record.h"

#include <jansson.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "core/utc_time.h"

namespace quar_alarms {

namespace {

// Turns alarm, zone and crossing events into one-line JSON texts and rebuilds alarms from the
// alarm lines. Each writer builds an object and hands it to dumped(), which also releases it.
// Reading goes line by line through apply_alarm_line(), which gathers the lines of one alarm under
// its id, so lines must come in the order written. open_alarms_of() runs that over a whole log and
// keeps what is not closed.
std::string dumped(json_t *object)
{
  char *text = json_dumps(object, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(10));
  std::string out = text ? text : "";
  std::free(text);
  json_decref(object);
  return out;
}

// json_object_set_new() takes over the new string, so nothing is left to release here. Jansson
// takes UTF-8 only: a value that is not leaves its key out.
void set_text(json_t *o, const char *key, const std::string &value) { json_object_set_new(o, key, json_string(value.c_str())); }

// "2026-12-25T00:15:03.250Z" as epoch milliseconds; 0 when it is not one.
int64_t parse_time(const char *text)
{
  if (!text)
    return 0;
  int y, mo, d, h, mi, s, ms;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
    return 0;
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm() reads it
  // as UTC whatever the local time zone, and the 250 of the example is added as milliseconds.
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

// out is left untouched when no name matches, so callers must test the result.
bool state_named(const char *name, AlarmState &out)
{
  for (AlarmState s : {AlarmState::active_unacked, AlarmState::active_acked, AlarmState::cleared_unacked,
                       AlarmState::closed})
    if (name && std::string(name) == state_name(s)) {
      out = s;
      return true;
    }
  return false;
}

// An unknown or absent name falls back to medium, so the alarm is still read.
quar_zones::Severity severity_named(const char *name)
{
  for (auto s : {quar_zones::Severity::low, quar_zones::Severity::medium, quar_zones::Severity::high,
                 quar_zones::Severity::critical})
    if (name && std::string(name) == quar_zones::severity_name(s))
      return s;
  return quar_zones::Severity::medium;
}

// The text belongs to o and is gone once o is released. A null o, a missing key or a value of
// another type gives null.
const char *text_of(json_t *o, const char *key)
{
  json_t *v = json_object_get(o, key);
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

} // namespace

const char *change_name(const StateChange &c)
{
  if (c.opened)
    return "opened";
  if (c.to == AlarmState::active_acked)
    return "acknowledged";
  if (c.to == AlarmState::cleared_unacked)
    return "cleared";
  // What remains is taken as closed, reached by acknowledging a cleared alarm or by clearing an
  // acknowledged one; the former state tells which.
  return c.from == AlarmState::cleared_unacked ? "acknowledged" : "cleared";
}

std::string alarm_line(const Alarm &a, const StateChange &c, bool carried)
{
  json_t *o = json_object();
  set_text(o, "time", quar_core::utc_time_text(c.ms));
  set_text(o, "alarm", a.id);
  set_text(o, "change", carried ? "carried" : change_name(c));
  set_text(o, "state", state_name(a.state));
  set_text(o, "zone", a.zone);
  set_text(o, "severity", quar_zones::severity_name(a.severity));
  set_text(o, "by", c.by);
  set_text(o, "note", c.note);
  set_text(o, "device", a.opening.device);
  set_text(o, "track", a.opening.track_id);
  set_text(o, "track_number", a.opening.track_number);
  set_text(o, "opened_at", quar_core::utc_time_text(a.opening.ms));
  json_object_set_new(o, "opened_lat", json_real(a.opening.lat));
  json_object_set_new(o, "opened_lon", json_real(a.opening.lon));
  set_text(o, "last_report", quar_core::utc_time_text(a.last.ms));
  json_object_set_new(o, "lat", json_real(a.last.lat));
  json_object_set_new(o, "lon", json_real(a.last.lon));
  return dumped(o);
}

std::string zone_line(const ZoneChange &c)
{
  json_t *o = json_object();
  set_text(o, "time", quar_core::utc_time_text(c.ms));
  set_text(o, "zone", c.zone);
  json_object_set_new(o, "armed", json_boolean(c.armed));
  json_object_set_new(o, "until", c.until_ms ? json_string(quar_core::utc_time_text(c.until_ms).c_str()) : json_null());
  set_text(o, "by", c.by);
  return dumped(o);
}

std::string crossing_line(const Crossing &c)
{
  json_t *o = json_object();
  set_text(o, "time", quar_core::utc_time_text(c.sighting.ms));
  set_text(o, "zone", c.zone);
  set_text(o, "crossing", c.entered ? "entered" : "left");
  set_text(o, "device", c.sighting.device);
  set_text(o, "track", c.sighting.track_id);
  set_text(o, "track_number", c.sighting.track_number);
  json_object_set_new(o, "lat", json_real(c.sighting.lat));
  json_object_set_new(o, "lon", json_real(c.sighting.lon));
  return dumped(o);
}

bool apply_alarm_line(const std::string &line, std::map<std::string, Alarm> &alarms, std::string *alarm_id)
{
  json_error_t error;
  json_t *o = json_loadb(line.data(), line.size(), 0, &error);
  const char *id = text_of(o, "alarm");
  AlarmState state;
  // A line that is not JSON gives a null object and so no id. Lines of zone_line() and
  // crossing_line() have no alarm key and end here too.
  if (!id || !state_named(text_of(o, "state"), state)) {
    json_decref(o);
    return false;
  }
  if (alarm_id)
    *alarm_id = id;
  Alarm &a = alarms[id];
  const char *change = text_of(o, "change");
  // An empty id means the map has just made this entry. The opening data comes from the first line
  // seen, and later lines leave it alone.
  if (a.id.empty()) {
    a.id = id;
    a.zone = text_of(o, "zone") ? text_of(o, "zone") : "";
    a.severity = severity_named(text_of(o, "severity"));
    a.opening.device = text_of(o, "device") ? text_of(o, "device") : "";
    a.opening.track_id = text_of(o, "track") ? text_of(o, "track") : "";
    a.opening.track_number = text_of(o, "track_number") ? text_of(o, "track_number") : "";
    a.opening.ms = parse_time(text_of(o, "opened_at"));
    a.opening.lat = json_number_value(json_object_get(o, "opened_lat"));
    a.opening.lon = json_number_value(json_object_get(o, "opened_lon"));
    a.last = a.opening;
  }
  a.last.ms = parse_time(text_of(o, "last_report"));
  a.last.lat = json_number_value(json_object_get(o, "lat"));
  a.last.lon = json_number_value(json_object_get(o, "lon"));
  // A carried line repeats a state and is no change, so it adds history only when there is none
  // yet.
  if (!change || std::string(change) != "carried" || a.history.empty()) {
    StateChange c;
    c.ms = parse_time(text_of(o, "time"));
    c.opened = change && std::string(change) == "opened";
    // Read before a.state is overwritten below. The first entry has no former state and uses its
    // own.
    c.from = a.history.empty() ? state : a.state;
    c.to = state;
    c.by = text_of(o, "by") ? text_of(o, "by") : "";
    c.note = text_of(o, "note") ? text_of(o, "note") : "";
    a.history.push_back(c);
  }
  a.state = state;
  // Released last, as id and change point into o.
  json_decref(o);
  return true;
}

std::vector<Alarm> open_alarms_of(const std::vector<std::string> &lines)
{
  std::map<std::string, Alarm> alarms;  // time-ordered identities: the map is in time order
  for (const std::string &line : lines)
    apply_alarm_line(line, alarms);
  std::vector<Alarm> out;
  // Lines with active_unacked, active_acked and then closed leave the alarm out; one that ends at
  // cleared_unacked still waits for an operator and is kept.
  for (auto &[id, a] : alarms)
    if (a.state != AlarmState::closed)
      out.push_back(std::move(a));
  return out;
}

} // namespace quar_alarms
