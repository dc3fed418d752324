// Scripted targets moving along their waypoints.
#include "scenario_world.h"

#include <algorithm>
#include <cmath>

#include "radar_world.h"

namespace pathfinder_sim {

namespace {

// Plays scripted targets along their waypoints and turns each place into a radar report. The
// constructor measures the legs once; round() then decides per target whether it has appeared, is
// tracked or is lost, finds its place on the path, adds jitter and has the report built.
// Per-target state advances with each call, so rounds must be asked for once each and in ascending
// order.
constexpr double kKnotInMetresPerSecond = kMetresPerNauticalMile / 3600.0;

long long scenario_ms(double seconds) { return std::llround(seconds * 1000.0); }

} // namespace

// The scenario is held by reference and must outlive this object. An interval of at least 1 ms
// keeps the later division by it defined.
ScenarioWorld::ScenarioWorld(const Scenario &scenario, GeoPoint radar, int interval_ms, long first_number,
                             uint64_t seed)
    : scenario_(scenario), radar_(ragll_position(radar)), interval_ms_(std::max(1, interval_ms)),
      first_number_(first_number)
{
  for (size_t i = 0; i < scenario_.targets.size(); ++i) {
    const std::vector<GeoPoint> &w = scenario_.targets[i].waypoints;
    std::vector<double> legs;
    for (size_t j = 0; j + 1 < w.size(); ++j)
      legs.push_back(great_circle_distance_m(w[j], w[j + 1]));
    legs_m_.push_back(std::move(legs));
    State state;
    // Each target its own jitter stream, the same for the same seed.
    state.random.seed(seed * 0x9E3779B97F4A7C15ull + i + 1);
    states_.push_back(std::move(state));
  }
}

GeoPoint ScenarioWorld::place_of(size_t i, double elapsed_s, long long reports) const
{
  const ScenarioTarget &t = scenario_.targets.at(i);
  const std::vector<GeoPoint> &w = t.waypoints;
  if (!t.speed_mps)
    return w[static_cast<size_t>(std::min<long long>(std::max(0LL, reports), static_cast<long long>(w.size()) - 1))];
  // With legs of 100 m and 50 m at 10 m/s, 12 s give 120 m: the first leg is used up and the place
  // is 20 m into the second. From 15 s on it is the last waypoint.
  double s = *t.speed_mps * std::max(0.0, elapsed_s);
  const std::vector<double> &legs = legs_m_[i];
  for (size_t j = 0; j < legs.size(); ++j) {
    if (s < legs[j])
      return destination(w[j], initial_bearing_deg(w[j], w[j + 1]), s);
    s -= legs[j];
  }
  return w.back();
}

bool ScenarioWorld::path_ended(size_t i, double elapsed_s, long long reports) const
{
  const ScenarioTarget &t = scenario_.targets[i];
  if (!t.speed_mps)
    return reports + 1 >= static_cast<long long>(t.waypoints.size());
  double total = 0;
  for (double leg : legs_m_[i])
    total += leg;
  return *t.speed_mps * elapsed_s >= total;
}

TargetReport ScenarioWorld::report_at(size_t i, GeoPoint here, double elapsed_s, long long reports, char status) const
{
  const ScenarioTarget &t = scenario_.targets[i];
  const std::vector<GeoPoint> &w = t.waypoints;
  // Speed and heading: along the leg the target is on, nothing once it stands.
  double speed_mps = 0, course = 0;
  if (t.speed_mps && !path_ended(i, elapsed_s, reports)) {
    double s = *t.speed_mps * elapsed_s;
    size_t leg = 0;
    // Stops at the last leg at the latest, so w[leg + 1] below exists.
    while (leg + 1 < legs_m_[i].size() && s >= legs_m_[i][leg]) {
      s -= legs_m_[i][leg];
      ++leg;
    }
    speed_mps = *t.speed_mps;
    // Taken from the present place, since a great circle's bearing changes along the way.
    course = initial_bearing_deg(place_of(i, elapsed_s, reports), w[leg + 1]);
  } else if (!t.speed_mps && w.size() > 1 && reports < static_cast<long long>(w.size())) {
    // One waypoint per interval: from the one before to this one (at the first, on to the next).
    size_t at = static_cast<size_t>(reports);
    // Reports 0 and 1 both use the leg from w[0] to w[1].
    GeoPoint from = w[at > 0 ? at - 1 : 0], to = w[at > 0 ? at : 1];
    speed_mps = great_circle_distance_m(from, to) / (interval_ms_ / 1000.0);
    course = initial_bearing_deg(from, to);
  }
  TargetReport r;
  r.track = first_number_ + static_cast<long>(i);
  double distance_m = great_circle_distance_m(radar_, here);
  r.distance = distance_m / kMetresPerNauticalMile;
  r.bearing = distance_m > 0 ? initial_bearing_deg(radar_, here) : 0.0;
  r.speed = speed_mps / kKnotInMetresPerSecond;
  r.course = course;
  closest_approach(r.distance, r.bearing, r.speed, r.course, r.cpa, r.tcpa);
  r.units = 'N';
  r.status = status;
  r.fine = true;
  return r;
}

std::vector<TargetReport> ScenarioWorld::round(long long k)
{
  std::vector<TargetReport> reports;
  long long now_ms = k * interval_ms_;
  for (size_t i = 0; i < states_.size(); ++i) {
    const ScenarioTarget &t = scenario_.targets[i];
    State &st = states_[i];
    if (st.lost || now_ms < scenario_ms(t.appear_s))
      continue;
    if (!st.started) {
      st.started = true;
      // The target's clock starts at this round, not at appear_s: with appear_s 2.5 and 1000 ms
      // rounds the first report comes at 3000 ms, from the first waypoint.
      st.start_ms = now_ms;
    }
    double elapsed = static_cast<double>(now_ms - st.start_ms) / 1000.0;
    char status = 'T';
    // at_end still holds the previous report's answer here, so a target is tracked once at its
    // path's end and lost one round later.
    if ((t.lost_s && now_ms >= scenario_ms(*t.lost_s)) || (t.lost_at_end && st.at_end))
      status = 'L';
    GeoPoint here = place_of(i, elapsed, st.reports);
    st.at_end = path_ended(i, elapsed, st.reports);
    if (t.jitter_m > 0) {
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      double bearing = unit(st.random) * 360.0;
      // Uniform over the disc: the square root spreads the radius.
      double off = t.jitter_m * std::sqrt(unit(st.random));
      here = destination(here, bearing, off);
    }
    reports.push_back(report_at(i, here, elapsed, st.reports, status));
    ++st.reports;
    if (status == 'L')
      st.lost = true;
  }
  return reports;
}

bool ScenarioWorld::finished() const
{
  // A target with neither lost_s nor lost_at_end keeps this false for good; a scenario without
  // targets is finished at once.
  return std::all_of(states_.begin(), states_.end(), [](const State &st) { return st.lost; });
}

} // namespace pathfinder_sim
