// Reading and checking scenario files.
#include "scenario.h"

#include <jansson.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace pathfinder_sim {

namespace {

// Turns a JSON scenario file into a checked Scenario, or into one message that says where the
// first mistake is. load_scenario reads the file and hands its text to parse_scenario, which
// checks the radar first, because waypoints are measured against its position, and then passes the
// targets to parse_target one by one. The helpers report through a shared Checker and return
// false, which callers pass straight up. The caller's scenario is written only when everything has
// passed.
constexpr double kMaxSpeedMps = 500.0;
constexpr double kMaxJitterM = 1000.0;
constexpr long kMaxTargets = 9999; // a client's target numbers n*10000+1 .. n*10000+9999
constexpr long kMaxIntervalMs = 3600000;

// Lets a unique_ptr release the root. Values fetched with json_object_get and json_array_get are
// borrowed from it and must not be released on their own or used after it is gone.
struct JsonFree {
  void operator()(json_t *value) const { json_decref(value); }
};

// A JSON value as it is written, shortened for a message.
std::string shown_value(const json_t *value)
{
  // JSON_ENCODE_ANY is needed because the faulty value may be a bare number or text, which
  // json_dumps otherwise refuses. The result is allocated by the library and freed here; on
  // failure it is null and shown as "?".
  char *text = json_dumps(value, JSON_ENCODE_ANY | JSON_COMPACT | JSON_REAL_PRECISION(10));
  std::string shown = text ? text : "?";
  std::free(text);
  // 57 characters and three dots make 60, the longest text shown.
  if (shown.size() > 60)
    shown = shown.substr(0, 57) + "...";
  return shown;
}

// Ten significant digits without trailing zeros, so 52.50 is shown as 52.5.
std::string number_text(double value)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string kilometres(double metres)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1f km", metres / 1000.0);
  return text;
}

std::string point_text(GeoPoint p) { return "[" + number_text(p.lat) + ", " + number_text(p.lon) + "]"; }

// Collects the first error with its place ("FILE: target 2 'tree': jitter_m").
class Checker {
public:
  explicit Checker(std::string shown) : shown_(std::move(shown)) {}

  // Returns false so that a check can report and give up in one statement. Later errors are
  // ignored, which keeps the message on the first one.
  bool fail(const std::string &where, const std::string &what)
  {
    if (error_.empty())
      error_ = shown_ + ": " + (where.empty() ? "" : where + ": ") + what;
    return false;
  }
  const std::string &error() const { return error_; }

private:
  std::string shown_;
  std::string error_;
};

// Refuses extra fields, so a misspelt optional field such as "jiter_m" is reported instead of
// quietly leaving the default in force.
bool unknown_fields(Checker &check, const std::string &where, json_t *object, const std::set<std::string> &known,
                    const char *known_text)
{
  const char *key;
  json_t *value;
  json_object_foreach(object, key, value)
  {
    if (!known.count(key))
      return check.fail(where, "'" + std::string(key) + "': unknown field (known: " + known_text + ")");
  }
  return true;
}

// A finite number within [min, max] (above min when open_min); absent
// values keep `value` and give true.
bool number_field(Checker &check, const std::string &where, json_t *object, const char *key, double min,
                  bool open_min, double max, const char *unit, std::optional<double> &value)
{
  // Absence is no error: the optional stays empty and the caller chooses the default.
  json_t *v = json_object_get(object, key);
  if (!v)
    return true;
  std::string prefix = where.empty() ? key : where + ": " + key;
  std::string range = std::string(open_min ? "above " : "at least ") + number_text(min) + " and at most " +
                      number_text(max);
  if (!json_is_number(v) || !std::isfinite(json_number_value(v)))
    return check.fail(prefix, std::string("must be a number of ") + unit + ", not " + shown_value(v));
  double x = json_number_value(v);
  // With open_min the lower limit itself is refused: speed_mps must be above 0, while appear_s may
  // be exactly 0. On failure value is left as it was.
  if (x < min || (open_min && x <= min) || x > max)
    return check.fail(prefix, number_text(x) + " is out of range (" + unit + ", " + range + ")");
  value = x;
  return true;
}

