// Camera pointing geometry along WGS 84 geodesics.
#include "cameras/ptz_geometry.h"

#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <cmath>

namespace quar_cameras {

namespace {

// Converts a ground target into a camera direction and field of view, fits that into the camera's
// generic pan, tilt and zoom, and maps such a position back. ptz_aim_at produces the aim that
// ptz_position_of takes, and ptz_aim_of runs the same mappings in reverse. No state is kept
// between calls. Angles are passed in degrees, so this factor converts what the arctangents
// return.
constexpr double kDegrees = 180.0 / M_PI;

double wrap360(double deg)
{
  double d = std::fmod(deg, 360.0);
  if (d < 0)
    d += 360.0;
  // A tiny negative remainder plus 360 can round to exactly 360, which has to become 0.
  return d >= 360.0 ? d - 360.0 : d;
}

// value from [low, high] to [-1, 1], clamped.
double to_generic(double value, double low, double high)
{
  return std::clamp(-1.0 + 2.0 * (value - low) / (high - low), -1.0, 1.0);
}

double from_generic(double generic, double low, double high)
{
  return low + (std::clamp(generic, -1.0, 1.0) + 1.0) / 2.0 * (high - low);
}

} // namespace

Aim ptz_aim_at(const PtzConfig &config, double lat, double lon)
{
  Aim aim;
  double s12 = 0, azi1 = 0, azi2 = 0;
  GeographicLib::Geodesic::WGS84().Inverse(config.lat, config.lon, lat, lon, s12, azi1, azi2);
  // Inverse gives azimuths from -180 to 180, hence the wrap; at zero distance no direction exists
  // and 0 is used.
  aim.azimuth_deg = s12 > 0 ? wrap360(azi1) : 0;
  aim.ground_m = s12;
  // A camera 10 m up and 10 m away along the ground tilts to -45 degrees.
  aim.tilt_deg = -std::atan2(config.height_m, s12) * kDegrees;
  const double range = std::hypot(s12, config.height_m);
  aim.fov_deg = range > 0 ? 2.0 * std::atan2(config.frame_width_m / 2.0, range) * kDegrees : 180.0;
  return aim;
}

double ptz_zoom_for_fov(const PtzConfig &config, double fov_deg)
{
  const auto &t = config.zoom_fov;
  if (t.empty())
    return 0;
  if (fov_deg >= t.front().second)
    return t.front().first;
  for (size_t i = 1; i < t.size(); ++i)
    if (fov_deg >= t[i].second) {
      // Entries run from wide to narrow. The previous entry failed the test above, so the divisor
      // is positive. Between (0, 60) and (1, 10), a field of 35 gives f = 25 / 50 and zoom 0.5.
      const double f = (t[i - 1].second - fov_deg) / (t[i - 1].second - t[i].second);
      return t[i - 1].first + f * (t[i].first - t[i - 1].first);
    }
  return t.back().first;
}

double ptz_fov_for_zoom(const PtzConfig &config, double zoom)
{
  const auto &t = config.zoom_fov;
  if (t.empty())
    return 0;
  if (zoom <= t.front().first)
    return t.front().second;
  for (size_t i = 1; i < t.size(); ++i)
    if (zoom <= t[i].first) {
      const double f = (zoom - t[i - 1].first) / (t[i].first - t[i - 1].first);
      return t[i - 1].second + f * (t[i].second - t[i - 1].second);
    }
  return t.back().second;
}

PtzPosition ptz_position_of(const PtzConfig &config, const Aim &aim)
{
  PtzPosition p;
  // The pan angle relative to the camera's north, turned into the range
  // when some turn of it lies there; else the nearer end.
  const double low = config.pan_min_deg, high = config.pan_max_deg;
  double rel = wrap360(aim.azimuth_deg - config.pan_north_deg);  // 0..360
  // With a range of -170 to 170, rel 350 becomes -10, which is inside. Rel 175 stays 175: it is 5
  // past high and 15 before low, so high is taken.
  double in = rel + 360.0 * std::ceil((low - rel) / 360.0);      // the first turn at or above low
  if (in > high) {
    // Outside the range: the end nearer around the circle.
    const double past_high = wrap360(in - high), before_low = wrap360(low - in);
    in = past_high <= before_low ? high : low;
  }
  p.pan = to_generic(in, low, high);
  p.tilt = to_generic(aim.tilt_deg, config.tilt_min_deg, config.tilt_max_deg);
  p.zoom = std::clamp(ptz_zoom_for_fov(config, aim.fov_deg), 0.0, 1.0);
  return p;
}

Aim ptz_aim_of(const PtzConfig &config, const PtzPosition &position)
{
  Aim aim;
  aim.azimuth_deg = wrap360(config.pan_north_deg + from_generic(position.pan, config.pan_min_deg, config.pan_max_deg));
  aim.tilt_deg = from_generic(position.tilt, config.tilt_min_deg, config.tilt_max_deg);
  aim.fov_deg = ptz_fov_for_zoom(config, position.zoom);
  return aim;
}

void ptz_predict(double lat, double lon, double speed_mps, double course_deg, double seconds, double &lat_out,
                 double &lon_out)
{
  lat_out = lat;
  lon_out = lon;
  const double distance = speed_mps * seconds;
  // Written as a negation so that NaN also returns here, with the start position already in the
  // outputs.
  if (!(distance > 0) || !std::isfinite(distance))
    return;
  double azi2 = 0;
  GeographicLib::Geodesic::WGS84().Direct(lat, lon, course_deg, distance, lat_out, lon_out, azi2);
}

} // namespace quar_cameras
