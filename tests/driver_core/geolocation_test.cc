// Target geolocation: destination point from the radar position, distance
// and bearing, as printed with six decimals.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pathfinder.h"

namespace {

struct GeoCase {
  double lat;
  double lon;
  double distance;
  char units;
  double bearing;
  const char *target_lat;
  const char *target_lon;
};

std::string six(double value)
{
  char text[64];
  snprintf(text, sizeof(text), "%.6f", value);
  return text;
}

std::string describe(const GeoCase &c)
{
  char text[160];
  snprintf(text, sizeof(text), "lat %g lon %g distance %g units '%c' bearing %g", c.lat, c.lon, c.distance, c.units,
           c.bearing);
  return text;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const GeoCase kCases[] = {
    // Worked examples.
    {45.0, 10.0, 1, 'N', 90, "44.999998", "10.023528"},
    {45.0, 10.0, 1, 'K', 90, "44.999999", "10.012704"},
    {45.0, 10.0, 1, 'n', 90, "44.999999", "10.012704"},
    {45.0, 10.0, 2.5, 'K', 0, "45.022458", "10.000000"},
    {45.0, 10.0, 2.5, 'S', 0, "45.022458", "10.000000"},
    {10.0, 20.0, 3, 'N', 225, "9.964706", "19.964167"},
    {52.0, -1.5, 10, 'N', 315, "52.117485", "-1.691582"},
    {-33.9, 151.2, 12, 'K', 135, "-33.976190", "151.291918"},
    {59.5, 179.99, 5, 'N', 90, "59.499897", "180.153897"}, // not wrapped past the antimeridian
    {60.0, 25.0, 0, 'N', 0, "60.000000", "25.000000"},
    {0.0, 5.0, 1, 'N', 0, "0.016637", "5.000000"},
    // The origin, the equator and the prime meridian are computed normally.
    {0.0, 0.0, 1, 'N', 90, "0.000000", "0.016637"},
    {-0.0, 0.0, 1, 'N', 90, "0.000000", "0.016637"},
    {5.0, 0.0, 1, 'N', 0, "5.016637", "0.000000"},
    // A negative distance or bearing is used as it comes.
    {45.0, 10.0, -1, 'N', 90, "44.999998", "9.976472"},
    {45.0, 10.0, 1, 'N', -90, "44.999998", "9.976472"},
    {45.0, 10.0, 1, 'N', 270, "44.999998", "9.976472"},
    // Any unit character but 'N' is kilometres.
    {45.0, 10.0, 1, '\0', 90, "44.999999", "10.012704"},
    {45.0, 10.0, 1, 'M', 90, "44.999999", "10.012704"},
    // NaN inputs pass through to the results that depend on them.
    {kNaN, 10.0, 1, 'N', 90, "nan", "nan"},
    {45.0, kNaN, 1, 'N', 90, "44.999998", "nan"},
    {45.0, 10.0, kNaN, 'N', 90, "nan", "nan"},
};

TEST(TargetPosition, WorkedExamplesToSixDecimals)
{
  for (const GeoCase &c : kCases) {
    double lat = 1234.5, lon = 1234.5;
    pathfinder_target_position(c.lat, c.lon, c.distance, c.units, c.bearing, &lat, &lon);
    // "-nan" and "nan" are the same answer.
    std::string got_lat = std::isnan(lat) ? "nan" : six(lat);
    std::string got_lon = std::isnan(lon) ? "nan" : six(lon);
    EXPECT_EQ(got_lat, c.target_lat) << "input: " << describe(c);
    EXPECT_EQ(got_lon, c.target_lon) << "input: " << describe(c);
  }
}

TEST(TargetPosition, ArithmeticOrderIsBitExact)
{
  // The conversions multiply first and divide second with the constants pi
  // and 180; a formula that folds pi/180 into one factor differs in the last
  // bits for some inputs, which this reference catches.
  const double pi = 3.141592653589793;
  const double inputs[][3] = {{45.0, 10.0, 90.0}, {52.0, -1.5, 315.0}, {-33.9, 151.2, 135.0}, {59.5, 179.99, 90.0},
                              {10.0, 20.0, 225.0}, {89.9, -179.9, 1.0}, {-12.345678, 98.765432, 359.999}};
  for (const auto &in : inputs) {
    double m = 7.5 * 1852;
    double s1, c1, st, ct, sd, cd;
    sincos((in[0] * pi) / 180, &s1, &c1);
    sincos((pi * in[2]) / 180, &st, &ct);
    sincos(m / 6378137, &sd, &cd);
    double phi2 = asin((c1 * sd) * ct + s1 * cd);
    double dl = atan2(c1 * (st * sd), cd - s1 * sin(phi2));
    double want_lat = (phi2 * 180) / pi;
    double want_lon = ((dl + (in[1] * pi) / 180) * 180) / pi;
    double lat, lon;
    pathfinder_target_position(in[0], in[1], 7.5, 'N', in[2], &lat, &lon);
    EXPECT_EQ(lat, want_lat) << "input: " << in[0] << " " << in[1] << " bearing " << in[2];
    EXPECT_EQ(lon, want_lon) << "input: " << in[0] << " " << in[1] << " bearing " << in[2];
  }
}

TEST(TargetPosition, InfiniteDistanceGivesNaNNotCrash)
{
  double lat = 0, lon = 0;
  pathfinder_target_position(45.0, 10.0, std::numeric_limits<double>::infinity(), 'N', 90, &lat, &lon);
  EXPECT_TRUE(std::isnan(lat)) << "lat " << lat;
  EXPECT_TRUE(std::isnan(lon)) << "lon " << lon;
}

} // namespace