// [latitude, longitude] within range; `reach_from`, when set, is the radar
// that the point must lie within kScenarioReachM of.
bool position_field(Checker &check, const std::string &where, json_t *v, const GeoPoint *reach_from, GeoPoint &out)
{
  // The size is tested before the elements are fetched, so both exist when their types are looked
  // at.
  if (!json_is_array(v) || json_array_size(v) != 2 || !json_is_number(json_array_get(v, 0)) ||
      !json_is_number(json_array_get(v, 1)))
    return check.fail(where, "must be [latitude, longitude] in degrees, not " + shown_value(v));
  GeoPoint p{json_number_value(json_array_get(v, 0)), json_number_value(json_array_get(v, 1))};
  if (!std::isfinite(p.lat) || !std::isfinite(p.lon))
    return check.fail(where, "must be [latitude, longitude] in degrees, not " + shown_value(v));
  if (p.lat < -90 || p.lat > 90) {
    // For [120, 45] the latitude 120 is impossible, but 45 would be a valid one, so the message
    // proposes [45, 120]. If the second number is beyond 90 too, swapping cannot help and no hint
    // is given.
    std::string hint = std::fabs(p.lon) <= 90 ? "; it looks like [longitude, latitude], write " +
                                                    point_text({p.lon, p.lat})
                                              : "";
    return check.fail(where, "latitude " + number_text(p.lat) + " is out of -90..90 (positions are [latitude, longitude]" +
                                 hint + ")");
  }
  if (p.lon < -180 || p.lon > 180)
    return check.fail(where, "longitude " + number_text(p.lon) + " is out of -180..180");
  // Null for the radar's own position, which has nothing to be measured from.
  if (reach_from) {
    double away = great_circle_distance_m(*reach_from, p);
    if (away > kScenarioReachM) {
      // Swapped numbers often still form a valid position, only far away. With the radar at [52.5,
      // 13.4] and a point written [13.4, 52.5], both pass the range checks; swapping the point
      // puts it on the radar, so the message speaks of the order instead of the distance.
      GeoPoint swapped{p.lon, p.lat}, radar_swapped{reach_from->lon, reach_from->lat};
      // The latitude test comes first because a swapped longitude can be as large as 180, which is
      // no latitude to measure a distance from.
      bool point_fits = std::fabs(swapped.lat) <= 90 && great_circle_distance_m(*reach_from, swapped) <= kScenarioReachM;
      bool radar_fits =
          std::fabs(radar_swapped.lat) <= 90 && great_circle_distance_m(radar_swapped, p) <= kScenarioReachM;
      // Both swapped give the same picture: which one is wrong is for the writer to see.
      if (point_fits || radar_fits)
        return check.fail(where, point_text(p) + " is " + kilometres(away) + " from the radar at " +
                                     point_text(*reach_from) +
                                     ": this point or the radar's position is written [longitude, latitude]; "
                                     "positions are [latitude, longitude]");
      return check.fail(where, point_text(p) + " is " + kilometres(away) + " from the radar, beyond the " +
                                   kilometres(kScenarioReachM) + " a scenario reaches");
    }
  }
  out = p;
  return true;
}

// Fills target from one entry of the list. names is shared by the calls for one scenario and maps
// a name to the index of the target that first used it.
bool parse_target(Checker &check, size_t index, json_t *t, GeoPoint radar, std::map<std::string, size_t> &names,
                  ScenarioTarget &target)
{
  // Messages count targets from 1. Once the name is known it is added, so later messages read like
  // target 2 'tree'.
  std::string where = "target " + std::to_string(index + 1);
  if (!json_is_object(t))
    return check.fail(where, "must be an object with a name and waypoints, not " + shown_value(t));
  json_t *name = json_object_get(t, "name");
  if (!name)
    return check.fail(where, "name: missing (every target needs a name of its own)");
  if (!json_is_string(name) || json_string_length(name) == 0)
    return check.fail(where, "name: must be a text that is not empty, not " + shown_value(name));
  target.name = json_string_value(name);
  where += " '" + target.name + "'";
  // emplace leaves an existing entry alone and returns it, so known->second is the index of the
  // earlier target; 1 is added to match the numbering in messages.
  auto [known, fresh] = names.emplace(target.name, index);
  if (!fresh)
    return check.fail(where, "name: already used by target " + std::to_string(known->second + 1));
  if (!unknown_fields(check, where, t, {"name", "waypoints", "appear_s", "lost_s", "speed_mps", "jitter_m"},
                      "name, waypoints, appear_s, lost_s, speed_mps, jitter_m"))
    return false;

  json_t *waypoints = json_object_get(t, "waypoints");
  if (!waypoints)
    return check.fail(where, "waypoints: missing (one or more [latitude, longitude])");
  if (!json_is_array(waypoints) || json_array_size(waypoints) == 0)
    return check.fail(where, "waypoints: must be a list of one or more [latitude, longitude], not " +
                                 shown_value(waypoints));
  // Stops at the first bad waypoint. The index in the message counts from 0, unlike the number of
  // the target.
  for (size_t i = 0; i < json_array_size(waypoints); ++i) {
    GeoPoint p;
    if (!position_field(check, where + ": waypoints[" + std::to_string(i) + "]", json_array_get(waypoints, i), &radar,
                        p))
      return false;
    target.waypoints.push_back(p);
  }

  std::optional<double> appear, speed, jitter;
  if (!number_field(check, where, t, "appear_s", 0, false, 1e9, "seconds", appear) ||
      !number_field(check, where, t, "speed_mps", 0, true, kMaxSpeedMps, "metres per second", speed) ||
      !number_field(check, where, t, "jitter_m", 0, false, kMaxJitterM, "metres", jitter))
    return false;
  target.appear_s = appear.value_or(0.0);
  // Stays optional, so that a missing speed can be told from a given one; the other two fall back
  // to 0.
  target.speed_mps = speed;
  target.jitter_m = jitter.value_or(0.0);

  // Three forms are possible: absent leaves both lost fields at their defaults, the text "end"
  // sets lost_at_end, and a number sets lost_s.
  json_t *lost = json_object_get(t, "lost_s");
  if (lost && json_is_string(lost)) {
    if (std::strcmp(json_string_value(lost), "end") != 0)
      return check.fail(where + ": lost_s", "must be a number of seconds or \"end\", not " + shown_value(lost));
    target.lost_at_end = true;
  } else if (lost) {
    std::optional<double> at;
    // Tested here although number_field checks it too, so that the message can name "end" as the
    // other choice.
    if (!json_is_number(lost))
      return check.fail(where + ": lost_s", "must be a number of seconds or \"end\", not " + shown_value(lost));
    if (!number_field(check, where, t, "lost_s", 0, false, 1e9, "seconds", at))
      return false;
    // The field is present and has passed number_field, so at holds a value. appear_s must have
    // been read before this: with appear_s 10, a lost_s of 10 is refused and 10.5 accepted.
    if (*at <= target.appear_s)
      return check.fail(where + ": lost_s", number_text(*at) + " is not after appear_s (" +
                                                number_text(target.appear_s) + ")");
    target.lost_s = at;
  }
  return true;
}

} // namespace

