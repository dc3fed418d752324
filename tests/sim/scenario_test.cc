// Scenario files: what is refused and how it is named; scripted targets
// whose reports, read back by the module's parser and geolocation, land on
// their waypoints; jitter, speed, appearance and loss in scenario rounds.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "nmea.h"
#include "pathfinder.h"
#include "scenario.h"
#include "scenario_world.h"

using namespace pathfinder_sim;

namespace {

// Scenario text goes through parse_scenario into a Scenario, and a ScenarioWorld plays that one
// round at a time into TargetReports. located() then turns a report back into a point by way of
// the NMEA sentences, and great_circle_distance_m measures how far it lies from the place meant.
// The position checks thus cover encoding and decoding together, to a centimetre, while the file
// tests compare error texts and parsed fields. Each world is built within the test that uses it
// and asked for its rounds in rising order from 0, so the tests share nothing but constants and
// helpers.
constexpr double kPi = 3.141592653589793;
// Radar position handed to parse_scenario for files that give none; waypoints are then measured
// from here. The usual test waypoint [48.138, 11.574] is about 130 m away, well inside the 100 km
// a scenario reaches.
const GeoPoint kRadar{48.137, 11.575};

// Parses text that must be accepted. The check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value, so after a failure the test carries on with whatever the scenario
// then holds.
Scenario parsed(const std::string &text)
{
  Scenario scenario;
  std::string error;
  EXPECT_TRUE(parse_scenario(text, "s.json", kRadar, scenario, error)) << error << "\n" << text;
  return scenario;
}

// Where a receiver places a report: the module's parser and geolocation,
// from the radar position as the module reads it from $RAGLL.
GeoPoint located(GeoPoint radar, const TargetReport &report)
{
  nmea_RAGLL_message gll{};
  // The radar position takes the trip through its own sentence too, and the parsed gll is what the
  // target is placed from. Using radar directly would count the rounding in the text of $RAGLL as
  // an error of the target.
  std::string ragll = ragll_sentence(radar, {});
  EXPECT_EQ(nmea_RAGLL_parse(ragll.c_str(), &gll), 0) << ragll;
  std::string sentence = rattm_sentence(report);
  EXPECT_LE(sentence.size(), kMaxNmeaSentence) << sentence;
  // The last argument 1 has the checksum verified as well; 0 is the result for a valid sentence.
  EXPECT_EQ(nmea_validate(sentence.data(), sentence.size(), 1), 0) << sentence;
  nmea_RATTM_message m{};
  EXPECT_EQ(nmea_RATTM_parse(sentence.c_str(), &m), 0) << sentence;
  GeoPoint out;
  pathfinder_target_position(gll.lat, gll.lon, m.target_rate, m.units, m.bearing, &out.lat, &out.lon);
  return out;
}

// Used in failure messages only. std::to_string prints six decimals, about 11 cm of latitude, so
// two points that miss the 1 cm limit can look the same here; the distance in the message is the
// exact figure.
std::string point(GeoPoint p) { return std::to_string(p.lat) + "," + std::to_string(p.lon); }

TEST(SimScenarioFile, BadFilesAreNamedByTargetAndField)
{
  // A target with nothing wrong in it, so that a row using it can fail only through the part
  // around it. In the last row it comes first, which makes the broken target number 2.
  const std::string good_target = R"({"name": "t", "waypoints": [[48.138, 11.574]]})";
  // Each row is a file with one mistake. Where a number appears in the message it follows from the
  // row: the unfinished list is 13 characters long and is reported at column 13, and latitude 50.0
  // is 1.863 degrees north of kRadar, which gives the 207.4 km.
  struct {
    const char *what;
    std::string text;
    std::string message; // the whole first line of the error after "s.json: "
  } cases[] = {
      {"not JSON", "{\"targets\": [", "line 1 column 13: "},
      {"duplicate key", R"({"targets": [], "targets": []})", "line 1 column "},
      {"not an object", "[1]", "must be a JSON object with \"targets\", not [1]"},
      {"unknown top field", R"({"target": []})", "'target': unknown field (known: radar, interval_ms, targets)"},
      {"no targets", R"({"interval_ms": 100})", "targets: missing (a list of targets)"},
      {"empty targets", R"({"targets": []})", "targets: must be a list of one or more targets, not []"},
      {"interval not whole", R"({"interval_ms": 0.5, "targets": [)" + good_target + "]}",
       "interval_ms: must be a whole number of milliseconds from 1 to 3600000, not 0.5"},
      {"radar swapped", R"({"radar": {"position": [11.575, 48.137]}, "targets": [)" + good_target + "]}",
       "target 1 't': waypoints[0]: [48.138, 11.574] is 5296.7 km from the radar at [11.575, 48.137]: this point or "
       "the radar's position is written [longitude, latitude]; positions are [latitude, longitude]"},
      {"radar latitude out of range", R"({"radar": {"position": [148.1, 11.5]}, "targets": [)" + good_target + "]}",
       "radar: position: latitude 148.1 is out of -90..90 (positions are [latitude, longitude]; it looks like "
       "[longitude, latitude], write [11.5, 148.1])"},
      {"radar without position", R"({"radar": {}, "targets": [)" + good_target + "]}",
       "radar: position: missing ([latitude, longitude])"},
      {"target not an object", R"({"targets": [7]})", "target 1: must be an object with a name and waypoints, not 7"},
      {"no name", R"({"targets": [{"waypoints": [[48.138, 11.574]]}]})",
       "target 1: name: missing (every target needs a name of its own)"},
      {"empty name", R"({"targets": [{"name": "", "waypoints": [[48.138, 11.574]]}]})",
       "target 1: name: must be a text that is not empty, not \"\""},
      {"same name twice", R"({"targets": [)" + good_target + "," + good_target + "]}",
       "target 2 't': name: already used by target 1"},
      {"misspelt field", R"({"targets": [{"name": "walker", "apear_s": 2, "waypoints": [[48.138, 11.574]]}]})",
       "target 1 'walker': 'apear_s': unknown field (known: name, waypoints, appear_s, lost_s, speed_mps, jitter_m)"},
      {"no waypoints", R"({"targets": [{"name": "walker"}]})",
       "target 1 'walker': waypoints: missing (one or more [latitude, longitude])"},
      {"no waypoint in the list", R"({"targets": [{"name": "walker", "waypoints": []}]})",
       "target 1 'walker': waypoints: must be a list of one or more [latitude, longitude], not []"},
      {"waypoint of three numbers", R"({"targets": [{"name": "car", "waypoints": [[48.1, 11.5, 3]]}]})",
       "target 1 'car': waypoints[0]: must be [latitude, longitude] in degrees, not [48.1,11.5,3]"},
      {"waypoint of texts", R"({"targets": [{"name": "car", "waypoints": [["48.1", "11.5"]]}]})",
       "target 1 'car': waypoints[0]: must be [latitude, longitude] in degrees, not [\"48.1\",\"11.5\"]"},
      {"waypoint swapped, near the radar", R"({"targets": [{"name": "car", "waypoints": [[48.138, 11.574], [11.576, 48.139]]}]})",
       "target 1 'car': waypoints[1]: [11.576, 48.139] is 5296.6 km from the radar at [48.137, 11.575]: this "
       "point or the radar's position is written [longitude, latitude]; positions are [latitude, longitude]"},
      {"waypoint far away", R"({"targets": [{"name": "car", "waypoints": [[50.0, 11.575]]}]})",
       "target 1 'car': waypoints[0]: [50, 11.575] is 207.4 km from the radar, beyond the 100.0 km a scenario reaches"},
      {"longitude out of range", R"({"targets": [{"name": "car", "waypoints": [[48.1, 191.5]]}]})",
       "target 1 'car': waypoints[0]: longitude 191.5 is out of -180..180"},
      {"negative appearance", R"({"targets": [{"name": "tree", "appear_s": -1, "waypoints": [[48.138, 11.574]]}]})",
       "target 1 'tree': appear_s: -1 is out of range (seconds, at least 0 and at most 1000000000)"},
      {"speed zero", R"({"targets": [{"name": "walker", "speed_mps": 0, "waypoints": [[48.138, 11.574]]}]})",
       "target 1 'walker': speed_mps: 0 is out of range (metres per second, above 0 and at most 500)"},
      {"speed as text", R"({"targets": [{"name": "walker", "speed_mps": "fast", "waypoints": [[48.138, 11.574]]}]})",
       "target 1 'walker': speed_mps: must be a number of metres per second, not \"fast\""},
      {"negative jitter", R"({"targets": [{"name": "tree", "jitter_m": -2, "waypoints": [[48.138, 11.574]]}]})",
       "target 1 'tree': jitter_m: -2 is out of range (metres, at least 0 and at most 1000)"},
      {"lost before it appears", R"({"targets": [{"name": "car", "appear_s": 5, "lost_s": 5, "waypoints": [[48.138, 11.574]]}]})",
       "target 1 'car': lost_s: 5 is not after appear_s (5)"},
      {"lost at an unknown word", R"({"targets": [{"name": "car", "lost_s": "never", "waypoints": [[48.138, 11.574]]}]})",
       "target 1 'car': lost_s: must be a number of seconds or \"end\", not \"never\""},
      {"the second target in error",
       R"({"targets": [)" + good_target + R"(, {"name": "tree", "jitter_m": true, "waypoints": [[48.138, 11.574]]}]})",
       "target 2 'tree': jitter_m: must be a number of metres, not true"},
  };
  // Only EXPECTs are used in the loop, so one wrong message does not hide the results of the rows
  // after it.
  for (const auto &c : cases) {
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(parse_scenario(c.text, "s.json", kRadar, scenario, error)) << c.what;
    // rfind with position 0 tests for a prefix. The two rows with JSON syntax errors rely on this:
    // they fix the place, or just its beginning, and leave the wording that follows open.
    EXPECT_EQ(error.rfind("s.json: " + c.message, 0), 0u) << c.what << "\n got: " << error;
    // This also rules out a newline at the very end; whoever prints the error has to add it.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
  }
}

TEST(SimScenarioFile, FieldsAndTheShippedExample)
{
  // Every optional field is set on the first target, and the second leaves most of them out, so
  // both the values and the state of an absent field can be checked. Exact comparison of the
  // doubles works because the JSON text and the C++ literals are the same decimals.
  Scenario s = parsed(R"({"radar": {"position": [-33.9, 151.2]}, "interval_ms": 250, "targets": [
      {"name": "walker", "appear_s": 2, "lost_s": 60, "speed_mps": 1.4, "jitter_m": 0.5,
       "waypoints": [[-33.899, 151.201], [-33.898, 151.202]]},
      {"name": "car", "lost_s": "end", "waypoints": [[-33.9, 151.21]]}]})");
  // ASSERT, since the next lines dereference radar.
  ASSERT_TRUE(s.radar);
  EXPECT_EQ(s.radar->lat, -33.9);
  EXPECT_EQ(s.radar->lon, 151.2);
  EXPECT_EQ(s.interval_ms, 250);
  ASSERT_EQ(s.targets.size(), 2u);
  EXPECT_EQ(s.targets[0].name, "walker");
  EXPECT_EQ(s.targets[0].appear_s, 2);
  EXPECT_EQ(s.targets[0].lost_s, 60);
  EXPECT_FALSE(s.targets[0].lost_at_end);
  EXPECT_EQ(s.targets[0].speed_mps, 1.4);
  EXPECT_EQ(s.targets[0].jitter_m, 0.5);
  ASSERT_EQ(s.targets[0].waypoints.size(), 2u);
  // The second waypoint shows that the order of the list is kept and that latitude is the first
  // number of a pair.
  EXPECT_EQ(s.targets[0].waypoints[1].lat, -33.898);
  EXPECT_EQ(s.targets[0].waypoints[1].lon, 151.202);
  EXPECT_TRUE(s.targets[1].lost_at_end);
  // An absent speed_mps has to test as false, which is the case where a target steps one waypoint
  // per round instead of moving along its legs.
  EXPECT_FALSE(s.targets[1].speed_mps);

  Scenario shipped;
  std::string error;
  // SCENARIO_DIR is joined to the file name by literal concatenation, so the build has to define
  // it as a quoted string.
  EXPECT_TRUE(load_scenario(SCENARIO_DIR "/field-and-road.json", kRadar, shipped, error)) << error;
  EXPECT_EQ(shipped.targets.size(), 3u);
  EXPECT_FALSE(load_scenario(SCENARIO_DIR "/no-such-file.json", kRadar, shipped, error));
  // A file that cannot be read is reported with its name and the system's reason, not as a syntax
  // error.
  EXPECT_NE(error.find("no-such-file.json: No such file"), std::string::npos) << error;
}

