// The simulator's sentences: exact texts, framing and checksum as the
// module's codec checks them, parsed values, and the geometry behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "nmea.h"
#include "pathfinder.h"
#include "sentences.h"

using namespace pathfinder_sim;

namespace {

// Returns 0 for a valid sentence and -1 for a wrong checksum; check 0 leaves the checksum out of
// the verdict.
int validate(const std::string &s, int check = 1) { return nmea_validate(s.data(), s.size(), check); }

TEST(SimSentences, KnownTextsComeOutExactly)
{
  TargetReport r;
  r.track = 11;
  r.distance = 1.25;
  r.bearing = 45.0;
  r.speed = 10.5;
  r.course = 270.0;
  r.cpa = 0.5;
  r.tcpa = 3.2;
  r.units = 'N';
  r.status = 'T';
  r.time = {12, 34, 56};
  // Distance and CPA carry two decimals, bearing, speed, course and TCPA one. The time 12:34:56
  // becomes 123456.00.
  EXPECT_EQ(rattm_sentence(r), "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02\r\n");
  r.status = 'L';
  // Only the status letter differs, so the checksum moves by 'T' ^ 'L' = 0x18, from 02 to 1A.
  EXPECT_EQ(rattm_sentence(r), "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,L,,123456.00,A*1A\r\n");

  // Degrees and minutes are run together: 30.5/60 of a degree gives 5130.500, and 0.125 degree
  // gives 7.5 minutes, 00007.500. The sign goes into the letter, here W for a negative longitude.
  EXPECT_EQ(ragll_sentence({51.0 + 30.5 / 60.0, -0.125}, {10, 15, 0}),
            "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n");
}

struct ReportCase {
  const char *name;
  TargetReport report;
};

TEST(SimSentences, ReportsValidateAndParseBack)
{
  // The edge cases aim at rounding and sign. A bearing of 359.97 rounds to 360.0 at one decimal
  // and must come out as 0.0, -90 must come out as 270.0, and -1e-9 must not print as "-0.00".
  const ReportCase cases[] = {
      {"plain", {7, 3.456, 123.44, 12.3, 200.0, 0.5, 4.0, 'N', 'T', {0, 0, 0}}},
      {"lost", {7, 10.8, 0.04, 30, 10, 0, 0, 'N', 'L', {23, 59, 59}}},
      {"kilometres", {42, 8.0, 271.0, 20, 90, 1, 2, 'K', 'T', {12, 0, 1}}},
      {"bearing rounds to 360", {3, 2.0, 359.97, 5, 359.99, 1, 1, 'N', 'T', {1, 2, 3}}},
      {"negative bearing wraps", {3, 2.0, -90.0, 5, -45, 1, 1, 'N', 'T', {1, 2, 3}}},
      {"zero distance", {1, 0.0, 0.0, 0, 0, 0, 0, 'N', 'T', {1, 2, 3}}},
      {"tiny negative values", {1, -1e-9, 10, -1e-9, 10, -1e-9, -1e-9, 'N', 'T', {1, 2, 3}}},
      {"largest numbers in use", {99999999, 99.99, 359.9, 999.9, 359.9, 99.99, 9999.9, 'N', 'T', {23, 59, 59}}},
  };
  for (const ReportCase &c : cases) {
    std::string s = rattm_sentence(c.report);
    ASSERT_FALSE(s.empty()) << "case: " << c.name;
    // 82 characters is the NMEA 0183 limit, counting the leading "$" and the closing CR LF.
    EXPECT_LE(s.size(), 82u) << "case: " << c.name << " sentence: " << s;
    EXPECT_EQ(validate(s), 0) << "case: " << c.name << " sentence: " << s;
    // No field may hold a minus, which catches both a negative zero and a bearing that was not
    // wrapped.
    EXPECT_EQ(s.find("-"), std::string::npos) << "case: " << c.name << " sentence: " << s;
    nmea_RATTM_message m{};
    ASSERT_EQ(nmea_RATTM_parse(s.c_str(), &m), 0) << "case: " << c.name << " sentence: " << s;
    EXPECT_EQ(m.track_id, c.report.track) << "sentence: " << s;
    // The parser returns the distance in target_rate. Two decimals allow an error of half a
    // hundredth: 3.456 is sent as 3.46, off by 0.004. A negative distance is expected back as 0.
    EXPECT_NEAR(m.target_rate, std::max(0.0, c.report.distance), 0.005 + 1e-9) << "sentence: " << s;
    // The inner fmod keeps the sign of its input, so 360 is added and the result reduced again:
    // -90 gives 270, while 123.44 stays as it is.
    double bearing = std::fmod(std::fmod(c.report.bearing, 360.0) + 360.0, 360.0);
    double bearing_error = std::fabs(m.bearing - bearing);
    // The error is taken the short way round the circle. For 359.97 sent as 0.0 the plain
    // difference is 359.97, but the other way it is 0.03.
    EXPECT_LE(std::min(bearing_error, 360.0 - bearing_error), 0.05 + 1e-9) << "sentence: " << s;
    EXPECT_GE(m.bearing, 0.0) << "sentence: " << s;
    EXPECT_LT(m.bearing, 360.0) << "sentence: " << s;
    EXPECT_LT(m.course, 360.0) << "sentence: " << s;
    EXPECT_EQ(m.units, c.report.units) << "sentence: " << s;
    EXPECT_EQ(m.status, c.report.status) << "sentence: " << s;
    EXPECT_EQ(m.time.tm_hour, c.report.time.hour) << "sentence: " << s;
    EXPECT_EQ(m.time.tm_min, c.report.time.minute) << "sentence: " << s;
    EXPECT_EQ(m.time.tm_sec, c.report.time.second) << "sentence: " << s;
  }
}

TEST(SimSentences, PositionsValidateAndParseBack)
{
  // Several points force a carry. 48.9999999 has 59.999994 minutes, which round to 60.000 and must
  // become 49 degrees 0 minutes; 9.99999999 and 99.9999999 also gain a digit in the degrees.
  // -0.0001 must keep its sign although its degrees are 0.
  const GeoPoint positions[] = {
      {48.137, 11.575},   {-33.9, 151.2},       {51.508333, -0.125}, {0.0, 0.0},
      {-0.0001, -0.0001}, {48.9999999, 11.99999999}, {89.99999, 179.99999}, {-89.5, -179.5},
      {9.99999999, 99.9999999},
  };
  for (GeoPoint p : positions) {
    std::string s = ragll_sentence(p, {8, 9, 10});
    std::string shown = std::to_string(p.lat) + "," + std::to_string(p.lon) + " -> " + s;
    EXPECT_EQ(validate(s), 0) << shown;
    EXPECT_LE(s.size(), 82u) << shown;
    nmea_RAGLL_message m{};
    ASSERT_EQ(nmea_RAGLL_parse(s.c_str(), &m), 0) << shown;
    // Minutes carry three decimals: half a thousandth of a minute.
    EXPECT_NEAR(m.lat, p.lat, 0.0005 / 60 + 1e-12) << shown;
    EXPECT_NEAR(m.lon, p.lon, 0.0005 / 60 + 1e-12) << shown;
    EXPECT_EQ(m.fixed, 'A') << shown;
    EXPECT_EQ(m.time.tm_hour, 8) << shown;
    EXPECT_EQ(m.time.tm_min, 9) << shown;
    EXPECT_EQ(m.time.tm_sec, 10) << shown;
  }
}

TEST(SimSentences, WrongChecksumFailsOnlyTheChecksum)
{
  TargetReport r;
  r.track = 5;
  r.distance = 2;
  const std::string sentences[] = {rattm_sentence(r), ragll_sentence({48.1, 11.5}, {1, 2, 3})};
  for (const std::string &good : sentences) {
    // The damage must keep the length and the framing, so that the checksum is the sole reason for
    // a refusal: -1 with the check on, 0 with it off.
    std::string bad = with_wrong_checksum(good);
    EXPECT_NE(bad, good) << "sentence: " << good;
    EXPECT_EQ(bad.size(), good.size()) << "sentence: " << good;
    EXPECT_EQ(validate(bad, 1), -1) << "sentence: " << bad;
    EXPECT_EQ(validate(bad, 0), 0) << "sentence: " << bad;
  }
  // Without a "*" there is no checksum to damage, and the text comes back unchanged.
  EXPECT_EQ(with_wrong_checksum("$RAXYZ,1\r\n"), "$RAXYZ,1\r\n");
}

TEST(SimSentences, ChecksumCoversBodyUpToStar)
{
  // The sum is the XOR of the bytes before the first "*" or line end, and 0 for an empty body.
  // "AB*CD" therefore gives the same 3 as "AB", from 0x41 ^ 0x42.
  struct {
    const char *body;
    unsigned char sum;
  } cases[] = {{"", 0}, {"A", 'A'}, {"AB", 'A' ^ 'B'}, {"AB*CD", 'A' ^ 'B'}, {"A\r\nB", 'A'}};
  for (const auto &c : cases)
    EXPECT_EQ(nmea_checksum(c.body), c.sum) << "body: " << c.body;
}

TEST(SimSentences, ReplayLinesEndInOneCrLf)
{
  // An ending that is already there is replaced, not added to, whether it is CR, LF or both. An
  // empty line still yields a bare CR LF.
  struct {
    const char *in;
    const char *out;
  } cases[] = {{"$RAXYZ,1", "$RAXYZ,1\r\n"}, {"$RAXYZ,1\r", "$RAXYZ,1\r\n"}, {"$RAXYZ,1\r\n", "$RAXYZ,1\r\n"},
               {"$RAXYZ,1\n", "$RAXYZ,1\r\n"}, {"", "\r\n"}};
  for (const auto &c : cases)
    EXPECT_EQ(as_line(c.in), c.out) << "input: " << c.in;
}

// Distance and bearing from the inverse formulas lead back to the point
// through the destination formula, ours and the module's.
TEST(SimGeometry, InverseAndDestinationRoundTrip)
{
  // The fixed seed makes a failing point come back on the next run.
  std::mt19937_64 random(7);
  // 50 km is about 0.45 degree of latitude, so no path from 80 degrees reaches a pole, where
  // bearings lose their meaning.
  std::uniform_real_distribution<double> lat(-80, 80), lon(-179, 179), bearing(0, 360), distance(0, 50000);
  for (int i = 0; i < 500; ++i) {
    GeoPoint radar{lat(random), lon(random)};
    double b = bearing(random), d = distance(random);
    GeoPoint target = destination(radar, b, d);
    std::string shown = "radar " + std::to_string(radar.lat) + "," + std::to_string(radar.lon) + " bearing " +
                        std::to_string(b) + " distance " + std::to_string(d);
    EXPECT_NEAR(great_circle_distance_m(radar, target), d, 1e-3) << shown;
    // Over a metre or less, rounding in the coordinates weighs too much on the bearing, and at
    // distance 0 there is none to recover.
    if (d > 1.0) {
      double e = std::fabs(initial_bearing_deg(radar, target) - b);
      EXPECT_LT(std::min(e, 360.0 - e), 1e-6) << shown;
    }
    double module_lat = 0, module_lon = 0;
    // The module takes the distance in the unit named by the letter, so metres are divided by 1000
    // for 'K'.
    pathfinder_target_position(radar.lat, radar.lon, d / 1000.0, 'K', b, &module_lat, &module_lon);
    EXPECT_NEAR(module_lat, target.lat, 1e-9) << shown;
    // Near 80 degrees north, 50 km can span over 2 degrees of longitude and cross the 180
    // meridian. The remainder treats 180.5 and -179.5 as equal.
    EXPECT_NEAR(std::remainder(module_lon - target.lon, 360.0), 0.0, 1e-9) << shown;
  }
}

TEST(SimGeometry, KnownDistancesAndBearings)
{
  // One degree along a great circle is the earth radius times pi / 180, which gives the expected
  // lengths. Two equal points must give distance 0 and bearing 0, not NaN.
  struct {
    GeoPoint a, b;
    double distance_m, bearing;
  } cases[] = {
      {{0, 0}, {0, 1}, kEarthRadiusM * 3.141592653589793 / 180, 90},
      {{0, 0}, {1, 0}, kEarthRadiusM * 3.141592653589793 / 180, 0},
      {{10, 20}, {10, 20}, 0, 0},
      {{45, 10}, {44, 10}, kEarthRadiusM * 3.141592653589793 / 180, 180},
  };
  for (const auto &c : cases) {
    std::string shown = std::to_string(c.a.lat) + "," + std::to_string(c.a.lon) + " to " + std::to_string(c.b.lat) +
                        "," + std::to_string(c.b.lon);
    EXPECT_NEAR(great_circle_distance_m(c.a, c.b), c.distance_m, 1e-6) << shown;
    EXPECT_NEAR(initial_bearing_deg(c.a, c.b), c.bearing, 1e-9) << shown;
  }
}

} // namespace