// Returns true with scenario replaced, or false with error set and scenario untouched.
// radar_default is used for the reach checks when the file gives no radar, but is not stored in
// the result.
bool parse_scenario(const std::string &text, const std::string &shown, GeoPoint radar_default, Scenario &scenario,
                    std::string &error)
{
  Checker check(shown);
  json_error_t json_error;
  // Duplicate keys are refused because Jansson would otherwise keep only the last one without a
  // word.
  std::unique_ptr<json_t, JsonFree> root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &json_error));
  if (!root) {
    check.fail("line " + std::to_string(json_error.line) + " column " + std::to_string(json_error.column),
               json_error.text);
    error = check.error();
    return false;
  }
  Scenario result;
  // The single way out after parsing: it copies the message on failure and moves the result out on
  // success, so no half-filled scenario reaches the caller.
  auto done = [&](bool ok) {
    if (!ok)
      error = check.error();
    else
      scenario = std::move(result);
    return ok;
  };
  json_t *top = root.get();
  if (!json_is_object(top))
    return done(check.fail("", "must be a JSON object with \"targets\", not " + shown_value(top)));
  if (!unknown_fields(check, "", top, {"radar", "interval_ms", "targets"}, "radar, interval_ms, targets"))
    return done(false);

  // The object is optional, but once present it must hold a position.
  if (json_t *radar = json_object_get(top, "radar")) {
    if (!json_is_object(radar))
      return done(check.fail("radar", "must be an object with a position, not " + shown_value(radar)));
    if (!unknown_fields(check, "radar", radar, {"position"}, "position"))
      return done(false);
    json_t *position = json_object_get(radar, "position");
    if (!position)
      return done(check.fail("radar: position", "missing ([latitude, longitude])"));
    GeoPoint p;
    if (!position_field(check, "radar: position", position, nullptr, p))
      return done(false);
    result.radar = p;
  }
  GeoPoint radar = result.radar.value_or(radar_default);

  if (json_t *interval = json_object_get(top, "interval_ms")) {
    // json_is_integer refuses 250.0 as well as 250.5, since Jansson reads both as reals. The upper
    // limit makes the cast to int below safe.
    if (!json_is_integer(interval) || json_integer_value(interval) < 1 || json_integer_value(interval) > kMaxIntervalMs)
      return done(check.fail("interval_ms", "must be a whole number of milliseconds from 1 to " +
                                                std::to_string(kMaxIntervalMs) + ", not " + shown_value(interval)));
    result.interval_ms = static_cast<int>(json_integer_value(interval));
  }

  json_t *targets = json_object_get(top, "targets");
  if (!targets)
    return done(check.fail("targets", "missing (a list of targets)"));
  if (!json_is_array(targets) || json_array_size(targets) == 0)
    return done(check.fail("targets", "must be a list of one or more targets, not " + shown_value(targets)));
  // Checked before any target is parsed, so a list that is too long fails at once.
  if (json_array_size(targets) > static_cast<size_t>(kMaxTargets))
    return done(check.fail("targets", std::to_string(json_array_size(targets)) + " targets, more than the " +
                                          std::to_string(kMaxTargets) + " a radar numbers"));
  std::map<std::string, size_t> names;
  for (size_t i = 0; i < json_array_size(targets); ++i) {
    ScenarioTarget target;
    if (!parse_target(check, i, json_array_get(targets, i), radar, names, target))
      return done(false);
    result.targets.push_back(std::move(target));
  }
  return done(true);
}

bool load_scenario(const std::string &path, GeoPoint radar_default, Scenario &scenario, std::string &error)
{
  std::error_code ignored;
  // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is caught
  // first. An error from this check gives false, and the opening below then reports the problem.
  if (std::filesystem::is_directory(path, ignored)) {
    error = "cannot read " + path + ": " + std::strerror(EISDIR);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a read that broke off midway, so that a partial text is not parsed. An empty file gets
  // past this and fails in parse_scenario as invalid JSON.
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return parse_scenario(text.str(), path, radar_default, scenario, error);
}

} // namespace pathfinder_sim