// Targets stepping one waypoint per round come out, through the module's
// own parser and geolocation, on their waypoints within a centimetre: the
// report's distance and bearing invert the module's destination formula
// from the radar position that $RAGLL gives it.
TEST(SimScenarioWorld, WaypointsComeOutWhereTheyWere)
{
  // Positions where the formulas meet their edges: both hemispheres, a point some 50 m from both
  // the equator and the zero meridian so that signs change along the path, one beside the 180th
  // meridian, and one at 89.7 degrees north. There the pole is about 33 km away, nearer than the
  // farthest waypoints at 55 km. The radar with eight decimals tests rounding in $RAGLL.
  const GeoPoint radars[] = {{48.137, 11.575}, {-33.9123, 151.2077}, {0.0004, -0.0003}, {64.1466, -21.9426},
                             {-54.8019, -68.303}, {48.13712345, 11.57598765}, {-16.5, 179.999}, {89.7, 12.0}};
  for (GeoPoint radar : radars) {
    Scenario s;
    ScenarioTarget t;
    t.name = "path";
    // Points around the radar, near and up to 60 km away, on every side.
    for (int i = 0; i < 24; ++i)
      t.waypoints.push_back(destination(radar, i * 15.0 + 7.3, 20.0 + i * i * 104.0));
    // The scenario gets a copy, so t.waypoints stays available below as the list of expected
    // places.
    s.targets.push_back(t);
    // Long target numbers too: the sentence stays within NMEA's 82 bytes.
    ScenarioWorld world(s, radar, 1000, 990001, 1);
    // Without a speed, round k stands for waypoint k, so one index serves both. The loop ends with
    // the last waypoint.
    for (size_t k = 0; k < t.waypoints.size(); ++k) {
      std::vector<TargetReport> reports = world.round(static_cast<long long>(k));
      // Has to stop the test on failure, because reports[0] is read next.
      ASSERT_EQ(reports.size(), 1u);
      GeoPoint got = located(radar, reports[0]);
      EXPECT_LT(great_circle_distance_m(got, t.waypoints[k]), 0.01)
          << "radar " << point(radar) << " waypoint " << k << " " << point(t.waypoints[k]) << " came out at "
          << point(got) << " sentence " << rattm_sentence(reports[0]);
    }
  }
}

