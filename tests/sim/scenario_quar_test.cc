// A scenario played by the real simulator through the real quar program:
// each scripted waypoint comes out of the audit log at its latitude and
// longitude, a jittering target stays within its jitter, and targets appear
// and are lost in the rounds the scenario gives them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "quar_run.h"
#include "sentences.h"

using namespace sim_test;
using pathfinder_sim::destination;
using pathfinder_sim::GeoPoint;
using pathfinder_sim::great_circle_distance_m;

namespace {

std::string coordinate(double value)
{
  char text[40];
  std::snprintf(text, sizeof text, "%.9f", value);
  return text;
}

std::string position(GeoPoint p) { return "[" + coordinate(p.lat) + ", " + coordinate(p.lon) + "]"; }

TEST(SimScenarioThroughQuar, WaypointsJitterAndRoundsInTheAuditLog)
{
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const GeoPoint radar{-33.85678901, 151.21543210};
  // A path around the radar, from 15 m to 5 km away, one waypoint per round.
  std::vector<GeoPoint> path;
  for (int i = 0; i < 10; ++i)
    path.push_back(destination(radar, 17.0 + i * 37.0, 15.0 + i * i * 60.0));
  const GeoPoint tree = destination(radar, 300.0, 420.0);
  std::string waypoints;
  for (GeoPoint p : path)
    waypoints += (waypoints.empty() ? "" : ", ") + position(p);
  // Scenario time 250 ms a round, played at 50 ms a round.
  write_file(dir.file("scenario.json"),
             "{\"radar\": {\"position\": " + position(radar) + "}, \"interval_ms\": 250, \"targets\": [\n"
             "  {\"name\": \"path\", \"lost_s\": \"end\", \"waypoints\": [" + waypoints + "]},\n"
             "  {\"name\": \"tree\", \"jitter_m\": 3, \"lost_s\": 5, \"waypoints\": [" + position(tree) + "]},\n"
             "  {\"name\": \"late\", \"appear_s\": 1, \"lost_s\": 2, \"waypoints\": [" + position(tree) + "]}]}\n");

  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir.file("scenario.json"), "--interval",
                    "50", "--duration", "60"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  int port = listening_port(*first);
  ASSERT_GT(port, 0) << *first;
  QuarRun quar(dir, radar_section("radar-scenario", port));

  ClientSummary summary;
  bool have = false;
  while (auto line = sim.read_line(20000)) {
    if (parse_summary(*line, summary) && summary.client == 0) {
      have = true;
      break;
    }
  }
  ASSERT_TRUE(have) << "client 0's stream did not end";
  // path: one report per waypoint; tree: rounds 0..19 before its loss at 5 s;
  // late: rounds 4..7, from 1 s to its loss at 2 s.
  const std::map<long, long> expected{{1, 10}, {2, 20}, {3, 4}};
  EXPECT_EQ(summary.tracking, expected);

  auto client0 = [&] {
    std::map<long, std::vector<GeoPoint>> by_track;
    for (const Json &e : read_audit(quar.events_path).events) {
      long track = std::stol(classifier_value(e.get(), "GEO-Pathfinder-trackid"));
      if (track < 10000)
        by_track[track].push_back({std::stod(classifier_value(e.get(), "GEO-lat")),
                                   std::stod(classifier_value(e.get(), "GEO-lng"))});
    }
    return by_track;
  };
  long long deadline = now_ms() + 20000;
  std::map<long, std::vector<GeoPoint>> got = client0();
  auto complete = [&] {
    for (const auto &[track, count] : expected)
      if (static_cast<long>(got[track].size()) < count)
        return false;
    return true;
  };
  while (!complete() && now_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = client0();
  }
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(5000, elapsed));
  got = client0();
  ASSERT_EQ(got[1].size(), path.size());
  ASSERT_EQ(got[2].size(), 20u);
  ASSERT_EQ(got[3].size(), 4u);
  // The audit log prints six decimals: up to 6 cm of rounding.
  for (size_t i = 0; i < path.size(); ++i)
    EXPECT_LT(great_circle_distance_m(got[1][i], path[i]), 0.07)
        << "waypoint " << i << " " << position(path[i]) << " came out at " << position(got[1][i]);
  double farthest = 0;
  for (GeoPoint p : got[2])
    farthest = std::max(farthest, great_circle_distance_m(p, tree));
  EXPECT_LE(farthest, 3.0 + 0.07);
  EXPECT_GT(farthest, 1.0) << "the tree jitters";
  for (GeoPoint p : got[3])
    EXPECT_LT(great_circle_distance_m(p, tree), 0.07);
  EXPECT_EQ(read_file(quar.log_path).find("Could not"), std::string::npos) << read_file(quar.log_path);
}

} // namespace
