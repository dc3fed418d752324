// What the HTTP server's endpoints answer: GeoJSON, the page's settings
// and the Prometheus metrics.
#include "http/http_render.h"

#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "cameras/cameras.h"
#include "cameras/track_pictures.h"
#include "http/http_json.h"
#include "http/metrics_text.h"
#include "quar/audit.h"
#include "runtime/audit_space.h"
#include "runtime/device_positions.h"
#include "runtime/device_status.h"
#include "runtime/process_usage.h"
#include "runtime/runtime.h"
#include "runtime/site_view.h"
#include "bus/bus_sink.h"
#include "bus/bus_view.h"
#include "cot/cot_output.h"
#include "mqtt/mqtt_output.h"
#include "store/audit_db.h"

namespace quar_http {

using quar_picture::Track;
using quar_picture::TrackPoint;

// Formats a UTC time with milliseconds. gmtime_r takes whole seconds, so the milliseconds are
// split off first and printed separately; if it cannot convert the value, the start of the epoch
// is returned, so callers get a well-formed time in that case too.
std::string iso_time(int64_t ms)
{
  // Integer division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1
  // ms, sec is 0 and frac -1; the correction makes them -1 and 999, which prints as
  // 1969-12-31T23:59:59.999Z.
  int64_t sec = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    sec -= 1;
  }
  // The thread-safe gmtime_r fills the local parts; plain gmtime would share one static buffer
  // between threads.
  time_t t = static_cast<time_t>(sec);
  tm parts{};
  if (!gmtime_r(&t, &parts))
    return "1970-01-01T00:00:00.000Z";
  // A four-digit year needs 24 characters and the terminator; the rest is room for longer years,
  // and snprintf stops at the end of the buffer.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(frac));
  return text;
}

namespace {

// Writes the same instant twice, as text and as a number, with no comma in front: the caller puts
// it. The name goes out unescaped, so it must be a plain literal. With "event" and 1500 the
// members are event, "1970-01-01T00:00:01.500Z", and event_ms, 1500.
void time_props(std::string &out, const char *name, int64_t ms)
{
  out += '"';
  out += name;
  out += "\":";
  json_str(out, iso_time(ms));
  out += ",\"";
  out += name;
  out += "_ms\":";
  json_int(out, ms);
}

// An ISO time, or null for a time not known (0 or less).
void time_or_null(std::string &out, int64_t ms)
{
  if (ms > 0)
    json_str(out, iso_time(ms));
  else
    out += "null";
}

// A number, or null when there is none.
void num_or_null(std::string &out, bool known, double value)
{
  if (known)
    json_num(out, value);
  else
    out += "null";
}

} // namespace

// Writes one complete object. Where the camera stands is written in any case; where it looks is
// null until ptz.pointed is set, so a reader does not take unset numbers for a real direction.
void render_ptz(std::string &out, const quar_cameras::PtzStats &ptz)
{
  out += "{\"lat\":";
  json_num(out, ptz.lat);
  out += ",\"lon\":";
  json_num(out, ptz.lon);
  out += ",\"pointed\":";
  out += ptz.pointed ? "true" : "false";
  out += ",\"azimuth_deg\":";
  num_or_null(out, ptz.pointed, ptz.aim.azimuth_deg);
  out += ",\"fov_deg\":";
  num_or_null(out, ptz.pointed, ptz.aim.fov_deg);
  out += ",\"tilt_deg\":";
  num_or_null(out, ptz.pointed, ptz.aim.tilt_deg);
  out += ",\"ground_m\":";
  num_or_null(out, ptz.pointed, ptz.aim.ground_m);
  out += ",\"pan\":";
  num_or_null(out, ptz.pointed, ptz.position.pan);
  // Not the same as tilt_deg above: that one is taken from ptz.aim, this one from ptz.position, as
  // are pan and zoom.
  out += ",\"tilt\":";
  num_or_null(out, ptz.pointed, ptz.position.tilt);
  out += ",\"zoom\":";
  num_or_null(out, ptz.pointed, ptz.position.zoom);
  out += ",\"following\":";
  json_str(out, ptz.following);
  out += ",\"moves\":";
  json_int(out, static_cast<long long>(ptz.moves));
  out += ",\"last_move_failure\":";
  json_str(out, ptz.last_failure);
  out += "}";
}