// A target with a speed moves along its legs at that speed: along a
// meridian, northward by speed * time, then turns onto the next leg.
TEST(SimScenarioWorld, SpeedAlongTheWaypoints)
{
  // Length of one degree of latitude on the sphere the simulator uses. Along a meridian this alone
  // gives the expected position, so the first leg is checked without the help of destination().
  const double metres_per_degree = kEarthRadiusM * kPi / 180.0;
  GeoPoint start{48.137, 11.575};
  GeoPoint corner{start.lat + 100.0 / metres_per_degree, start.lon}; // 100 m north
  GeoPoint end = destination(corner, 90.0, 50.0);                     // then 50 m east
  // The file needs at least one waypoint to be accepted, so it carries one that is replaced right
  // after. Setting the three computed points as doubles avoids rounding them to decimal text.
  Scenario s = parsed(R"({"targets": [{"name": "walker", "speed_mps": 2.5, "lost_s": "end",
                                        "waypoints": [[48.137, 11.575]]}]})");
  s.targets[0].waypoints = {start, corner, end};
  // Rounds are 2000 ms of scenario time here. The radar given must be the same one that located()
  // gets below, or all positions would be shifted.
  ScenarioWorld world(s, {48.13, 11.57}, 2000, 1, 1);
  // 5 m per 2-second round: the corner at round 20, the end at round 30.
  for (long long k = 0; k <= 31; ++k) {
    std::vector<TargetReport> r = world.round(k);
    ASSERT_EQ(r.size(), 1u) << "round " << k;
    GeoPoint got = located({48.13, 11.57}, r[0]);
    // Expected place by round: round 8 is 40 m north of the start, round 20 the corner, round 25
    // is 25 m east of the corner, and from round 30 on it is the end.
    GeoPoint want = k <= 20   ? GeoPoint{start.lat + 5.0 * k / metres_per_degree, start.lon}
                    : k >= 30 ? end
                              : destination(corner, 90.0, 5.0 * (k - 20));
    EXPECT_LT(great_circle_distance_m(got, want), 0.01) << "round " << k << " at " << point(got);
    // Round 20 is in neither branch, as two legs with different courses meet at the corner. The
    // comparison is between plain numbers and does not wrap at 360, so a northward course has to
    // be reported near 0, not as 359.99.
    if (k < 20) {
      EXPECT_NEAR(r[0].course, 0.0, 0.05) << "round " << k;
      // The report carries knots: 2.5 m/s is about 4.86 knots, and metres per nautical mile over
      // 3600 converts it back.
      EXPECT_NEAR(r[0].speed * kMetresPerNauticalMile / 3600.0, 2.5, 1e-9) << "round " << k;
    } else if (k > 20 && k < 30) {
      EXPECT_NEAR(r[0].course, 90.0, 0.05) << "round " << k;
    }
    // At its end it stands; the round after, its lost report.
    EXPECT_EQ(r[0].status, k == 31 ? 'L' : 'T') << "round " << k;
    if (k == 30) {
      EXPECT_EQ(r[0].speed, 0.0);
    }
  }
  // The world counts as finished once the lost report of its last target has gone out in round 31;
  // after that a round is empty.
  EXPECT_TRUE(world.finished());
  EXPECT_TRUE(world.round(32).empty());
}

