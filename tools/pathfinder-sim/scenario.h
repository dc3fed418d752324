// A scenario file: scripted targets for the simulated radar, read from JSON.
//
//   {"radar": {"position": [48.137, 11.575]}, "interval_ms": 1000,
//    "targets": [{"name": "walker", "appear_s": 2, "lost_s": 60, "speed_mps": 1.4,
//                 "jitter_m": 0.5, "waypoints": [[48.138, 11.574], [48.139, 11.576]]}]}
//
// Every position is [latitude, longitude] in degrees (north and east
// positive): the order of the command line's --position, not GeoJSON's.
#ifndef PATHFINDER_SIM_SCENARIO_H
#define PATHFINDER_SIM_SCENARIO_H

#include <optional>
#include <string>
#include <vector>

#include "sentences.h"

namespace pathfinder_sim {

// Waypoints farther than this from the radar are refused: beyond any
// radar's reach, and most often a position written the wrong way round.
inline constexpr double kScenarioReachM = 100000.0;

struct ScenarioTarget {
  std::string name;
  std::vector<GeoPoint> waypoints; // one or more
  double appear_s = 0;             // scenario time of its first report
  std::optional<double> lost_s;    // scenario time of its lost report, if any
  bool lost_at_end = false;        // lost report once its path has ended
  // Metres per second along the waypoints; none: one waypoint per interval.
  std::optional<double> speed_mps;
  double jitter_m = 0; // each report lands up to this far off its place
};

struct Scenario {
  std::optional<GeoPoint> radar; // none: the command line's --position
  std::optional<int> interval_ms; // scenario time between rounds; none: --interval
  std::vector<ScenarioTarget> targets;
};

// Reads and checks a scenario; false with one line naming the file, the
// target and the field in error. radar_default is the radar position for
// the distance checks when the scenario sets none.
bool load_scenario(const std::string &path, GeoPoint radar_default, Scenario &scenario, std::string &error);

// The same for JSON text; `shown` names it in messages.
bool parse_scenario(const std::string &text, const std::string &shown, GeoPoint radar_default, Scenario &scenario,
                    std::string &error);

} // namespace pathfinder_sim

#endif // PATHFINDER_SIM_SCENARIO_H