namespace {

// A camera's pictures: how many, the last one's time, the last failure;
// null for a device that is no camera (or a camera that does not run).
void camera_props(std::string &out, bool camera, const std::string &id)
{
  // The interface test comes first, so a device that is no camera is not looked up at all. Both
  // ways to have no statistics end in the same null.
  const auto stats = camera ? quar_cameras::camera_stats(id) : std::nullopt;
  if (!stats) {
    out += "null";
    return;
  }
  // From here the object is open, so each way out of the function has to write its closing brace.
  out += "{\"fetched\":";
  json_int(out, static_cast<long long>(stats->fetched));
  out += ",\"failed\":";
  json_int(out, static_cast<long long>(stats->failed));
  out += ",\"last_picture\":";
  // The stored file decides whether there is a picture: with an empty latest_file the time is null
  // and last_picture_ms is 0, whatever last_success_ms holds.
  time_or_null(out, stats->latest_file.empty() ? 0 : stats->last_success_ms);
  out += ",\"last_picture_ms\":";
  json_int(out, stats->latest_file.empty() ? 0 : stats->last_success_ms);
  out += ",\"last_failure\":";
  json_str(out, stats->last_failure);
  // A camera that points: where it stands and, once it has moved, where
  // it looks (the field of view on the map).
  out += ",\"ptz\":";
  // Pointing has its own lookup, because a camera with picture statistics need not be one that
  // points.
  const auto ptz = quar_cameras::camera_ptz_stats(id);
  if (!ptz) {
    // Two things in one string: the value of ptz and the end of the camera object.
    out += "null}";
    return;
  }
  render_ptz(out, *ptz);
  out += "}";
}

// A path segment with everything but the unreserved characters escaped.
std::string url_segment(const std::string &text)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: isalnum is undefined for negative values other than EOF, and a
  // negative c would index outside hex below.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then the low half. A slash is 0x2F, so the digits are 2 and F and the
      // result is %2F; a multi-byte UTF-8 character becomes one such group per byte.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The pictures taken for the track's events, one per camera, with their
// times and the address that serves each.
void track_pictures(std::string &out, const std::string &id)
{
  // The comma in front means that this must follow another member of the properties. A track
  // without pictures gets an empty array and not null.
  out += ",\"pictures\":[";
  bool first = true;
  for (const auto &p : quar_cameras::track_pictures(id)) {
    if (!first)
      out += ',';
    first = false;
    out += "{\"camera\":";
    json_str(out, p.camera);
    out += ',';
    time_props(out, "event", p.event_ms);
    out += ',';
    time_props(out, "fetched", p.fetched_ms);
    out += ",\"file\":";
    json_str(out, p.file);
    out += ",\"url\":";
    // Both names are escaped one by one, so a slash inside an id cannot add a path segment: the id
    // north/7 is written as north%2F7. The slashes of the address itself are in the literals.
    json_str(out, "/api/tracks/" + url_segment(id) + "/pictures/" + url_segment(p.camera) + ".jpg");
    out += '}';
  }
  out += ']';
}

// GeoJSON puts longitude before latitude, the reverse of the lat and lon members written
// elsewhere. The parameters keep the GeoJSON order, so check the order at each call: two swapped
// doubles still compile.
void position(std::string &out, double lon, double lat)
{
  out += '[';
  json_num(out, lon);
  out += ',';
  json_num(out, lat);
  out += ']';
}

// A track from another site (the bus): its site.
void site_prop(std::string &out, const std::string &site)
{
  // Without a site the key is left out entirely, so a reader tells the two kinds of track apart by
  // its presence and not by a null.
  if (site.empty())
    return;
  out += ",\"site\":";
  json_str(out, site);
}

// A track's Point feature: GET /api/tracks has one per track.
void track_feature(std::string &out, const Track &t, int64_t now_ms)
{
  // back() on an empty trail is undefined. Both callers test the trail before they call, and a new
  // caller has to do the same.
  const TrackPoint &p = t.trail.back();
  out += "{\"type\":\"Feature\",\"id\":";
  json_str(out, t.id);
  out += ",\"geometry\":{\"type\":\"Point\",\"coordinates\":";
  position(out, p.lon, p.lat);
  out += "},\"properties\":{\"kind\":\"track\",\"track\":";
  json_str(out, t.id);
  site_prop(out, t.site);
  out += ",\"device\":";
  json_str(out, t.device);
  out += ",\"track_number\":";
  json_str(out, t.number);
  out += ',';
  time_props(out, "first_seen", t.first_ms);
  out += ',';
  time_props(out, "last_report", t.last_ms);
  out += ",\"age_ms\":";
  // Measured against the caller's now_ms and not a fresh clock reading, so in render_tracks the
  // ages fit the generated time. It is negative if the last report is stamped later than now_ms.
  json_int(out, now_ms - t.last_ms);
  out += ",\"lat\":";
  json_num(out, p.lat);
  out += ",\"lon\":";
  json_num(out, p.lon);
  out += ",\"speed_mps\":";
  // Speed, knots and course hang on the one flag has_motion: they are numbers together or null
  // together.
  num_or_null(out, t.has_motion, t.speed_mps);
  out += ",\"speed_kn\":";
  // Metres per second to knots: 3600 seconds in an hour, 1852 metres in a nautical mile. 10 m/s
  // gives 36000 / 1852, about 19.44.
  num_or_null(out, t.has_motion, t.speed_mps * 3600.0 / 1852.0);
  out += ",\"course_deg\":";
  num_or_null(out, t.has_motion, t.course_deg);
  out += ",\"reports\":";
  json_int(out, t.reports);
  out += ",\"witnesses\":[";
  for (size_t i = 0; i < t.witnesses.size(); ++i) {
    if (i > 0)
      out += ',';
    json_str(out, t.witnesses[i]);
  }
  out += ']';
  // Brings its own leading comma, so none is written here. The two braces after it close the
  // properties and the feature.
  track_pictures(out, t.id);
  out += "}}";
}

} // namespace

// One feature without the collection around it. A track with an empty trail gives an empty string,
// which is not JSON, so the caller has to test for it.
std::string render_track_feature(const Track &track, int64_t now_ms)
{
  std::string out;
  out.reserve(600);
  if (!track.trail.empty())
    track_feature(out, track, now_ms);
  return out;
}

// Builds the whole collection in one string: a Point per track that has a position and, if trails
// are asked for, a LineString right after it. timeout_ms is only passed on to the reader; no track
// is filtered by it here.
std::string render_tracks(const std::vector<Track> &tracks, bool trails, int64_t now_ms, int64_t timeout_ms)
{
  std::string out;
  // An estimate that saves reallocations; longer output still grows the string as usual.
  out.reserve(256 + tracks.size() * (trails ? 1200 : 500));
  out += "{\"type\":\"FeatureCollection\",\"generated\":";
  json_str(out, iso_time(now_ms));
  out += ",\"generated_ms\":";
  json_int(out, now_ms);
  out += ",\"track_timeout_ms\":";
  json_int(out, timeout_ms);
  out += ",\"features\":[";
  // A flag and not the index decides on the comma, because tracks without a position are skipped:
  // if the first one is, the second must not start with a comma.
  bool first = true;
  for (const Track &t : tracks) {
    if (t.trail.empty())
      continue;
    if (!first)
      out += ',';
    first = false;
    track_feature(out, t, now_ms);
    // A GeoJSON LineString needs at least two positions, so a track with a single one gets just
    // its Point. The trail's comma can be fixed, as the track's own feature is already written.
    if (trails && t.trail.size() >= 2) {
      out += ",{\"type\":\"Feature\",\"id\":";
      // The suffix keeps the trail's feature id apart from that of the Point, which is the bare
      // track id. The track property below holds the bare id and ties the two together.
      json_str(out, t.id + "/trail");
      out += ",\"geometry\":{\"type\":\"LineString\",\"coordinates\":[";
      for (size_t i = 0; i < t.trail.size(); ++i) {
        if (i > 0)
          out += ',';
        position(out, t.trail[i].lon, t.trail[i].lat);
      }
      out += "]},\"properties\":{\"kind\":\"trail\",\"track\":";
      json_str(out, t.id);
      site_prop(out, t.site);
      out += ",\"device\":";
      json_str(out, t.device);
      out += ",\"track_number\":";
      json_str(out, t.number);
      out += ",\"times_ms\":[";
      // Runs over the same trail in the same order as the coordinates, so times_ms[i] is the time
      // of coordinates[i]. A filter added to one loop has to go into the other.
      for (size_t i = 0; i < t.trail.size(); ++i) {
        if (i > 0)
          out += ',';
        json_int(out, t.trail[i].ms);
      }
      out += "]}}";
    }
  }
  out += "]}";
  return out;
}