// Appearance and loss, counted in rounds of interval_ms of scenario time.
TEST(SimScenarioWorld, AppearanceAndLossRounds)
{
  // A time turns into the first round k with k * interval_ms at or after it, so 6 s is round 6 at
  // 1000 ms but round 12 at 500 ms. In the last row the two legs are about 27 m together, less
  // than one round's 100 m: start in round 0, end in round 1, lost in round 2.
  struct {
    // Spliced into the JSON of target "x" between its name and its waypoints, so it must be one or
    // more complete fields without a comma at either end.
    const char *fields;
    int interval_ms;
    long long first_round, lost_round; // lost_round -1: never in the rounds looked at
  } cases[] = {
      {R"("appear_s": 0)", 1000, 0, -1},
      {R"("appear_s": 2, "lost_s": 6)", 1000, 2, 6},
      {R"("appear_s": 2, "lost_s": 6)", 500, 4, 12},
      {R"("appear_s": 0.3, "lost_s": 0.9)", 100, 3, 9},         // no drift from 0.1 * 3 in floating point
      {R"("appear_s": 2.5, "lost_s": 3.2)", 1000, 3, 4},        // the first round at or after the time
      {R"("appear_s": 1, "lost_s": "end")", 1000, 1, 4},        // three waypoints: reports at 1, 2, 3; lost at 4
      {R"("lost_s": "end", "speed_mps": 100)", 1000, 0, 2},     // its legs end before round 1's 100 m: lost next
  };
  for (const auto &c : cases) {
    // The other target comes first and takes number 10001, which leaves 10002 for "x". It has no
    // lost_s and so keeps reporting while "x" comes and goes.
    Scenario s = parsed(std::string(R"({"targets": [{"name": "other", "waypoints": [[48.14, 11.58]]},)") +
                        R"({"name": "x", )" + c.fields +
                        R"(, "waypoints": [[48.138, 11.574], [48.1381, 11.5741], [48.1382, 11.5742]]}]})");
    ScenarioWorld world(s, kRadar, c.interval_ms, 10001, 1);
    std::map<long long, char> seen; // round -> status of target "x"
    // 40 rounds reach well past the latest loss in the table, round 12, so a report sent after a
    // loss would show up as a later last round.
    for (long long k = 0; k < 40; ++k) {
      for (const TargetReport &r : world.round(k)) {
        if (r.track == 10002)
          seen[k] = r.status;
        else
          EXPECT_EQ(r.track, 10001) << "numbers stay with their targets";
      }
    }
    SCOPED_TRACE(c.fields);
    // Needed before begin() and rbegin() are dereferenced, which is not allowed on an empty map.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.begin()->first, c.first_round);
    // For a target that is not lost, the last round looked at, 39, takes the place of the loss
    // round.
    long long last = c.lost_round < 0 ? 39 : c.lost_round;
    EXPECT_EQ(seen.rbegin()->first, last);
    // With the first and last round already fixed, the right count means there is no gap: rounds 2
    // to 6 must give 5 entries.
    EXPECT_EQ(static_cast<long long>(seen.size()), last - c.first_round + 1) << "one report per round";
    for (const auto &[k, status] : seen)
      EXPECT_EQ(status, k == c.lost_round ? 'L' : 'T') << "round " << k;
    EXPECT_FALSE(world.finished()) << "the other target is never lost";
  }
}

