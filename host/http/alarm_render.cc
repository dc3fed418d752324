// The alarms' and zones' JSON for the HTTP API.
#include "http/alarm_render.h"

#include <utility>

#include "core/utc_time.h"
#include "http/http_json.h"
#include "http/metrics_text.h"
#include "zones/zone.h"

namespace quar_http {

namespace {

using quar_alarms::Alarm;

// Builds the API's JSON by appending to one string, and the alarm metrics as text. render_alarm
// and render_zone each make one object, and the list functions join those with commas inside an
// array. The lists end with a line break but the single objects do not, so a caller that sends one
// object adds its own. Times of alarms and zones both pass through time_field, where zero or less
// becomes null, so an unset time never shows as a date in 1970.
void time_field(std::string &out, int64_t ms)
{
  if (ms <= 0) {
    out += "null";
    return;
  }
  json_str(out, quar_core::utc_time_text(ms, true));
}

// An ms of zero gives a null time but still a number in time_ms.
void position(std::string &out, const quar_alarms::Sighting &s)
{
  out += "{\"time\":";
  time_field(out, s.ms);
  out += ",\"time_ms\":";
  json_int(out, s.ms);
  out += ",\"lat\":";
  json_num(out, s.lat);
  out += ",\"lon\":";
  json_num(out, s.lon);
  out += '}';
}

} // namespace

std::string render_alarm(const Alarm &a, const std::string &site)
{
  std::string out = "{\"id\":";
  json_str(out, a.id);
  // Without a site the key is left out altogether; it is not written as null.
  if (!site.empty()) {
    out += ",\"site\":";
    json_str(out, site);
  }
  out += ",\"zone\":";
  json_str(out, a.zone);
  out += ",\"severity\":";
  json_str(out, quar_zones::severity_name(a.severity));
  out += ",\"state\":";
  json_str(out, quar_alarms::state_name(a.state));
  out += ",\"device\":";
  // Device and track are those of the sighting that opened the alarm; from a.last only the time
  // and place are written.
  json_str(out, a.opening.device);
  out += ",\"track\":";
  json_str(out, a.opening.track_id);
  out += ",\"track_number\":";
  json_str(out, a.opening.track_number);
  out += ",\"opened\":";
  position(out, a.opening);
  out += ",\"last\":";
  position(out, a.last);
  out += ",\"history\":[";
  for (size_t i = 0; i < a.history.size(); ++i) {
    const quar_alarms::StateChange &c = a.history[i];
    out += i ? ",{\"time\":" : "{\"time\":";
    time_field(out, c.ms);
    out += ",\"from\":";
    // The opening entry has no state before it, so c.from is not read and from is null.
    if (c.opened)
      out += "null";
    else
      json_str(out, quar_alarms::state_name(c.from));
    out += ",\"to\":";
    json_str(out, quar_alarms::state_name(c.to));
    out += ",\"by\":";
    json_str(out, c.by);
    out += ",\"note\":";
    json_str(out, c.note);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string render_site_alarms(const std::vector<quar_runtime::SiteAlarm> &alarms)
{
  std::string out = "{\"alarms\":[";
  for (size_t i = 0; i < alarms.size(); ++i) {
    if (i)
      out += ',';
    out += render_alarm(alarms[i].alarm, alarms[i].site);
  }
  out += "]}\n";
  return out;
}

std::string render_alarms(const std::vector<Alarm> &alarms)
{
  std::string out = "{\"alarms\":[";
  for (size_t i = 0; i < alarms.size(); ++i) {
    if (i)
      out += ',';
    out += render_alarm(alarms[i]);
  }
  out += "]}\n";
  return out;
}

std::string render_zone(const quar_alarms::ZoneView &z)
{
  const quar_zones::Zone &zone = *z.zone;
  // Zones of other kinds get null for severity and armed, which keeps "does not apply" apart from
  // "not armed".
  const bool alarm_kind = zone.kind == quar_zones::Kind::alarm;
  std::string out = "{\"type\":\"Feature\",\"properties\":{\"name\":";
  json_str(out, zone.name);
  out += ",\"kind\":";
  json_str(out, quar_zones::kind_name(zone.kind));
  out += ",\"severity\":";
  if (alarm_kind)
    json_str(out, quar_zones::severity_name(zone.severity));
  else
    out += "null";
  out += ",\"armed\":";
  out += alarm_kind ? (z.armed ? "true" : "false") : "null";
  out += ",\"setting\":";
  if (z.operator_armed)
    json_str(out, *z.operator_armed ? "on" : "off");
  else
    out += "null";
  out += ",\"until\":";
  // No operator setting is passed as 0 and so gives null. A setting with no end time (0) gives
  // null as well; only the setting field tells the two apart.
  time_field(out, z.operator_armed ? z.operator_until_ms : 0);
  out += ",\"open_alarms\":";
  json_int(out, static_cast<long long>(z.open_alarms));
  out += "},\"geometry\":{\"type\":\"MultiPolygon\",\"coordinates\":[";
  // The loops nest as polygon, ring, point, each level closing its own bracket. An index of 0
  // leaves out the comma, so two points come out as [1,2],[3,4].
  for (size_t p = 0; p < zone.polygons.size(); ++p) {
    out += p ? ",[" : "[";
    for (size_t r = 0; r < zone.polygons[p].size(); ++r) {
      out += r ? ",[" : "[";
      const quar_zones::Ring &ring = zone.polygons[p][r];
      for (size_t i = 0; i < ring.size(); ++i) {
        out += i ? ",[" : "[";
        // GeoJSON puts longitude before latitude, the reverse of the order in position().
        json_num(out, ring[i].lon);
        out += ',';
        json_num(out, ring[i].lat);
        out += ']';
      }
      out += ']';
    }
    out += ']';
  }
  out += "]}}";
  return out;
}

std::string render_zones(const std::vector<quar_alarms::ZoneView> &zones)
{
  std::string out = "{\"type\":\"FeatureCollection\",\"features\":[";
  for (size_t i = 0; i < zones.size(); ++i) {
    if (i)
      out += ',';
    out += render_zone(zones[i]);
  }
  out += "]}\n";
  return out;
}

std::string render_alarm_metrics(const std::vector<Alarm> &alarms, const std::vector<quar_alarms::ZoneView> &zones,
                                 const std::map<std::string, uint64_t> &opened, uint64_t queue_dropped,
                                 uint64_t stream_dropped)
{
  std::string out;
  // Every alarm zone and severity has its sample, 0 included.
  std::map<std::pair<std::string, std::string>, unsigned long long> open;
  // Adding 0 creates a missing entry and leaves one that exists unchanged.
  for (const quar_alarms::ZoneView &z : zones)
    if (z.zone->kind == quar_zones::Kind::alarm)
      open[{z.zone->name, quar_zones::severity_name(z.zone->severity)}] += 0;
  // Alarms count under their own severity, not the zone's. If a zone has two open alarms of a
  // severity other than its present one, it gives two samples: 0 for its own and 2 for the other.
  for (const Alarm &a : alarms)
    if (a.state != quar_alarms::AlarmState::closed)
      ++open[{a.zone, quar_zones::severity_name(a.severity)}];
  family(out, "quar_alarms_open", "gauge", "Alarms not closed, by zone and severity.");
  for (const auto &[key, n] : open)
    labelled(out, "quar_alarms_open", {{"zone", key.first}, {"severity", key.second}}, static_cast<double>(n));
  std::map<std::string, uint64_t> opened_all;
  for (const quar_alarms::ZoneView &z : zones)
    if (z.zone->kind == quar_zones::Kind::alarm)
      opened_all[z.zone->name] = 0;
  // The counts must come after the zeros, which would otherwise overwrite them. A zone that is in
  // opened but no longer in zones keeps its sample this way.
  for (const auto &[zone, n] : opened)
    opened_all[zone] = n;
  family(out, "quar_alarms_opened_total", "counter", "Alarms opened since quar started, by zone.");
  for (const auto &[zone, n] : opened_all)
    labelled(out, "quar_alarms_opened_total", {{"zone", zone}}, static_cast<double>(n));
  family(out, "quar_zone_armed", "gauge", "1 while an alarm zone is armed, else 0.");
  for (const quar_alarms::ZoneView &z : zones)
    if (z.zone->kind == quar_zones::Kind::alarm)
      labelled(out, "quar_zone_armed", {{"zone", z.zone->name}}, static_cast<double>(z.armed ? 1 : 0));
  family(out, "quar_alarm_reports_dropped_total", "counter",
         "Track reports the alarm service dropped, its queue full.");
  labelled(out, "quar_alarm_reports_dropped_total", {}, static_cast<double>(queue_dropped));
  family(out, "quar_http_alarm_stream_dropped_total", "counter",
         "Alarm stream clients dropped for not reading.");
  labelled(out, "quar_http_alarm_stream_dropped_total", {}, static_cast<double>(stream_dropped));
  return out;
}

} // namespace quar_http
