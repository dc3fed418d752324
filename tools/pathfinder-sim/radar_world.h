// The simulated radar's surroundings: targets on straight (great-circle)
// courses around the radar's position, and the reports the radar makes of
// them. Time is given by the caller in seconds since the world began, so
// tests can step it freely.
#ifndef PATHFINDER_SIM_RADAR_WORLD_H
#define PATHFINDER_SIM_RADAR_WORLD_H

#include <cstdint>
#include <random>
#include <vector>

#include "sentences.h"

namespace pathfinder_sim {

// Closest point of approach of a target at distance_nm and bearing (degrees
// true) from the radar, moving at speed_kn on course, in the radar's tangent
// plane: its distance (nautical miles) and the minutes until it, >= 0.
void closest_approach(double distance_nm, double bearing, double speed_kn, double course, double &cpa_nm,
                      double &tcpa_min);

struct WorldOptions {
  GeoPoint radar{};
  int targets = 3;
  // Targets start between these distances from the radar and leave range
  // beyond range_m; speeds are drawn between the two limits, in knots.
  double spawn_min_m = 1000.0;
  double spawn_max_m = 8000.0;
  double range_m = 10000.0;
  double speed_min_kn = 5.0;
  double speed_max_kn = 40.0;
  // Target numbers are first_number, first_number + 1, ... up to
  // first_number + numbers - 1, then wrap (skipping numbers in use).
  long first_number = 1;
  long numbers = 9999;
  uint64_t seed = 1;
};

struct Target {
  long number = 0;
  GeoPoint start{};   // position at `born`
  double course = 0;  // initial true course, degrees
  double speed_kn = 0;
  double born = 0;    // world time at which it was at `start`, seconds
};

class RadarWorld {
public:
  explicit RadarWorld(const WorldOptions &options);

  const std::vector<Target> &targets() const { return targets_; }
  GeoPoint radar() const { return options_.radar; }

  // Where target `slot` is at world time t.
  GeoPoint position_of(size_t slot, double t) const;

  // The report of target `slot` at world time t, units 'N'. A target beyond
  // range is reported once with status 'L' and replaced at once by a new
  // target under a new number; the returned report is the lost one.
  TargetReport report(size_t slot, double t);

private:
  Target spawn(double t);
  long next_number();

  WorldOptions options_;
  std::mt19937_64 random_;
  std::vector<Target> targets_;
  long counter_ = 0; // numbers handed out so far
};

} // namespace pathfinder_sim

#endif // PATHFINDER_SIM_RADAR_WORLD_H