// Jitter: every report within jitter_m of the place, spread over it, the
// same for the same seed and different for another.
TEST(SimScenarioWorld, JitterStaysWithinItsRadius)
{
  // The post has no jitter and stands beside the tree, which shows that one target's offsets do
  // not leak into the other's.
  Scenario s = parsed(R"({"targets": [{"name": "tree", "jitter_m": 2, "waypoints": [[48.1378, 11.5762]]},
                                      {"name": "post", "waypoints": [[48.1379, 11.5763]]}]})");
  const GeoPoint tree = s.targets[0].waypoints[0], post = s.targets[1].waypoints[0];
  // Plays 300 rounds in a new world and returns where the tree was placed in each. Only the seed
  // differs between calls, so any difference between two results comes from it.
  auto positions = [&](uint64_t seed) {
    ScenarioWorld world(s, kRadar, 1000, 1, seed);
    std::vector<GeoPoint> out;
    for (long long k = 0; k < 300; ++k) {
      // Reports come in the order of the targets in the file: r[0] is the tree, r[1] the post.
      std::vector<TargetReport> r = world.round(k);
      EXPECT_EQ(r.size(), 2u);
      out.push_back(located(kRadar, r[0]));
      EXPECT_LT(great_circle_distance_m(located(kRadar, r[1]), post), 0.01) << "no jitter: round " << k;
    }
    return out;
  };
  std::vector<GeoPoint> a = positions(7), again = positions(7), other = positions(8);
  double farthest = 0, outer = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    double off = great_circle_distance_m(a[k], tree);
    farthest = std::max(farthest, off);
    // Adds 1 for each report more than 1 m out, half the jitter radius.
    outer += off > 1.0;
    // Far tighter than the centimetre allowed elsewhere, because equal seeds must repeat the same
    // offsets, not merely similar ones.
    EXPECT_LT(great_circle_distance_m(a[k], again[k]), 1e-6) << "same seed, round " << k;
  }
  EXPECT_LE(farthest, 2.0 + 0.01);
  // In a uniform disc of 2 m, 19 percent of the area lies beyond 1.8 m, so about 57 of the 300
  // reports are expected there.
  EXPECT_GT(farthest, 1.8) << "jitter reaches out to its radius";
  // Uniform over the disc: three quarters of the reports outside 1 m.
  EXPECT_GT(outer, 0.6 * a.size());
  // The expected count is 225 of 300, with 180 and 270 as limits. Choosing the radius evenly
  // instead of the area would put only about 150 outside 1 m and fail the lower limit.
  EXPECT_LT(outer, 0.9 * a.size());
  // Counts rounds in which the two seeds differ by more than a centimetre. More than half is
  // enough, since two random offsets may fall close together by chance.
  size_t differ = 0;
  for (size_t k = 0; k < a.size(); ++k)
    differ += great_circle_distance_m(a[k], other[k]) > 0.01;
  EXPECT_GT(differ, a.size() / 2) << "another seed, other offsets";
}

} // namespace
