// A scenario played round by round: where each scripted target is, and the
// reports the radar makes of it. Round k is scenario time k * interval_ms;
// the caller paces the rounds, so tests can step them freely.
#ifndef PATHFINDER_SIM_SCENARIO_WORLD_H
#define PATHFINDER_SIM_SCENARIO_WORLD_H

#include <cstdint>
#include <random>
#include <vector>

#include "scenario.h"
#include "sentences.h"

namespace pathfinder_sim {

class ScenarioWorld {
public:
  // radar: where the radar stands; reports are made from its position as
  // $RAGLL carries it, which is where the receiver places it. Target i (from
  // 0, in file order) is numbered first_number + i.
  ScenarioWorld(const Scenario &scenario, GeoPoint radar, int interval_ms, long first_number, uint64_t seed);

  // The reports of round k (k = 0, 1, ... in turn), units 'N', fine
  // distance and bearing; time of day left for the caller.
  std::vector<TargetReport> round(long long k);

  // True once every target has sent its lost report.
  bool finished() const;

  // Where target i is on its path (no jitter) after `elapsed_s` seconds
  // since its first report, or at its n-th report when it has no speed.
  GeoPoint place_of(size_t i, double elapsed_s, long long reports) const;

private:
  struct State {
    bool started = false;
    bool lost = false;
    bool at_end = false;     // the last report was at the path's end
    long long start_ms = 0;  // scenario time of the first report
    long long reports = 0;
    std::mt19937_64 random;
  };

  bool path_ended(size_t i, double elapsed_s, long long reports) const;
  TargetReport report_at(size_t i, GeoPoint here, double elapsed_s, long long reports, char status) const;

  const Scenario &scenario_;
  GeoPoint radar_;   // as the receiver holds it
  int interval_ms_;
  long first_number_;
  std::vector<std::vector<double>> legs_m_; // per target, the length of each leg
  std::vector<State> states_;
};

} // namespace pathfinder_sim

#endif // PATHFINDER_SIM_SCENARIO_WORLD_H
