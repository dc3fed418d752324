// The Cursor on Target events: tracks, trails, alarms.
#include "cot/cot_event.h"

#include <cmath>
#include <cstdio>

#include "cot/cot_xml.h"

namespace quar_cot {

namespace {

// Builds Cursor on Target events as XML text. Each builder opens the event with its uid, type and
// times, adds a point, then fills the detail element and closes both. Computed numbers pass
// through this helper, which writes 0 for nan and infinity because those words are not decimal
// numbers.
std::string number(double value, int decimals)
{
  if (!std::isfinite(value))
    value = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// <event ...> up to the point.
void open_event(std::string &out, const std::string &uid, const std::string &type, const char *how, int64_t time_ms,
                int64_t start_ms, int64_t stale_ms)
{
  out += "<event version=\"2.0\" uid=\"" + xml_escaped(uid) + "\" type=\"" + xml_escaped(type) + "\" how=\"" + how +
         "\" time=\"" + cot_time(time_ms) + "\" start=\"" + cot_time(start_ms) + "\" stale=\"" + cot_time(stale_ms) +
         "\">";
}

// Seven decimals of a degree are about a centimetre of latitude. An error at or above kUnknown is
// written as the fixed unknown value.
void point(std::string &out, double lat, double lon, double ce)
{
  out += "<point lat=\"" + number(lat, 7) + "\" lon=\"" + number(lon, 7) + "\" hae=\"9999999.0\" ce=\"" +
         (ce >= kUnknown ? std::string("9999999.0") : number(ce, 1)) + "\" le=\"9999999.0\"/>";
}

} // namespace

std::string track_event_xml(const TrackEvent &e)
{
  std::string out;
  out.reserve(640);
  open_event(out, e.uid, e.type, kTrackHow, e.time_ms, e.start_ms, e.stale_ms);
  point(out, e.lat, e.lon, e.ce);
  out += "<detail>";
  // Left out without motion, so that a course and speed of 0 are not taken for measured ones.
  if (e.has_motion)
    out += "<track course=\"" + number(e.course_deg, 1) + "\" speed=\"" + number(e.speed_mps, 2) + "\"/>";
  out += "<contact callsign=\"" + xml_escaped(e.callsign) + "\"/>";
  out += "<remarks>" + xml_escaped(e.remarks) + "</remarks>";
  out += "</detail></event>";
  return out;
}

std::string trail_event_xml(const TrailEvent &e)
{
  std::string out;
  // A link takes at most 40 characters for valid coordinates (13 + 11 + 1 + 12 + 3), so 48 for
  // each point avoids regrowth.
  out.reserve(320 + 48 * e.points.size());
  // The last point is the newest; back() on an empty vector is undefined, hence the 0,0.
  const std::pair<double, double> last = e.points.empty() ? std::pair<double, double>{0, 0} : e.points.back();
  open_event(out, e.uid, "u-d-f", kTrackHow, e.time_ms, e.time_ms, e.stale_ms);
  point(out, last.first, last.second, kUnknown);
  out += "<detail>";
  for (const auto &[lat, lon] : e.points)
    out += "<link point=\"" + number(lat, 7) + "," + number(lon, 7) + "\"/>";
  out += "<contact callsign=\"" + xml_escaped(e.callsign) + "\"/>";
  out += "<strokeColor value=\"-256\"/><strokeWeight value=\"2.0\"/>";
  out += "<remarks>trail</remarks>";
  out += "</detail></event>";
  return out;
}

std::string alarm_event_xml(const AlarmEvent &e)
{
  std::string out;
  out.reserve(768);
  open_event(out, e.uid, e.type, kTrackHow, e.time_ms, e.time_ms, e.stale_ms);
  point(out, e.lat, e.lon, kUnknown);
  out += "<detail>";
  out += "<contact callsign=\"" + xml_escaped(e.callsign) + "\"/>";
  out += "<zone name=\"" + xml_escaped(e.zone) + "\" severity=\"" + xml_escaped(e.severity) + "\" state=\"" +
         xml_escaped(e.state) + "\" change=\"" + xml_escaped(e.change) + "\" alarm=\"" + xml_escaped(e.alarm_id) +
         "\"/>";
  if (!e.track_uid.empty())
    out += "<link uid=\"" + xml_escaped(e.track_uid) + "\" type=\"" + xml_escaped(e.track_type) +
           "\" relation=\"p-p\"/>";
  out += "<remarks>" + xml_escaped(e.remarks) + "</remarks>";
  out += "</detail></event>";
  return out;
}

double circular_error_m(double range_m)
{
  // The negated test catches nan as well as a negative range. 1000 m gives 10 + 17.5 = 27.5 m.
  if (!(range_m >= 0) || !std::isfinite(range_m))
    return kUnknown;
  return 10.0 + range_m * std::sin(M_PI / 180.0);
}

std::string track_uid(const std::string &track_id) { return "quar-track-" + track_id; }
// The suffix keeps the trail from replacing the track itself on a client, where one uid names one
// object.
std::string trail_uid(const std::string &track_id) { return "quar-track-" + track_id + "-trail"; }
std::string alarm_uid(const std::string &alarm_id) { return "quar-alarm-" + alarm_id; }

} // namespace quar_cot
