// The zones file: read, checked part by part, and turned into zones.
#include "zones/zone_file.h"

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "zones/zone_geometry.h"

namespace quar_zones {

namespace {

// Reads a GeoJSON FeatureCollection and turns each feature into a Zone, collecting problems as
// messages rather than stopping at the first. read_zone_file loads the text and parse_zone_text
// parses it and runs one Checker over the tree, from the file down to features, their properties
// and their geometry. The Checker's methods share where_, the start of each message, and the names
// seen so far. An error in one feature empties the whole list of zones, so a caller gets all zones
// or none.
constexpr size_t kMaxFileBytes = 64u << 20;
// The message for a bad name in Checker::properties spells this limit out as 64, so the two must
// change together.
constexpr size_t kMaxNameLength = 64;

// Properties that drawing tools add and that mean nothing to a zone.
const std::set<std::string> kIgnoredProperties = {
    "id", "fid", "description", "comment", "notes", "title",
    "stroke", "stroke-width", "stroke-opacity", "fill", "fill-opacity", "marker-color"};

// An empty list gives "none", so that the message for an unknown name still reads well: (declared:
// none).
std::string joined(const std::vector<std::string> &names)
{
  std::string out;
  for (const std::string &n : names)
    out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

std::string number_text(double v)
{
  // Ten significant digits without trailing zeros: 52.5 stays 52.5, and 13.4 does not show its
  // binary rounding.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Walks the parsed tree and fills the caller's ZoneFile. It keeps references to the shown name,
// the known names and the result, so all three must outlive it. The json_t pointers are borrowed
// from the root, which parse_zone_text frees afterwards.
class Checker {
 public:
  Checker(const std::string &shown, const KnownNames &known, ZoneFile &out) : shown_(shown), known_(known), out_(out) {}

  void file(json_t *root);

 private:
  // Only records the message. Each method decides for itself whether to go on, and feature notices
  // an error by the grown list.
  void error(const std::string &what) { out_.errors.push_back(where_ + what); }
  void warning(const std::string &what) { out_.warnings.push_back(where_ + what); }

  void feature(json_t *f, size_t n);
  void properties(json_t *props, Zone &zone);
  void armed(json_t *value, Zone &zone);
  void window(json_t *w, size_t n, Schedule &schedule);
  void names(json_t *props, const char *key, const std::vector<std::string> *known, const char *what,
             std::vector<std::string> &out);
  // True only when a value was present, in range and stored in out; otherwise out keeps the
  // default that the caller put there.
  bool number(json_t *props, const char *key, double low, double high, const char *right, double &out);
  void geometry(json_t *g, Zone &zone);
  bool polygon(json_t *rings, const std::string &part, Polygon &out);
  bool ring(json_t *positions, const std::string &part, Ring &out);
  bool position(json_t *p, const std::string &part, Position &out);

  const std::string &shown_;
  const KnownNames &known_;
  ZoneFile &out_;
  // Set by file, then anew by feature before its first message, so the methods below need not know
  // which feature they are in.
  std::string where_;
  // Valid names of earlier features, including features refused for another reason, so a second
  // use is reported in either case.
  std::set<std::string> names_seen_;
};

void Checker::file(json_t *root)
{
  where_ = shown_ + ": ";
  json_t *type = json_object_get(root, "type");
  // json_object_get gives null for a root that is no object, so type can be fetched before this
  // check.
  if (!json_is_object(root) || !json_is_string(type) || std::strcmp(json_string_value(type), "FeatureCollection") != 0) {
    error("not a GeoJSON FeatureCollection (an object {\"type\": \"FeatureCollection\", \"features\": [...]})");
    return;
  }
  json_t *features = json_object_get(root, "features");
  if (!json_is_array(features)) {
    error("'features' is not an array (one feature per zone)");
    return;
  }
  size_t i;
  json_t *f;
  json_array_foreach(features, i, f) feature(f, i + 1);
}

void Checker::feature(json_t *f, size_t n)
{
  Zone zone;
  zone.feature = n;
  json_t *props = json_is_object(f) ? json_object_get(f, "properties") : nullptr;
  json_t *name = json_is_object(props) ? json_object_get(props, "name") : nullptr;
  // The name is taken before anything is checked, so that even a message about a wrong "type" can
  // show it.
  zone.name = json_is_string(name) ? json_string_value(name) : "";
  where_ = shown_ + ": feature " + std::to_string(n) + (zone.name.empty() ? "" : " '" + zone.name + "'") + ": ";
  // Comparing the count before and after tells whether this feature failed, without passing a
  // result through each method.
  const size_t errors_before = out_.errors.size();
  json_t *type = json_is_object(f) ? json_object_get(f, "type") : nullptr;
  if (!json_is_string(type) || std::strcmp(json_string_value(type), "Feature") != 0) {
    error("not a GeoJSON Feature (an object {\"type\": \"Feature\", \"geometry\": ..., \"properties\": ...})");
    return;
  }
  if (!json_is_object(props)) {
    error("no properties (a zone needs at least \"name\" and \"kind\")");
    return;
  }
  // Properties and geometry are both checked whatever the other finds, so one run reports the
  // problems of both.
  properties(props, zone);
  geometry(json_object_get(f, "geometry"), zone);
  if (out_.errors.size() == errors_before)
    out_.zones.push_back(std::move(zone));
}

void Checker::properties(json_t *props, Zone &zone)
{
  // zone.name was filled by feature. It is empty both for a missing name and for an empty one, and
  // the two share one message.
  json_t *name = json_object_get(props, "name");
  if (!json_is_string(name) || zone.name.empty())
    error("no \"name\" (a unique name of letters, digits, '-', '_' and '.')");
  else if (!zone_name_valid(zone.name))
    error("the name is not one word of letters, digits, '-', '_' and '.' of at most 64 (it names the zone in commands "
          "and addresses)");
  else if (!names_seen_.insert(zone.name).second)
    error("the name is used by an earlier feature (each zone needs a name of its own)");

  json_t *kind = json_object_get(props, "kind");
  const std::string kind_text = json_is_string(kind) ? json_string_value(kind) : "";
  if (kind_text == "alarm")
    zone.kind = Kind::alarm;
  else if (kind_text == "exclusion")
    zone.kind = Kind::exclusion;
  else if (kind_text == "watch")
    zone.kind = Kind::watch;
  else if (!kind)
    error("no \"kind\" (alarm, exclusion or watch)");
  else
    error("unknown kind " + (json_is_string(kind) ? "'" + kind_text + "'" : std::string("(not a text)")) +
          " (alarm, exclusion or watch)");

  // Without the key the zone keeps its default, medium.
  if (json_t *sev = json_object_get(props, "severity")) {
    const std::string s = json_is_string(sev) ? json_string_value(sev) : "";
    if (s == "low")
      zone.severity = Severity::low;
    else if (s == "medium")
      zone.severity = Severity::medium;
    else if (s == "high")
      zone.severity = Severity::high;
    else if (s == "critical")
      zone.severity = Severity::critical;
    else
      error("unknown severity " + (json_is_string(sev) ? "'" + s + "'" : std::string("(not a text)")) +
            " (low, medium, high or critical)");
  }

  if (json_t *value = json_object_get(props, "armed"))
    armed(value, zone);
  names(props, "devices", known_.devices, "device", zone.devices);
  names(props, "cameras", known_.cameras, "camera", zone.cameras);

  // number writes doubles, so the count goes through one. It starts at the zone's default, 3; a
  // value of 2.5 passes the range check and is caught by the comparison with its floor.
  double sightings = zone.min_sightings;
  if (number(props, "min_sightings", 1, 1000000, "a whole number of reports from 1", sightings)) {
    if (sightings != std::floor(sightings))
      error("\"min_sightings\" " + number_text(sightings) + " is not a whole number (a whole number of reports from 1)");
    zone.min_sightings = static_cast<unsigned>(sightings);
  }
  number(props, "min_dwell_s", 0, 86400 * 365, "seconds from 0", zone.min_dwell_s);
  number(props, "min_speed_mps", 0, 1e6, "metres a second from 0", zone.min_speed_mps);
  // Without the key max_speed_mps stays empty, which is different from a limit of 0. The lower
  // limit has to be read first for the comparison: 5 and 3 are refused, 5 and 5 pass.
  double max_speed = 0;
  if (json_object_get(props, "max_speed_mps") &&
      number(props, "max_speed_mps", 0, 1e6, "metres a second from 0", max_speed)) {
    zone.max_speed_mps = max_speed;
    if (max_speed < zone.min_speed_mps)
      error("\"max_speed_mps\" " + number_text(max_speed) + " is below \"min_speed_mps\" " +
            number_text(zone.min_speed_mps) + " (no track could count)");
  }
  number(props, "min_displacement_m", 0, 1e7, "metres from 0", zone.min_displacement_m);

  const char *key;
  json_t *v;
  // Must hold each key that this method reads: one left out would still take effect, yet be
  // reported as ignored.
  static const std::set<std::string> known_keys = {"name", "kind", "severity", "armed", "devices", "cameras",
                                                   "min_sightings", "min_dwell_s", "min_speed_mps",
                                                   "max_speed_mps", "min_displacement_m"};
  json_object_foreach(props, key, v) if (!known_keys.count(key) && !kIgnoredProperties.count(key))
      warning(std::string("unknown property '") + key + "' is ignored (name, kind, severity, armed, devices, cameras, "
              "min_sightings, min_dwell_s, min_speed_mps, max_speed_mps, min_displacement_m)");
  // An unknown or missing kind leaves zone.kind at alarm, so such a feature gets its error without
  // this warning on top.
  if (zone.kind != Kind::alarm && json_object_get(props, "severity"))
    warning("\"severity\" means nothing for a zone of kind " + kind_text + " (only alarm zones raise alarms)");
}

void Checker::armed(json_t *value, Zone &zone)
{
  // A plain true or false sets armed and leaves the schedule empty.
  if (json_is_boolean(value)) {
    zone.armed = json_is_true(value);
    return;
  }
  const char *right = " (true, false, or {\"time_zone\": \"Europe/Berlin\", \"windows\": [{\"days\": [\"mon\", ...], "
                      "\"from\": \"18:00\", \"to\": \"07:00\"}]})";
  if (!json_is_object(value)) {
    error(std::string("\"armed\" is neither true, false nor a schedule") + right);
    return;
  }
  // A bad time zone does not end the check, so problems in the windows are reported in the same
  // run. The schedule reaches the zone even then, but feature drops the zone because of the error.
  Schedule schedule;
  json_t *tz = json_object_get(value, "time_zone");
  if (!json_is_string(tz))
    error(std::string("the schedule has no \"time_zone\"") + right);
  else if (!time_zone_known(json_string_value(tz)))
    error(std::string("the schedule's time zone '") + json_string_value(tz) +
          "' is not in the time zone database (a name such as Europe/Berlin or UTC)");
  else
    schedule.time_zone = json_string_value(tz);
  json_t *windows = json_object_get(value, "windows");
  if (!json_is_array(windows) || json_array_size(windows) == 0) {
    error(std::string("the schedule has no \"windows\"") + right);
    return;
  }
  size_t i;
  json_t *w;
  json_array_foreach(windows, i, w) window(w, i + 1, schedule);
  const char *k;
  json_t *v;
  // An unknown key is an error here, while an unknown property of the feature is only a warning.
  json_object_foreach(value, k, v) if (std::strcmp(k, "time_zone") != 0 && std::strcmp(k, "windows") != 0)
      error(std::string("the schedule has an unknown key '") + k + "' (time_zone, windows)");
  zone.schedule = std::move(schedule);
}

void Checker::window(json_t *w, size_t n, Schedule &schedule)
{
  const std::string which = "schedule window " + std::to_string(n);
  if (!json_is_object(w)) {
    error(which + " is not an object ({\"days\": [...], \"from\": \"HH:MM\", \"to\": \"HH:MM\"})");
    return;
  }
  Window out;
  json_t *days = json_object_get(w, "days");
  // Adds one entry's days as bits. Overlapping entries such as "mon" and "weekdays" simply join,
  // and 0 bits means that the text named no day.
  auto day = [&](json_t *d) {
    const unsigned bits = json_is_string(d) ? parse_days(json_string_value(d)) : 0;
    if (!bits)
      error(which + ": unknown day " + (json_is_string(d) ? "'" + std::string(json_string_value(d)) + "'" : "(not a text)") +
            " (mon, tue, wed, thu, fri, sat, sun, weekdays, weekend or daily)");
    out.days |= bits;
  };
  if (json_is_array(days) && json_array_size(days) > 0) {
    size_t i;
    json_t *d;
    json_array_foreach(days, i, d) day(d);
  } else if (json_is_string(days)) {
    day(days);
  } else {
    error(which + " has no \"days\" (a list such as [\"mon\", \"tue\"], or \"daily\")");
  }
  // Both ends are checked before the window is judged, so two bad times give two messages. A value
  // that is no text becomes -1, the same mark as a time that cannot be read.
  for (const char *key : {"from", "to"}) {
    json_t *t = json_object_get(w, key);
    const int minute = json_is_string(t) ? parse_clock(json_string_value(t)) : -1;
    if (minute < 0)
      error(which + ": \"" + key + "\" is not a time of day (\"HH:MM\", 00:00 to 24:00)");
    (std::strcmp(key, "from") == 0 ? out.from_minute : out.to_minute) = minute;
  }
  // The test for 0 or more keeps two unreadable times, both negative, from also being called the
  // same. Only equal times are refused: a window from 18:00 to 07:00 passes.
  if (out.from_minute >= 0 && out.from_minute == out.to_minute)
    error(which + ": \"from\" and \"to\" are the same time (a window needs a length; 00:00 to 24:00 is the whole day)");
  schedule.windows.push_back(out);
}

// Reads an optional list of names. A null known means that there is nothing to compare with and
// any text is taken, while an empty known list refuses each name. Without the key, out stays
// empty.
void Checker::names(json_t *props, const char *key, const std::vector<std::string> *known, const char *what,
                    std::vector<std::string> &out)
{
  json_t *list = json_object_get(props, key);
  if (!list)
    return;
  if (!json_is_array(list)) {
    error(std::string("\"") + key + "\" is not a list (a JSON array of " + what + " names)");
    return;
  }
  size_t i;
  json_t *v;
  json_array_foreach(list, i, v)
  {
    // Goes on to the next entry, so one run reports each wrong entry of the list.
    if (!json_is_string(v)) {
      error(std::string("\"") + key + "\" holds something that is not a " + what + " name (a JSON text)");
      continue;
    }
    const std::string name = json_string_value(v);
    if (known && std::find(known->begin(), known->end(), name) == known->end())
      error(std::string("unknown ") + what + " '" + name + "' (declared: " + joined(*known) + ")");
    out.push_back(name);
  }
}

bool Checker::number(json_t *props, const char *key, double low, double high, const char *right, double &out)
{
  // A missing key is no error: the caller's default stands and the result is false.
  json_t *v = json_object_get(props, key);
  if (!v)
    return false;
  if (!json_is_number(v)) {
    error(std::string("\"") + key + "\" is not a number (" + right + ")");
    return false;
  }
  const double d = json_number_value(v);
  // Both bounds belong to the range, so for "min_dwell_s" 0 and 31536000 still pass.
  if (!(d >= low && d <= high)) {
    error(std::string("\"") + key + "\" " + number_text(d) + " is out of range (" + right + ")");
    return false;
  }
  out = d;
  return true;
}

// Checks the shape of the coordinates first and the area as a whole last. Both geometry types end
// as a list in zone.polygons, a Polygon as its only entry.
void Checker::geometry(json_t *g, Zone &zone)
{
  json_t *type = json_is_object(g) ? json_object_get(g, "type") : nullptr;
  const std::string t = json_is_string(type) ? json_string_value(type) : "";
  json_t *coordinates = json_is_object(g) ? json_object_get(g, "coordinates") : nullptr;
  if (t != "Polygon" && t != "MultiPolygon") {
    // Tells three cases apart: no geometry or a null one is "missing", one without a text as its
    // type is "not GeoJSON", and another type is named, as in "a Point".
    error(std::string("the geometry is ") + (g && !json_is_null(g) ? (t.empty() ? "not GeoJSON" : "a " + t) : "missing") +
          " (a zone is a Polygon or a MultiPolygon)");
    return;
  }
  if (!json_is_array(coordinates) || json_array_size(coordinates) == 0) {
    error("the " + t + " has no coordinates (" + (t == "Polygon" ? "a list of rings" : "a list of polygons") + ")");
    return;
  }
  bool ok = true;
  if (t == "Polygon") {
    Polygon p;
    ok = polygon(coordinates, "", p);
    zone.polygons.push_back(std::move(p));
  } else {
    size_t i;
    json_t *rings;
    json_array_foreach(coordinates, i, rings)
    {
      Polygon p;
      // The call stands before && ok so that it runs even after an earlier polygon failed; the
      // other way round, later polygons would go unchecked.
      ok = polygon(rings, "polygon " + std::to_string(i + 1) + ", ", p) && ok;
      zone.polygons.push_back(std::move(p));
    }
  }
  // area_problem therefore sees only closed rings of at least four positions, and a malformed ring
  // is not reported a second time as a bad area.
  if (!ok)
    return;
  const std::string problem = area_problem(zone.polygons);
  if (!problem.empty())
    error("the area is not valid: " + problem +
          " (rings must not cross themselves or each other; holes lie inside their outer ring)");
}

bool Checker::polygon(json_t *rings, const std::string &part, Polygon &out)
{
  if (!json_is_array(rings) || json_array_size(rings) == 0) {
    error(part + "no rings (a polygon is a list of rings, its outer ring first)");
    return false;
  }
  bool ok = true;
  size_t i;
  json_t *r;
  json_array_foreach(rings, i, r)
  {
    Ring ring_out;
    // Ring 0 is the outer one, so the index of a later ring is also its hole number. Within a
    // MultiPolygon the text becomes, for example, "polygon 2, hole 1".
    const std::string which = part + (i == 0 ? "outer ring" : "hole " + std::to_string(i));
    // Called before && ok, so that each ring gets its own message.
    ok = ring(r, which, ring_out) && ok;
    out.push_back(std::move(ring_out));
  }
  return ok;
}

bool Checker::ring(json_t *positions, const std::string &part, Ring &out)
{
  if (!json_is_array(positions)) {
    error(part + " is not a list of positions");
    return false;
  }
  size_t i;
  json_t *p;
  bool ok = true;
  json_array_foreach(positions, i, p)
  {
    Position pos;
    if (!position(p, part + ", position " + std::to_string(i + 1), pos)) {
      ok = false;
      break;  // one message per ring is enough
    }
    out.push_back(pos);
  }
  if (!ok)
    return false;
  // A triangle is the smallest area: three corners and the first repeated make four. An empty list
  // stops here too, which keeps front and back below from running on an empty ring.
  if (out.size() < 4) {
    error(part + " has " + std::to_string(out.size()) +
          " positions (a ring needs at least four, the last the same as the first)");
    return false;
  }
  // The comparison is exact. The same number written twice gives the same double, but a last
  // position that is merely close to the first is refused.
  if (out.front().lon != out.back().lon || out.front().lat != out.back().lat) {
    error(part + " is not closed (its last position must repeat its first, [" + number_text(out.front().lon) + ", " +
          number_text(out.front().lat) + "])");
    return false;
  }
  return true;
}

bool Checker::position(json_t *p, const std::string &part, Position &out)
{
  // Anything but an array counts as 0 elements and fails the next test. A third element must be a
  // number, yet is not stored.
  const size_t n = json_is_array(p) ? json_array_size(p) : 0;
  if (n < 2 || n > 3 || !json_is_number(json_array_get(p, 0)) || !json_is_number(json_array_get(p, 1)) ||
      (n == 3 && !json_is_number(json_array_get(p, 2)))) {
    error(part + " is not a position ([longitude, latitude] in degrees, an optional height third)");
    return false;
  }
  out.lon = json_number_value(json_array_get(p, 0));
  out.lat = json_number_value(json_array_get(p, 1));
  const bool lon_ok = out.lon >= -180 && out.lon <= 180, lat_ok = out.lat >= -90 && out.lat <= 90;
  if (lon_ok && lat_ok)
    return true;
  const std::string shown = "[" + number_text(out.lon) + ", " + number_text(out.lat) + "]";
  // Suggests swapped values only when swapping would bring both into range. [52.5, 113.4] gets the
  // hint, since 113.4 is a possible longitude and 52.5 a possible latitude; [13.4, 200] gets the
  // plain range message.
  if (!lat_ok && out.lat >= -180 && out.lat <= 180 && out.lon >= -90 && out.lon <= 90)
    error(part + " " + shown + " has a latitude beyond 90 degrees: longitude and latitude swapped? (GeoJSON writes "
          "[longitude, latitude])");
  else
    error(part + " " + shown + " is out of range (longitude -180 to 180, latitude -90 to 90)");
  return false;
}

// Reads a whole file into text. On failure why holds the cause, and the descriptor is closed on
// each way out.
bool read_text(const std::string &path, std::string &text, std::string &why)
{
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st;
  // Looks at the open descriptor and not at the path, so the file checked is the file read even if
  // the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return false;
  }
  if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
    why = "larger than 64 MiB";
    ::close(fd);
    return false;
  }
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any byte came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0)
      break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat, so the limit is checked again on what was really read.
    // Exactly 67108864 bytes still pass.
    if (text.size() > kMaxFileBytes) {
      why = "larger than 64 MiB";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

} // namespace

const char *kind_name(Kind kind)
{
  switch (kind) {
  case Kind::alarm: return "alarm";
  case Kind::exclusion: return "exclusion";
  case Kind::watch: return "watch";
  }
  // Reached only by a value outside the enum; the answer is then the default kind of a Zone.
  return "alarm";
}

const char *severity_name(Severity severity)
{
  switch (severity) {
  case Severity::low: return "low";
  case Severity::medium: return "medium";
  case Severity::high: return "high";
  case Severity::critical: return "critical";
  }
  return "medium";
}

// Compares plain ASCII ranges, so the locale has no say and each byte of a letter such as ü in
// UTF-8 is refused. An empty name is refused as well.
bool zone_name_valid(const std::string &name)
{
  if (name.empty() || name.size() > kMaxNameLength)
    return false;
  for (unsigned char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

ZoneFile parse_zone_text(const std::string &text, const std::string &shown_name, const KnownNames &known)
{
  ZoneFile out;
  json_error_t error;
  // JSON_REJECT_DUPLICATES makes a key repeated in one object an error; without it the last value
  // would silently win.
  json_t *root = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
  if (!root) {
    out.errors.push_back(shown_name + ": line " + std::to_string(error.line) + " column " +
                         std::to_string(error.column) + ": not JSON: " + error.text);
    return out;
  }
  Checker(shown_name, known, out).file(root);
  // The zones hold copies of the texts and numbers, so the tree can go.
  json_decref(root);
  // Zones from good features go too when another feature failed; the warnings stay.
  if (!out.errors.empty())
    out.zones.clear();
  return out;
}

// The path doubles as the name shown in messages. A file that cannot be read gives one error and
// no zones, so callers look at errors in either case.
ZoneFile read_zone_file(const std::string &path, const KnownNames &known)
{
  std::string text, why;
  if (!read_text(path, text, why)) {
    ZoneFile out;
    out.errors.push_back(path + ": cannot be read: " + why);
    return out;
  }
  return parse_zone_text(text, path, known);
}

} // namespace quar_zones
