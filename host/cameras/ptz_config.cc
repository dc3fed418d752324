// The pointing keys of a camera: parsed and checked, every problem named.
#include "cameras/ptz_config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/device_positions.h"

namespace quar_cameras {

namespace {

// %g drops trailing zeros, so a message shows 0.5 and not 0.500000, close to what the user wrote.
std::string number_text(double v)
{
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// A decimal number alone, from low to high.
bool parse_number(const std::string &text, double low, double high, double &value)
{
  // strtod would skip leading blanks, so blanks and tabs are refused first, wherever they stand.
  if (text.empty() || text.find_first_of(" \t") != std::string::npos)
    return false;
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // NaN needs the isfinite test because it is neither below low nor above high. On failure value
  // stays untouched, which lets callers pass a config field directly and keep its default.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < low || v > high)
    return false;
  value = v;
  return true;
}

// "A,B": two numbers from low to high, A below B.
bool parse_range(const std::string &text, double low, double high, double &a, double &b)
{
  // Exactly one comma is allowed: "1,2,3" is refused here, before any number is read.
  const size_t comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
    return false;
  // a can already be overwritten when the second number or the order check fails, so callers read
  // into locals and copy them only on success. Equal ends such as "10,10" are refused.
  return parse_number(text.substr(0, comma), low, high, a) && parse_number(text.substr(comma + 1), low, high, b) &&
         a < b;
}

bool parse_whole(const std::string &text, long low, long high, long &value)
{
  if (text.empty())
    return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // An overflowing number sets errno to ERANGE, and text left over, as in "1000ms" or "1.5",
  // leaves end short of the terminator. In each case value keeps its default.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high)
    return false;
  value = v;
  return true;
}

// An ONVIF preset token as quar sends it: letters, digits, '_', '-', '.'.
bool token_ok(const std::string &text)
{
  if (text.empty() || text.size() > 64)
    return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

// "Z:F,Z:F,...": zoom 0..1 rising, field of view 0..180 (exclusive) falling.
std::string parse_zoom_table(const std::string &text, std::vector<std::pair<double, double>> &table)
{
  const std::string right = "pairs ZOOM:DEGREES, zoom 0-1 rising, field of view above 0 and below 180 falling, "
                            "e.g. 0:60,0.5:20,1:3";
  // Pairs collect in a local table, so a bad one late in the text leaves the caller's table, here
  // the default, unchanged.
  std::vector<std::pair<double, double>> read;
  size_t start = 0;
  // The test is <= so that a trailing comma is noticed: after "0:60," start equals the size, the
  // next pair is empty, and it is refused. Empty text fails the same way.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    const std::string pair = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t colon = pair.find(':');
    double z = 0, f = 0;
    // parse_number's limits are inclusive, so 1e-6 and 179.999 keep the field of view off 0 and
    // 180. A second colon ends up in the degrees text and fails there.
    if (colon == std::string::npos || !parse_number(pair.substr(0, colon), 0, 1, z) ||
        !parse_number(pair.substr(colon + 1), 1e-6, 179.999, f) || f <= 0)
      return "'" + pair + "' is not a pair ZOOM:DEGREES (" + right + ")";
    // Strictly rising, so no zoom appears twice: "0:60,0.5:20,0.5:10" stops at the third pair.
    if (!read.empty() && z <= read.back().first)
      return "zoom " + number_text(z) + " does not rise after " + number_text(read.back().first) + " (" + right + ")";
    if (!read.empty() && f >= read.back().second)
      return "the field of view " + number_text(f) + " at zoom " + number_text(z) + " does not fall after " +
             number_text(read.back().second) + " (" + right + ")";
    read.emplace_back(z, f);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  // A single pair gives no course from one zoom to another, so at least two are required.
  if (read.size() < 2)
    return "one pair only (" + right + ")";
  table = std::move(read);
  return "";
}

} // namespace

std::vector<std::pair<double, double>> default_zoom_fov()
{
  // These pairs must keep the rules that parse_zoom_table enforces, because the default is used
  // without passing through it.
  std::vector<std::pair<double, double>> table;
  table.emplace_back(0.0, 60.0);
  table.emplace_back(1.0, 3.0);
  return table;
}

std::vector<PtzProblem> ptz_config_parse(const std::function<const char *(const char *key)> &find, PtzConfig &config)
{
  // Starting from the defaults means that a key that is missing or wrong leaves its field at the
  // default, whatever config held before.
  config = PtzConfig{};
  std::vector<PtzProblem> problems;
  // Tells a key that is absent from one given with an empty value: only the latter returns true
  // and goes on to be checked. text is shared by the keys below and is valid only after a true
  // result.
  auto value = [&](const char *key, std::string &text) {
    const char *v = find(key);
    if (!v)
      return false;
    text = v;
    return true;
  };
  std::string text;
  if (value("ONVIF_URL", text)) {
    const size_t authority = text.find("//");
    if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0)
      problems.push_back({"ONVIF_URL", "'" + text + "' does not start with http:// or https://", true});
    else if (text.substr(authority + 2, text.find_first_of("/?#", authority + 2) - authority - 2).find('@') !=
             std::string::npos)
      problems.push_back({"ONVIF_URL", "holds a user name or password (use USERNAME and PASSWORD_FILE)", true});
    else
      config.onvif_url = text;
  }
  if (value("GEO_POSITION", text)) {
    double lat = 0, lon = 0;
    if (quar_runtime::parse_geo_position(text.c_str(), &lat, &lon) && lat >= -90 && lat <= 90 && lon >= -180 &&
        lon <= 180) {
      config.has_position = true;
      config.lat = lat;
      config.lon = lon;
    } else {
      problems.push_back({"GEO_POSITION", "'" + text + "' is not [LATITUDE, LONGITUDE]", true});
    }
  }
  // Asks whether the key was given, not has_position, so a malformed GEO_POSITION is reported
  // once, above, and not a second time as missing.
  if (find("ONVIF_URL") && !find("GEO_POSITION"))
    problems.push_back({"ONVIF_URL", "given without GEO_POSITION: a camera that points needs to know where it stands"});

  struct Number {
    const char *key;
    double low, high;
    double *to;
    const char *right;
  };
  // Each row points into config, and parse_number writes there only when the value is good.
  const Number numbers[] = {
      {"HEIGHT_M", -500, 10000, &config.height_m, "metres above the ground, -500 to 10000"},
      {"PAN_NORTH_DEG", -360, 360, &config.pan_north_deg, "degrees from north, -360 to 360"},
      {"FRAME_WIDTH_M", 0.01, 100000, &config.frame_width_m, "metres above 0, up to 100000"},
  };
  for (const Number &n : numbers)
    if (value(n.key, text) && !parse_number(text, n.low, n.high, *n.to))
      problems.push_back({n.key, "'" + text + "' is not a number (" + n.right + ")"});

  if (value("PAN_RANGE_DEG", text)) {
    double a = 0, b = 0;
    // The span needs its own check: -200,200 keeps both ends within the limits but is 400 degrees
    // wide, while -180,180 is exactly 360 and passes.
    if (!parse_range(text, -360, 360, a, b) || b - a > 360)
      problems.push_back({"PAN_RANGE_DEG", "'" + text + "' is not MIN,MAX (degrees -360 to 360, MIN below MAX, "
                                           "at most 360 apart, e.g. -180,180)"});
    else
      config.pan_min_deg = a, config.pan_max_deg = b;
  }
  if (value("TILT_RANGE_DEG", text)) {
    double a = 0, b = 0;
    if (!parse_range(text, -90, 90, a, b))
      problems.push_back({"TILT_RANGE_DEG", "'" + text + "' is not MIN,MAX (degrees -90 to 90, MIN below MAX, "
                                            "e.g. -90,0 or -45,45)"});
    else
      config.tilt_min_deg = a, config.tilt_max_deg = b;
  }
  if (value("ZOOM_FOV_DEG", text)) {
    const std::string why = parse_zoom_table(text, config.zoom_fov);
    if (!why.empty())
      problems.push_back({"ZOOM_FOV_DEG", why});
  }
  if (value("HOME_PRESET", text)) {
    // A key given with an empty value is refused. To use the camera's home position, the key is
    // left out.
    if (!token_ok(text))
      problems.push_back({"HOME_PRESET", "'" + text + "' is not a preset token (letters, digits, '_', '-', '.', "
                                         "at most 64)"});
    else
      config.home_preset = text;
  }
  struct Whole {
    const char *key;
    long low, high;
    long *to;
  };
  // HOME_HOLD_MS may be 0: PtzController::step then sends a camera that points away home in the
  // first round without a target.
  const Whole wholes[] = {
      {"CUE_INTERVAL_MS", 100, 600000, &config.cue_interval_ms},
      {"HOME_HOLD_MS", 0, 86400000, &config.home_hold_ms},
      {"MANUAL_TIMEOUT_MS", 1000, 86400000, &config.manual_timeout_ms},
      {"SETTLE_MAX_MS", 0, 60000, &config.settle_max_ms},
  };
  for (const Whole &w : wholes)
    if (value(w.key, text) && !parse_whole(text, w.low, w.high, *w.to))
      problems.push_back({w.key, "'" + text + "' is not a whole number from " + std::to_string(w.low) + " to " +
                                     std::to_string(w.high),
                          true});
  return problems;
}

} // namespace quar_cameras