namespace {

// A device's state and its counts, as its status has them.
void device_state_props(std::string &out, const quar_runtime::DeviceStatus &d)
{
  // The first member starts with a comma, so this has to come after at least one other property.
  out += ",\"state\":";
  json_str(out, quar_runtime::device_state_name(d.state));
  out += ",\"state_since\":";
  time_or_null(out, d.state_since_ms);
  out += ",\"endpoint\":";
  json_str(out, d.endpoint);
  out += ",\"connected_since\":";
  time_or_null(out, d.connected_since_ms);
  out += ",\"runs\":";
  json_int(out, d.runs);
  out += ",\"restarts\":";
  json_int(out, d.restarts);
  out += ",\"lines\":";
  json_int(out, static_cast<long long>(d.lines));
  out += ",\"last_line\":";
  time_or_null(out, d.last_line_ms);
  out += ",\"warnings\":";
  json_int(out, static_cast<long long>(d.warnings));
  out += ",\"last_warning\":";
  json_str(out, d.last_warning);
  out += ",\"pause_reason\":";
  json_str(out, d.pause_reason);
  out += ",\"failure_reason\":";
  json_str(out, d.failure_reason);
  out += ",\"failing_reason\":";
  json_str(out, d.failing_reason);
  // The raw number beside state_since above. For an unknown time the text form is null, while this
  // one still shows the stored value, 0 for instance.
  out += ",\"state_since_ms\":";
  json_int(out, d.state_since_ms);
}

// Where a device is and how that is known; null when not known.
void device_position_prop(std::string &out, const quar_runtime::DevicePosition *pos)
{
  // The key is written in both cases; a null pointer only turns its value into null.
  out += ",\"position\":";
  if (pos) {
    const auto &p = *pos;
    out += "{\"lat\":";
    json_num(out, p.lat);
    out += ",\"lon\":";
    json_num(out, p.lon);
    out += ",\"source\":";
    json_str(out, quar_runtime::position_source_name(p.source));
    out += ',';
    time_props(out, "updated", p.updated_ms);
    out += ",\"reports\":";
    json_int(out, p.reports);
    out += '}';
  } else {
    out += "null";
  }
}

} // namespace

