// The camera-to-target azimuth against PostGIS's ST_Azimuth on geography,
// on a PostgreSQL server of the test's own: across north, across the
// antimeridian, near a pole, and through the generic pan of a camera
// facing far from north.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cameras/ptz_geometry.h"
#include "pg_server.h"

namespace {

// Angle between two bearings the short way round, from 0 to 180, so that bearings either side of
// north compare as close: 359 and 1 differ by 358 as numbers, which becomes 360 - 358 = 2. The
// fmod makes -90 and 270 the same bearing: 360 leaves 0.
double angle_between(double a, double b)
{
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

TEST(PtzAzimuthOracle, AzimuthAndPanAgreeWithPostgis)
{
  if (!quartest::PgServer::available())
    GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/deps.sh)";
  struct Case {
    const char *name;
    double cam_lat, cam_lon, lat, lon;
  } cases[] = {
      {"north-east", 48.0, 11.0, 48.01, 11.01},
      {"just west of north (359)", 48.0, 11.0, 48.01, 10.99985},
      {"just east of north (1)", 48.0, 11.0, 48.01, 11.00015},
      {"due south", 48.0, 11.0, 47.99, 11.0},
      {"due west", 48.0, 11.0, 48.0, 10.98},
      {"across the antimeridian eastwards", -16.8, 179.995, -16.79, -179.995},
      {"across the antimeridian westwards", -16.8, -179.995, -16.81, 179.995},
      {"southern hemisphere, south-west", -33.9, 151.2, -33.91, 151.19},
      {"far north", 78.2, 15.6, 78.21, 15.7},
      {"near the equator, long range", 0.1, 30.0, 0.3, 30.4},
      {"a kilometre east on the equator", 0.0, 0.0, 0.0, 0.009},
  };
  quartest::PgServer pg;
  std::string error;
  ASSERT_TRUE(pg.start(error)) << error;
  ASSERT_TRUE(pg.create_database("oracle", true));
  std::string sql;
  char row[256];
  for (const Case &c : cases) {
    // ST_MakePoint takes x before y, so longitude goes first, the reverse of the order in Case and
    // in ptz_aim_at. Each case adds one SELECT, in table order, which is what lets row i of the
    // output stand for cases[i].
    std::snprintf(row, sizeof row,
                  "SELECT degrees(ST_Azimuth(ST_MakePoint(%.10f, %.10f)::geography, "
                  "ST_MakePoint(%.10f, %.10f)::geography));\n",
                  c.cam_lon, c.cam_lat, c.lon, c.lat);
    sql += row;
  }
  bool ok = false;
  const std::string out = pg.sql("oracle", sql, &ok);
  ASSERT_TRUE(ok) << out;
  std::istringstream in(out);
  std::vector<double> theirs;
  // ST_Azimuth gives NULL for two equal points, and std::stod throws on a line without a number,
  // so a new case needs a target away from its camera.
  for (std::string line; std::getline(in, line);)
    theirs.push_back(std::stod(line));
  // The loop below indexes theirs by case, so a missing row has to end the test here.
  ASSERT_EQ(theirs.size(), std::size(cases)) << out;

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    // Turning the camera's zero must leave the azimuth alone and change only the pan, so the same
    // PostGIS figure serves all three values.
    for (double north : {0.0, 250.0, -135.0}) {
      quar_cameras::PtzConfig config;
      config.has_position = true;
      config.lat = c.cam_lat;
      config.lon = c.cam_lon;
      config.height_m = 8;
      config.pan_north_deg = north;
      const quar_cameras::Aim aim = quar_cameras::ptz_aim_at(config, c.lat, c.lon);
      EXPECT_LE(angle_between(aim.azimuth_deg, theirs[i]), 0.5)
          << c.name << ": quar " << aim.azimuth_deg << ", PostGIS " << theirs[i];
      // The generic pan the camera is sent points the same way.
      const quar_cameras::Aim back =
          quar_cameras::ptz_aim_of(config, quar_cameras::ptz_position_of(config, aim));
      EXPECT_LE(angle_between(back.azimuth_deg, theirs[i]), 0.5)
          << c.name << " with north at pan " << north << ": pan points to " << back.azimuth_deg << ", PostGIS "
          << theirs[i];
    }
  }
}

} // namespace
