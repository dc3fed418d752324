// Pointing geometry: generic pan, tilt and zoom for a place, and back.
#include <gtest/gtest.h>

#include <GeographicLib/Geodesic.hpp>
#include <cmath>

#include "cameras/ptz_geometry.h"

namespace {

using quar_cameras::Aim;
using quar_cameras::PtzConfig;
using quar_cameras::PtzPosition;

// The expected values in the tests below are worked out from these numbers, so a change here
// shifts them: height 10 m, a frame 10 m wide, tilt from -90 to 0, and a zoom table falling from
// 60 degrees at 0 through 20 at 0.5 to 3 at 1.
PtzConfig camera(double north = 0, double pan_min = -180, double pan_max = 180)
{
  PtzConfig c;
  c.onvif_url = "http://127.0.0.1/onvif";
  c.has_position = true;
  c.lat = 48.0;
  c.lon = 11.0;
  c.height_m = 10;
  c.pan_north_deg = north;
  c.pan_min_deg = pan_min;
  c.pan_max_deg = pan_max;
  c.tilt_min_deg = -90;
  c.tilt_max_deg = 0;
  c.zoom_fov = {{0, 60}, {0.5, 20}, {1, 3}};
  c.frame_width_m = 10;
  return c;
}

TEST(PtzGeometry, PanFromAzimuthThroughTheRangeWrappingRight)
{
  // The expected pan is the azimuth less north, turned by 360 into the range and scaled to -1..1.
  // North 200 and azimuth 10 give -190, which becomes 170, so 170/180. In 0..360, azimuth 270
  // gives 2 * 270/360 - 1 = 0.5. Outside a limited range the nearer end wins: north 90 and azimuth
  // 260 give 170, which is 125 from the right end and 145 from the left.
  struct Case {
    const char *name;
    double north, low, high, azimuth, pan;
  } cases[] = {
      {"north at pan 0", 0, -180, 180, 0, 0},
      {"east", 0, -180, 180, 90, 0.5},
      {"west is the negative half", 0, -180, 180, 270, -0.5},
      {"just west of north", 0, -180, 180, 359, -1.0 / 180},
      {"just east of north", 0, -180, 180, 1, 1.0 / 180},
      {"a north offset of 200 degrees", 200, -180, 180, 10, 170.0 / 180},
      {"a north offset of 200, behind it", 200, -180, 180, 190, -10.0 / 180},
      {"a range 0..360", 0, 0, 360, 270, 0.5},
      {"a range 0..360 at 359", 0, 0, 360, 359, 1 - 2.0 / 360},
      {"a limited range: within", 90, -45, 45, 120, 30.0 / 45},
      {"a limited range: past the right end", 90, -45, 45, 150, 1},
      {"a limited range: past the left end", 90, -45, 45, 30, -1},
      {"a limited range: behind, nearer the right end", 90, -45, 45, 260, 1},
      {"a limited range: behind, nearer the left end", 90, -45, 45, 280, -1},
  };
  for (const Case &c : cases) {
    Aim aim;
    aim.azimuth_deg = c.azimuth;
    aim.tilt_deg = -10;
    aim.fov_deg = 30;
    const PtzPosition p = quar_cameras::ptz_position_of(camera(c.north, c.low, c.high), aim);
    EXPECT_NEAR(p.pan, c.pan, 1e-9) << c.name;
  }
}

TEST(PtzGeometry, TiltFromHeightAndRangeAndZoomFromTheTable)
{
  PtzConfig c = camera();
  // Straight below, at the horizon, and half way (45 degrees down: range = height).
  struct TiltCase {
    // The tilt range maps linearly to -1..1, with the lower end at -1: -9 in -45..45 is 36 of 90
    // degrees up, so 2 * 0.4 - 1 = -0.2. A tilt below the range is held at its end, as -60 is
    // here.
    double tilt_deg, tilt_min, tilt_max, generic;
  } tilts[] = {{-90, -90, 0, -1}, {0, -90, 0, 1}, {-45, -90, 0, 0}, {-45, -45, 45, -1}, {-60, -45, 45, -1},
               {-9, -45, 45, -0.2}};
  for (const TiltCase &t : tilts) {
    c.tilt_min_deg = t.tilt_min;
    c.tilt_max_deg = t.tilt_max;
    Aim aim;
    aim.tilt_deg = t.tilt_deg;
    aim.fov_deg = 30;
    EXPECT_NEAR(quar_cameras::ptz_position_of(c, aim).tilt, t.generic, 1e-9) << t.tilt_deg;
  }
  // Drops the tilt range the last case left behind.
  c = camera();
  struct ZoomCase {
    // Between table entries the zoom is linear in the field of view: 40 lies half way from 60 to
    // 20, so half way from 0 to 0.5. Values beyond the table, 90 and 1, take its ends.
    double fov, zoom;
  } zooms[] = {{90, 0}, {60, 0}, {40, 0.25}, {20, 0.5}, {11.5, 0.75}, {3, 1}, {1, 1}};
  for (const ZoomCase &z : zooms) {
    EXPECT_NEAR(quar_cameras::ptz_zoom_for_fov(c, z.fov), z.zoom, 1e-9) << z.fov;
    // Only inside the table does the way back give the same angle; 90 is held at zoom 0, which
    // stands for 60.
    if (z.fov <= 60 && z.fov >= 3) {
      EXPECT_NEAR(quar_cameras::ptz_fov_for_zoom(c, z.zoom), z.fov, 1e-9) << z.zoom;
    }
  }
}

TEST(PtzGeometry, AimAtAPlaceFillsTheFrameAndComesBackFromItsPosition)
{
  // North is off zero so that the offset has to be taken out and put back: azimuth 45 is 15
  // degrees right of it.
  const PtzConfig c = camera(30);
  // 100 m to the north-east of the camera along the geodesic.
  double lat = 0, lon = 0;
  GeographicLib::Geodesic::WGS84().Direct(c.lat, c.lon, 45, 100, lat, lon);
  const Aim aim = quar_cameras::ptz_aim_at(c, lat, lon);
  EXPECT_NEAR(aim.azimuth_deg, 45, 1e-6);
  EXPECT_NEAR(aim.ground_m, 100, 1e-6);
  EXPECT_NEAR(aim.tilt_deg, -std::atan2(10.0, 100.0) * 180 / M_PI, 1e-9);
  // The frame width fills the field of view at the slant range.
  const double range = std::hypot(100.0, 10.0);
  // The slant range is about 100.5 m, so a 10 m frame needs about 5.7 degrees. That lies within
  // the zoom table, and the round trip below is not clamped.
  EXPECT_NEAR(2 * range * std::tan(aim.fov_deg / 2 * M_PI / 180), 10, 1e-6);
  const PtzPosition p = quar_cameras::ptz_position_of(c, aim);
  const Aim back = quar_cameras::ptz_aim_of(c, p);
  EXPECT_NEAR(back.azimuth_deg, 45, 1e-9);
  EXPECT_NEAR(back.tilt_deg, aim.tilt_deg, 1e-9);
  EXPECT_NEAR(back.fov_deg, aim.fov_deg, 1e-9);
  // Too far for the longest zoom: clamped to it.
  GeographicLib::Geodesic::WGS84().Direct(c.lat, c.lon, 45, 500000, lat, lon);
  EXPECT_DOUBLE_EQ(quar_cameras::ptz_position_of(c, quar_cameras::ptz_aim_at(c, lat, lon)).zoom, 1);
}

TEST(PtzGeometry, PredictionMovesAlongTheCourse)
{
  double lat = 0, lon = 0;
  // Speed 10 for 3 seconds on course 90 should cover 30 m.
  quar_cameras::ptz_predict(48, 11, 10, 90, 3, lat, lon);
  double s12 = 0, azi1 = 0, azi2 = 0;
  GeographicLib::Geodesic::WGS84().Inverse(48, 11, lat, lon, s12, azi1, azi2);
  EXPECT_NEAR(s12, 30, 1e-6);
  EXPECT_NEAR(azi1, 90, 1e-6);
  // Without speed the place must come back exactly, hence the comparison without a tolerance.
  quar_cameras::ptz_predict(48, 11, 0, 90, 3, lat, lon);
  EXPECT_EQ(lat, 48);
  EXPECT_EQ(lon, 11);
}

} // namespace