// Joins two sources by device id: the devices and their states come from devices_status(), the
// positions and live track counts from the radars passed in. The devices lead, so a radar without
// a device status does not appear.
std::string render_devices(const std::vector<quar_picture::Radar> &radars, int64_t now_ms)
{
  // Indexed once in front, so the loop below looks a device up instead of searching the whole list
  // for each one. If an id came twice, the later entry would win.
  std::map<std::string, size_t> live;
  std::map<std::string, quar_runtime::DevicePosition> positions;
  for (const auto &r : radars) {
    live[r.position.id] = r.live_tracks;
    positions[r.position.id] = r.position;
  }

  std::string out = "{\"type\":\"FeatureCollection\",\"generated\":";
  json_str(out, iso_time(now_ms));
  out += ",\"generated_ms\":";
  json_int(out, now_ms);
  out += ",\"features\":[";
  bool first = true;
  for (const auto &d : quar_runtime::devices_status()) {
    if (!first)
      out += ',';
    first = false;
    auto pos = positions.find(d.id);
    // The end test must stay in front: it keeps the second half from reading through an end
    // iterator. An entry whose position is not known counts the same as no entry.
    const bool known = pos != positions.end() && pos->second.known;
    out += "{\"type\":\"Feature\",\"id\":";
    json_str(out, d.id);
    out += ",\"geometry\":";
    // GeoJSON allows a null geometry for a feature without a place, so the device stays in the
    // list with its state even when it cannot be drawn.
    if (known) {
      out += "{\"type\":\"Point\",\"coordinates\":";
      position(out, pos->second.lon, pos->second.lat);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"properties\":{\"kind\":\"device\",\"device\":";
    json_str(out, d.id);
    out += ",\"interface\":";
    json_str(out, d.interface_name);
    device_state_props(out, d);
    // The interface name alone decides the role: whatever is not a Camera is reported as a radar.
    // The metrics make the same test in is_camera, so the two have to change together.
    const bool camera = d.interface_name == "Camera";
    out += ",\"role\":";
    out += camera ? "\"camera\"" : "\"radar\"";
    out += ",\"camera\":";
    camera_props(out, camera, d.id);
    out += ",\"last_result\":";
    if (d.has_result)
      json_int(out, d.last_result);
    else
      out += "null";
    out += ",\"last_tick\":";
    time_or_null(out, d.last_tick_ms);
    out += ",\"last_tick_ms\":";
    json_int(out, d.last_tick_ms);
    // The pointer refers into the positions map, which the loop does not modify, so it stays valid
    // for the call.
    device_position_prop(out, known ? &pos->second : nullptr);
    out += ",\"events\":";
    json_int(out, static_cast<long long>(d.events));
    out += ",\"live_tracks\":";
    // A device that the picture does not list has no entry and is reported with 0 tracks, not
    // null.
    auto lt = live.find(d.id);
    json_int(out, lt == live.end() ? 0 : static_cast<long long>(lt->second));
    out += "}}";
  }
  out += "]}";
  return out;
}

// The counterpart of render_devices for devices known through other sites. It works from the list
// passed in, without asking this process for its own device status, and so writes fewer
// properties.
std::string render_site_devices(const std::vector<quar_runtime::SiteDevice> &devices,
                                const std::vector<quar_picture::Radar> &radars, int64_t now_ms)
{
  std::map<std::string, size_t> live;  // by SITE/DEVICE, as the picture counts a site's radars
  for (const auto &r : radars)
    live[r.position.id] = r.live_tracks;
  std::string out = "{\"type\":\"FeatureCollection\",\"generated\":";
  json_str(out, iso_time(now_ms));
  out += ",\"generated_ms\":";
  json_int(out, now_ms);
  out += ",\"features\":[";
  bool first = true;
  for (const auto &d : devices) {
    if (!first)
      out += ',';
    first = false;
    // The joined name is both the feature id and the key into live: site north and device r1 give
    // north/r1. If it were built differently from the ids in radars, the counts would quietly
    // become 0.
    const std::string id = d.site + "/" + d.device;
    out += "{\"type\":\"Feature\",\"id\":";
    json_str(out, id);
    out += ",\"geometry\":";
    // The same flag guards the geometry here and the position member below, so a device has both
    // or neither.
    if (d.known) {
      out += "{\"type\":\"Point\",\"coordinates\":";
      position(out, d.lon, d.lat);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"properties\":{\"kind\":\"device\",\"site\":";
    json_str(out, d.site);
    out += ",\"device\":";
    json_str(out, d.device);
    out += ",\"state\":";
    json_str(out, d.state);
    out += ",\"state_since\":";
    // The device's time_ms serves as the start of its state, once as text or null and once as a
    // raw number.
    time_or_null(out, d.time_ms);
    out += ",\"state_since_ms\":";
    json_int(out, d.time_ms);
    // Role and camera are fixed values: they keep the keys that render_devices has, so a reader
    // can handle both collections alike.
    out += ",\"role\":\"radar\",\"camera\":null,\"position\":";
    if (d.known) {
      out += "{\"lat\":";
      json_num(out, d.lat);
      out += ",\"lon\":";
      json_num(out, d.lon);
      out += ",\"source\":\"bus\"}";
    } else {
      out += "null";
    }
    out += ",\"live_tracks\":";
    auto lt = live.find(id);
    json_int(out, lt == live.end() ? 0 : static_cast<long long>(lt->second));
    out += "}}";
  }
  out += "]}";
  return out;
}

// Picks out the few options the page needs; the listen address and the token file's path are not
// among them. The tiles template goes to the browser in full. Without one the value is null, which
// a reader can tell from an address.
std::string render_config(const HttpOptions &options, bool leaflet)
{
  std::string out = "{\"tiles\":";
  if (options.tiles.empty())
    out += "null";
  else
    json_str(out, options.tiles);
  out += ",\"trail\":";
  json_int(out, options.trail);
  out += ",\"track_timeout_s\":";
  json_int(out, options.track_timeout_s);
  out += ",\"leaflet\":";
  out += leaflet ? "true" : "false";
  // The open form takes no writes: the page shows no write controls then.
  out += ",\"writes\":";
  out += options.open_loopback ? "false" : "true";
  out += '}';
  return out;
}

namespace {

// One line of the Prometheus text format with a whole number. An empty device means no label
// braces, which is how single() gets a bare name. With r1 and 12 the line reads name{device="r1"}
// 12. The id passes through label_value, as it can hold characters that need escaping there.
void sample(std::string &out, const char *name, const std::string &device, long long value)
{
  out += name;
  if (!device.empty()) {
    out += "{device=\"";
    label_value(out, device);
    out += "\"}";
  }
  out += ' ';
  json_int(out, value);
  out += '\n';
}

// A metric with one sample per element of list, labelled by its id.
template <class List, class Value>
void per_device(std::string &out, const List &list, const char *name, const char *type, const char *help, Value value)
{
  // The description comes once, before the samples: the format wants the lines of one metric
  // together in one group. An empty list leaves the description without samples.
  family(out, name, type, help);
  for (const auto &d : list)
    sample(out, name, d.id, static_cast<long long>(value(d)));
}

// A metric with one unlabelled sample.
void single(std::string &out, const char *name, const char *type, const char *help, long long value)
{
  // The empty device makes sample() leave out the labels. Values are whole numbers here; a metric
  // with fractions goes through labelled() instead.
  family(out, name, type, help);
  sample(out, name, "", value);
}

// A wall-clock time in ms as seconds since the epoch (0 for never).
double seconds(int64_t ms) { return ms > 0 ? static_cast<double>(ms) / 1000.0 : 0; }

// state_set walks this list, so a new state has to be added here as well. A device in a state that
// is not listed would show 0 in all its samples.
constexpr quar_runtime::DeviceState kDeviceStates[] = {
    quar_runtime::DeviceState::starting, quar_runtime::DeviceState::running, quar_runtime::DeviceState::connecting,
    quar_runtime::DeviceState::connected, quar_runtime::DeviceState::silent, quar_runtime::DeviceState::paused,
    quar_runtime::DeviceState::stopped, quar_runtime::DeviceState::failed, quar_runtime::DeviceState::failing};

// One sample per state and device, 1 for the state the device is in.
void state_set(std::string &out, const char *name, const char *label,
               const std::vector<quar_runtime::DeviceStatus> &devices)
{
  // Writes samples only; the caller must have written the family first. With nine states, two
  // devices give 18 lines, and a device in one of the listed states has a single 1 among its nine.
  for (const auto &d : devices)
    for (quar_runtime::DeviceState state : kDeviceStates)
      labelled(out, name, {{label, d.id}, {"state", quar_runtime::device_state_name(state)}}, d.state == state ? 1 : 0);
}

// Splits the device list in render_metrics, so a device is counted either under the device metrics
// or under the camera metrics and not in both.
bool is_camera(const quar_runtime::DeviceStatus &d) { return d.interface_name == "Camera"; }

// Takes the devices that are not cameras, as render_metrics has sorted them. The list is a single
// reading of the states, so the counters of one answer belong to the same moment.
void device_metrics(std::string &out, const std::vector<quar_runtime::DeviceStatus> &devices)
{
  per_device(out, devices, "quar_device_events_total", "counter", "Audit entries pushed by the device.",
             [](const auto &d) { return d.events; });
  per_device(out, devices, "quar_device_lines_read_total", "counter", "Lines read from the device.",
             [](const auto &d) { return d.lines; });
  per_device(out, devices, "quar_device_read_bytes_total", "counter", "Bytes read from the device.",
             [](const auto &d) { return d.bytes; });
  // Reads the same field as the metric above, so the two names carry equal values.
  per_device(out, devices, "quar_device_bytes_read_total", "counter",
             "Deprecated name of quar_device_read_bytes_total, kept for one release.",
             [](const auto &d) { return d.bytes; });
  per_device(out, devices, "quar_device_warnings_total", "counter", "Warnings logged on the device's thread (lines that fail validation among them).",
             [](const auto &d) { return d.warnings; });
  per_device(out, devices, "quar_device_connects_total", "counter", "Loop runs of the device (each connects to the radar).",
             [](const auto &d) { return d.runs; });
  per_device(out, devices, "quar_device_reconnects_total", "counter", "Loop runs after the first (reconnects).",
             [](const auto &d) { return d.restarts; });
  // Silent counts as connected: the link stands even though no lines arrive. A query for lost
  // links can use this metric, while one for missing data needs quar_device_state.
  per_device(out, devices, "quar_device_connected", "gauge", "1 while the device is connected to its radar (lines coming or silent), else 0.",
             [](const auto &d) { return d.state == quar_runtime::DeviceState::connected || d.state == quar_runtime::DeviceState::silent ? 1 : 0; });
  family(out, "quar_device_state", "gauge", "1 for the state the device is in (connected, silent, paused, failed, ...), 0 for the others.");
  state_set(out, "quar_device_state", "device", devices);
  // Written with labelled() and not per_device(), whose cast to a whole number would cut the
  // fraction: 1500 ms is 1.5 here and would be 1 there.
  family(out, "quar_device_state_since_timestamp_seconds", "gauge", "When the device entered its state, seconds since the epoch.");
  for (const auto &d : devices)
    labelled(out, "quar_device_state_since_timestamp_seconds", {{"device", d.id}}, seconds(d.state_since_ms));
  family(out, "quar_device_last_line_timestamp_seconds", "gauge",
         "When the device's last line was read, seconds since the epoch; 0 before the first.");
  for (const auto &d : devices)
    labelled(out, "quar_device_last_line_timestamp_seconds", {{"device", d.id}}, seconds(d.last_line_ms));
  // device_positions() is a list of its own and may hold ids that are not in devices; the set
  // keeps those out of the device metrics.
  std::set<std::string> ids;
  for (const auto &d : devices)
    ids.insert(d.id);
  std::vector<quar_runtime::DevicePosition> positions;
  for (auto &p : quar_runtime::device_positions())
    if (ids.count(p.id))
      positions.push_back(std::move(p));
  // Runs over the positions found and not over devices, so a device without one has no sample at
  // all instead of a 0.
  per_device(out, positions, "quar_device_position_reports_total", "counter",
             "Position sentences read from the device.", [](const auto &p) { return p.reports; });
}

// Collects the statistics first and writes the metrics after, because the lines of a metric must
// stay together: the outer order is by metric and the inner one by camera.
void camera_metrics(std::string &out, const std::vector<quar_runtime::DeviceStatus> &cameras)
{
  if (cameras.empty())
    return;
  // Runs parallel to cameras: stats[i] belongs to cameras[i] in the loops below. A camera without
  // statistics gets a default entry, since leaving it out would shift the later ones to the wrong
  // camera.
  std::vector<quar_cameras::CameraStats> stats;
  for (const auto &c : cameras)
    stats.push_back(quar_cameras::camera_stats(c.id).value_or(quar_cameras::CameraStats{}));
  family(out, "quar_camera_state", "gauge", "1 for the state the camera is in (running, failing, failed, ...), 0 for the others.");
  state_set(out, "quar_camera_state", "camera", cameras);
  family(out, "quar_camera_snapshot_requests_total", "counter",
         "Snapshot requests answered, by outcome as in snapshots.jsonl (fetched: a picture stored; coalesced: "
         "answered by a picture fetched for another; failed; skipped: below the disk floor or at a stop).");
  // Four samples per camera, one for each outcome. The first pair spells out its type because the
  // compiler takes the list's element type from it; the bare braces after it could not supply one.
  for (size_t i = 0; i < cameras.size(); ++i)
    for (const auto &[outcome, n] : {std::pair<const char *, uint64_t>{"fetched", stats[i].fetched},
                                     {"coalesced", stats[i].coalesced},
                                     {"failed", stats[i].failed},
                                     {"skipped", stats[i].skipped}})
      labelled(out, "quar_camera_snapshot_requests_total", {{"camera", cameras[i].id}, {"outcome", outcome}},
               static_cast<double>(n));
  family(out, "quar_camera_snapshot_queue_overflows_total", "counter",
         "Snapshot requests the camera's queue could not hold (answered together by its next picture).");
  for (size_t i = 0; i < cameras.size(); ++i)
    labelled(out, "quar_camera_snapshot_queue_overflows_total", {{"camera", cameras[i].id}},
             static_cast<double>(stats[i].overflowed));
  family(out, "quar_camera_snapshot_queue_depth", "gauge", "Snapshot requests waiting for the camera.");
  for (size_t i = 0; i < cameras.size(); ++i)
    labelled(out, "quar_camera_snapshot_queue_depth", {{"camera", cameras[i].id}}, static_cast<double>(stats[i].queued));
  family(out, "quar_camera_last_picture_timestamp_seconds", "gauge",
         "When the camera's last picture was stored, seconds since the epoch; 0 before the first.");
  for (size_t i = 0; i < cameras.size(); ++i)
    labelled(out, "quar_camera_last_picture_timestamp_seconds", {{"camera", cameras[i].id}},
             seconds(stats[i].last_success_ms));
  family(out, "quar_camera_last_failure_timestamp_seconds", "gauge",
         "When the camera's last fetch failed, seconds since the epoch; 0 when none has.");
  for (size_t i = 0; i < cameras.size(); ++i)
    labelled(out, "quar_camera_last_failure_timestamp_seconds", {{"camera", cameras[i].id}},
             seconds(stats[i].last_failure_ms));
  family(out, "quar_camera_warnings_total", "counter", "Warnings logged on the camera's thread.");
  for (const auto &c : cameras)
    labelled(out, "quar_camera_warnings_total", {{"camera", c.id}}, static_cast<double>(c.warnings));
  // Cameras that point.
  std::vector<std::pair<std::string, quar_cameras::PtzStats>> ptz;
  // A camera that does not point gives no value and is left out. The copy is used for the three
  // metrics below, so they come from one reading.
  for (const auto &c : cameras)
    if (std::optional<quar_cameras::PtzStats> p = quar_cameras::camera_ptz_stats(c.id))
      ptz.emplace_back(c.id, *p);
  // Without a pointing camera the function ends here, and not even the descriptions of these
  // metrics are written.
  if (ptz.empty())
    return;
  family(out, "quar_camera_ptz_moves_total", "counter",
         "Moves of a pointing camera, by outcome (done: ended idle or past the settle limit; failed: refused or "
         "not answered).");
  for (const auto &[id, p] : ptz) {
    // Both outcomes are written for every pointing camera, also when a count is 0, so a rate over
    // failures has a series before the first failure.
    labelled(out, "quar_camera_ptz_moves_total", {{"camera", id}, {"outcome", "done"}}, static_cast<double>(p.moves));
    labelled(out, "quar_camera_ptz_moves_total", {{"camera", id}, {"outcome", "failed"}},
             static_cast<double>(p.move_failures));
  }
  family(out, "quar_camera_ptz_move_seconds_total", "counter", "The time the camera's moves took, added up.");
  // Divided by 1000.0 and not 1000 to keep the fraction: 2500 ms of moves are 2.5 seconds.
  for (const auto &[id, p] : ptz)
    labelled(out, "quar_camera_ptz_move_seconds_total", {{"camera", id}}, static_cast<double>(p.move_ms_total) / 1000.0);
  family(out, "quar_camera_ptz_last_move_seconds", "gauge", "How long the camera's last move took.");
  for (const auto &[id, p] : ptz)
    labelled(out, "quar_camera_ptz_last_move_seconds", {{"camera", id}}, static_cast<double>(p.last_move_ms) / 1000.0);
}

void unknown_witness_metrics(std::string &out)
{
  // Not tied to the list of cameras: these witnesses match none of them, so the metric is written
  // even when no camera is configured. If there are none, only its description appears.
  const auto unknown = quar_cameras::unknown_witnesses();
  family(out, "quar_snapshot_requests_unknown_camera_total", "counter",
         "Snapshot requests for a witness that no camera of the devices file declares.");
  for (const auto &[witness, n] : unknown)
    labelled(out, "quar_snapshot_requests_unknown_camera_total", {{"witness", witness}}, static_cast<double>(n));
}

void audit_space_metrics(std::string &out)
{
  // One reading feeds the free space, the floor and the flag, so the three agree with each other.
  const quar_runtime::AuditSpace space = quar_runtime::audit_space();
  if (!space.watched)
    return;
  // A negative number stands for free space that is not known. Only this metric is then left out;
  // the floor and the flag still follow.
  if (space.free_bytes >= 0)
    single(out, "quar_audit_free_bytes", "gauge", "Free space on the audit file's file system.", space.free_bytes);
  single(out, "quar_audit_min_free_bytes", "gauge", "The audit file's free-space floor (--audit-min-free); 0: none.",
         space.floor_bytes);
  single(out, "quar_audit_below_min_free", "gauge", "1 while the audit file's file system has less free than its floor.",
         space.below ? 1 : 0);
}

// Without a running sink no database metric is written, so a missing series means that there is no
// sink, while a connected value of 0 means one that is down.
void db_sink_metrics(std::string &out)
{
  const quar_store::AuditDbStatus db = quar_store::audit_db_status();
  if (!db.running)
    return;
  using namespace std::chrono;
  // Wall-clock milliseconds since the epoch, since the commit and start times are subtracted from
  // it below. It is read once and used for every log, so their ages share one reference.
  const long long now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  single(out, "quar_audit_db_connected", "gauge", "1 while the audit database sink is connected and sending, else 0.",
         db.connected ? 1 : 0);
  family(out, "quar_audit_db_state", "gauge", "1 for the audit database sink's state, 0 for the others.");
  // The names are matched as text against the sink's state. A state outside this list would leave
  // all five samples at 0, so a new one has to be added here.
  for (const char *state : {"starting", "connected", "unreachable", "refused", "stopped"})
    labelled(out, "quar_audit_db_state", {{"state", state}}, db.state == state ? 1 : 0);
  single(out, "quar_audit_db_pending_entries", "gauge", "Audit file entries not in the database yet.",
         static_cast<long long>(db.pending));
  single(out, "quar_audit_db_sent_total", "counter", "Entries this process put into the database.",
         static_cast<long long>(db.committed));
  single(out, "quar_audit_db_skipped_lines_total", "counter", "Lines of the audit file that were no audit entry (torn, say).",
         static_cast<long long>(db.skipped));
  // Before the first commit last_commit_ms is 0 and the sink's start takes its place; otherwise
  // the age would be counted from 1970. The division drops the fraction: 7999 ms are shown as 7
  // seconds.
  single(out, "quar_audit_db_seconds_since_commit", "gauge",
         "Seconds since the sink's last commit (since its start before the first).",
         (db.last_commit_ms ? now - db.last_commit_ms : now - db.started_ms) / 1000);
  single(out, "quar_audit_db_batch_wait_seconds", "gauge",
         "Seconds the oldest batch in flight has waited for the database; 0 when none waits.",
         static_cast<long long>(db.waiting_ms / 1000));
  // The same per followed log (the audit file, the snapshot log, the alarm log).
  const std::vector<quar_store::AuditDbStatus> all = quar_store::audit_db_statuses();
  family(out, "quar_audit_db_log_pending_lines", "gauge", "Lines of a followed log not in the database yet.");
  for (const quar_store::AuditDbStatus &s : all)
    labelled(out, "quar_audit_db_log_pending_lines", {{"log", s.log}}, static_cast<long long>(s.pending));
  family(out, "quar_audit_db_log_sent_total", "counter", "Lines of a followed log this process put into the database.");
  for (const quar_store::AuditDbStatus &s : all)
    labelled(out, "quar_audit_db_log_sent_total", {{"log", s.log}}, static_cast<long long>(s.committed));
  family(out, "quar_audit_db_log_seconds_since_commit", "gauge",
         "Seconds since a followed log's last commit (since its sink's start before the first).");
  // The same fallback as for the single sink: a log without a commit is measured from the start of
  // its own sink.
  for (const quar_store::AuditDbStatus &s : all)
    labelled(out, "quar_audit_db_log_seconds_since_commit", {{"log", s.log}},
             (s.last_commit_ms ? now - s.last_commit_ms : now - s.started_ms) / 1000);
  family(out, "quar_audit_db_log_batch_wait_seconds", "gauge",
         "Seconds the oldest batch of a followed log has waited for the database; 0 when none waits.");
  for (const quar_store::AuditDbStatus &s : all)
    labelled(out, "quar_audit_db_log_batch_wait_seconds", {{"log", s.log}}, static_cast<long long>(s.waiting_ms / 1000));
}

// Each Cursor on Target target: up or not, events sent and dropped.
void cot_metrics(std::string &out)
{
  // Taken once and used by the four metrics below, so the counts of one target come from the same
  // moment. With no target, nothing is written, not even the descriptions.
  const std::vector<quar_cot::TargetStatus> targets = quar_cot::cot_status();
  if (targets.empty())
    return;
  family(out, "quar_cot_target_up", "gauge",
         "1 while a Cursor on Target target takes events (udp: sending; tcp, tls: connected), else 0.");
  for (const quar_cot::TargetStatus &t : targets)
    labelled(out, "quar_cot_target_up", {{"target", t.target}}, t.up ? 1 : 0);
  family(out, "quar_cot_events_sent_total", "counter", "Cursor on Target events sent to a target.");
  for (const quar_cot::TargetStatus &t : targets)
    labelled(out, "quar_cot_events_sent_total", {{"target", t.target}}, static_cast<double>(t.sent));
  family(out, "quar_cot_events_dropped_total", "counter",
         "Cursor on Target events dropped for a target (its queue was full, oldest positions first).");
  for (const quar_cot::TargetStatus &t : targets)
    labelled(out, "quar_cot_events_dropped_total", {{"target", t.target}}, static_cast<double>(t.dropped));
  // A gauge, unlike the two counts before it: it falls again as the queue empties, so a rate over
  // it says nothing.
  family(out, "quar_cot_events_queued", "gauge", "Cursor on Target events waiting for a target.");
  for (const quar_cot::TargetStatus &t : targets)
    labelled(out, "quar_cot_events_queued", {{"target", t.target}}, static_cast<double>(t.queued));
}

// These names have no quar_ prefix because they are the standard process metrics of Prometheus
// client libraries, which ready-made dashboards look for.
void process_metrics(std::string &out)
{
  const quar_runtime::ProcessUsage u = quar_runtime::process_usage();
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  // An empty label set, by way of labelled(), because the CPU time has fractions that single()
  // would cut: 1.75 would become 1.
  labelled(out, "process_cpu_seconds_total", {}, u.cpu_seconds);
  single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", u.resident_bytes);
  single(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", u.virtual_bytes);
  single(out, "process_open_fds", "gauge", "Number of open file descriptors.", u.open_fds);
  // A negative limit stands for one that is not known and is left out, as a sample of -1 would
  // spoil any ratio to the open descriptors.
  if (u.max_fds >= 0)
    single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", u.max_fds);
  family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  labelled(out, "process_start_time_seconds", {}, u.start_time_seconds);
}

} // namespace

// Puts the main metrics text together. The feed, track and HTTP numbers are handed in by the
// caller; the rest is asked of the parts of the program while the text is built, so the sections
// are not one common snapshot.
std::string render_metrics(const FeedCounts &feed, size_t tracks, uint64_t http_requests, size_t http_connections)
{
  std::vector<quar_runtime::DeviceStatus> devices, cameras;
  // Every status is moved into one of the two lists and devices_status() is asked only once, so
  // device and camera metrics rest on the same reading.
  for (auto &d : quar_runtime::devices_status())
    (is_camera(d) ? cameras : devices).push_back(std::move(d));
  std::string out;
  // A starting size that saves the first few reallocations, not a limit.
  out.reserve(8192);

  // The usual info metric: its value stays 1 and the information is in the label, so a query can
  // join the version to other series.
  family(out, "quar_build_info", "gauge", "1, labelled with the version of quar.");
  labelled(out, "quar_build_info", {{"version", QUAR_VERSION}}, 1);
  device_metrics(out, devices);
  camera_metrics(out, cameras);
  unknown_witness_metrics(out);

  single(out, "quar_audit_entries_pushed_total", "counter", "Audit entries pushed.", static_cast<long long>(quar_auditlog_pushed_count()));
  single(out, "quar_audit_entries_written_total", "counter", "Audit entries written whole to the audit log.", static_cast<long long>(quar_auditlog_written_count()));

  // Failures count writes and the next metric counts entries, so the two need not be equal.
  single(out, "quar_audit_write_failures_total", "counter", "Audit log writes that failed.", static_cast<long long>(quar_auditlog_failed_write_count()));
  single(out, "quar_audit_entries_lost_total", "counter", "Audit entries never written whole (failed writes, a stop).",
         static_cast<long long>(quar_auditlog_lost_count()));
  // Not pushed minus written: the entries lost are neither.
  single(out, "quar_audit_queue_depth", "gauge", "Audit entries pushed and not yet written.",
         static_cast<long long>(quar_auditlog_unwritten_count()));
  audit_space_metrics(out);
  db_sink_metrics(out);
  single(out, "quar_http_feed_entries_total", "counter", "Audit entries taken into the HTTP feed.", static_cast<long long>(feed.queued));
  single(out, "quar_http_feed_lost_total", "counter", "Audit entries left out of the HTTP feed (its queue was full).", static_cast<long long>(feed.lost));
  // Queue depth, clients and connections go up and down and are gauges; the totals around them
  // only grow and are counters. A new metric needs the right type, because rate functions treat
  // any fall of a counter as a restart.
  single(out, "quar_http_feed_queue_depth", "gauge", "Audit entries waiting in the HTTP feed.", static_cast<long long>(feed.queue_depth));
  single(out, "quar_http_event_clients", "gauge", "Event stream clients connected.", static_cast<long long>(feed.clients));
  single(out, "quar_http_event_clients_dropped_total", "counter", "Event stream clients dropped for falling behind.", static_cast<long long>(feed.clients_dropped));
  single(out, "quar_http_connections", "gauge", "HTTP connections open.", static_cast<long long>(http_connections));
  single(out, "quar_http_requests_total", "counter", "HTTP requests answered.", static_cast<long long>(http_requests));
  single(out, "quar_live_tracks", "gauge", "Tracks reported within the track time-out.", static_cast<long long>(tracks));
  // Read once for the whole block. When the bus is not running its metrics are absent, which
  // differs from a connected value of 0.
  const quar_bus::BusStatus bus = quar_bus::bus_status();
  if (bus.running) {
    single(out, "quar_bus_connected", "gauge", "1 while the bus sink is connected and publishing, else 0.",
           bus.state == "connected" ? 1 : 0);
    single(out, "quar_bus_pending_entries", "gauge", "Lines of the followed files not acknowledged by the stream yet.",
           static_cast<long long>(bus.pending));
    single(out, "quar_bus_published_total", "counter", "Messages the stream acknowledged in this run.",
           static_cast<long long>(bus.published));
    single(out, "quar_bus_last_stream_sequence", "gauge", "The stream sequence of the last acknowledgement.",
           static_cast<long long>(bus.last_stream_seq));
    single(out, "quar_bus_status_changes_dropped_total", "counter",
           "Device state changes left out (their queue was full).", static_cast<long long>(bus.status_dropped));
  }
  cot_metrics(out);
  // The same pattern as for the bus. Connected and refused are two flags on one state, so they are
  // not 1 at the same time, and both are 0 in any other state, such as while it is still trying.
  const quar_mqtt::MqttStatus mqtt = quar_mqtt::mqtt_status();
  if (mqtt.running) {
    single(out, "quar_mqtt_connected", "gauge", "1 while the MQTT output is connected to its broker, else 0.",
           mqtt.state == "connected" ? 1 : 0);
    single(out, "quar_mqtt_refused", "gauge", "1 while the broker refuses the connection (credentials), else 0.",
           mqtt.state == "refused" ? 1 : 0);
    single(out, "quar_mqtt_alarms_pending", "gauge", "Alarm log lines not acknowledged by the broker yet.",
           static_cast<long long>(mqtt.alarms_pending));
    single(out, "quar_mqtt_alarms_published_total", "counter", "Alarm changes the broker acknowledged in this run.",
           static_cast<long long>(mqtt.alarms_published));
    single(out, "quar_mqtt_device_states_published_total", "counter",
           "Device states the broker acknowledged in this run.", static_cast<long long>(mqtt.statuses_published));
    single(out, "quar_mqtt_track_messages_total", "counter", "Track messages sent (QoS 0) in this run.",
           static_cast<long long>(mqtt.tracks_published));
    single(out, "quar_mqtt_connects_total", "counter", "Connections the broker accepted in this run.",
           static_cast<long long>(mqtt.connects));
    single(out, "quar_mqtt_refusals_total", "counter", "Connections the broker refused in this run.",
           static_cast<long long>(mqtt.refusals));
  }
  process_metrics(out);
  return out;
}

// Metrics of the view over several sites, as a text of its own. The view's own counters come
// first; then each metric has its own loop over the sites, because one loop over the sites would
// scatter a metric's lines between others.
std::string render_site_metrics(const std::vector<quar_runtime::SiteSummary> &sites, const quar_bus::ViewStatus &view)
{
  std::string out;
  single(out, "quar_bus_view_connected", "gauge", "1 while the bus view reads every stream it wants, else 0.",
         view.state == "connected" ? 1 : 0);
  single(out, "quar_bus_view_received_total", "counter", "Messages the bus view took.",
         static_cast<long long>(view.received));
  single(out, "quar_bus_view_dropped_total", "counter", "Messages the bus view left out (its queue was full).",
         static_cast<long long>(view.dropped));
  single(out, "quar_bus_view_pending_messages", "gauge", "Messages the streams still hold for the bus view.",
         static_cast<long long>(view.pending));
  family(out, "quar_site_last_message_timestamp_seconds", "gauge", "When the last message of the site was taken.");
  // seconds() turns a last_ms of 0 into 0, so a site not heard from yet reads as the start of the
  // epoch; a query for its age has to allow for that.
  for (const auto &s : sites)
    labelled(out, "quar_site_last_message_timestamp_seconds", {{"site", s.site}}, seconds(s.last_ms));
  family(out, "quar_site_lag_seconds", "gauge", "How long after its stream took it the site's last message was taken.");
  // The lag is already a duration, so it is divided directly and not passed to seconds(), which
  // would turn a negative lag into 0. 1500 ms become 1.5.
  for (const auto &s : sites)
    labelled(out, "quar_site_lag_seconds", {{"site", s.site}}, static_cast<double>(s.lag_ms) / 1000.0);
  family(out, "quar_site_messages_total", "counter", "Messages taken from the site.");
  for (const auto &s : sites)
    labelled(out, "quar_site_messages_total", {{"site", s.site}}, static_cast<long long>(s.messages));
  family(out, "quar_site_tracks", "gauge", "The site's live tracks.");
  for (const auto &s : sites)
    labelled(out, "quar_site_tracks", {{"site", s.site}}, static_cast<long long>(s.tracks));
  // With an empty list of sites the per-site metrics, this one included, have a description and no
  // samples.
  family(out, "quar_site_open_alarms", "gauge", "The site's open alarms.");
  for (const auto &s : sites)
    labelled(out, "quar_site_open_alarms", {{"site", s.site}}, static_cast<long long>(s.open_alarms));
  return out;
}

// Returns a block of its own that ends with a line break, as sample() writes one after each value,
// so it can be joined to other metrics text without a separator. Its names differ from those of
// the HTTP feed in render_metrics, which counts a separate queue.
std::string render_picture_metrics(const quar_picture::PictureFeedCounts &feed)
{
  std::string out;
  single(out, "quar_picture_entries_total", "counter", "Audit entries taken into the track picture.",
         static_cast<long long>(feed.taken));
  single(out, "quar_picture_lost_total", "counter", "Audit entries left out of the track picture (its queue was full).",
         static_cast<long long>(feed.lost));
  single(out, "quar_picture_queue_depth", "gauge", "Audit entries waiting for the track picture.",
         static_cast<long long>(feed.queue_depth));
  return out;
}

// Takes its two counts as plain numbers, so it needs no type of the server's. They are separate
// causes for closing a connection: one ran out of time, the other gave way to a newer one.
std::string render_guard_metrics(uint64_t header_timeouts, uint64_t evictions)
{
  std::string out;
  single(out, "quar_http_header_timeouts_total", "counter",
         "HTTP connections closed because a request's headers took longer than the header time-out.",
         static_cast<long long>(header_timeouts));
  single(out, "quar_http_connections_evicted_total", "counter",
         "HTTP connections still waiting for their headers, closed to make room for new ones.",
         static_cast<long long>(evictions));
  return out;
}

} // namespace quar_http
