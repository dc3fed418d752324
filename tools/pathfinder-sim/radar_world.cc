// Targets on great-circle courses around the simulated radar.
#include "radar_world.h"

#include <algorithm>
#include <cmath>

namespace pathfinder_sim {

namespace {

// Moves simulated targets along great circles and turns their places into radar reports. The
// constructor fills the slots through spawn; position_of computes a place from start, course and
// elapsed time, so no error builds up from step to step. report measures that place from the radar
// and refills the slot once the target is out of range. The random generator and the number
// counter are shared by all spawns, so the order of reports that lose targets affects which
// targets follow.
constexpr double kKnotInMetresPerSecond = kMetresPerNauticalMile / 3600.0;
constexpr double kPi = 3.141592653589793;

} // namespace

void closest_approach(double distance_nm, double bearing, double speed_kn, double course, double &cpa_nm,
                      double &tcpa_min)
{
  // Works in a flat plane with x east and y north, in nautical miles and knots. A target 10 miles
  // north on course 180 at 20 knots has p = (0, 10) and v = (0, -20), so the time is 200 / 400 =
  // 0.5 h: tcpa 30 minutes, cpa 0.
  double px = distance_nm * std::sin(bearing * kPi / 180.0), py = distance_nm * std::cos(bearing * kPi / 180.0);
  double vx = speed_kn * std::sin(course * kPi / 180.0), vy = speed_kn * std::cos(course * kPi / 180.0);
  double v2 = vx * vx + vy * vy;
  // A target moving away would give a negative time; it is held at 0, so the cpa is then the
  // present distance. One standing still is treated alike, which also avoids dividing by zero.
  double tcpa_h = v2 > 0 ? std::max(0.0, -(px * vx + py * vy) / v2) : 0.0;
  double cx = px + vx * tcpa_h, cy = py + vy * tcpa_h;
  cpa_nm = std::sqrt(cx * cx + cy * cy);
  tcpa_min = tcpa_h * 60.0;
}

RadarWorld::RadarWorld(const WorldOptions &options) : options_(options), random_(options.seed)
{
  // next_number takes the remainder by this value, so it must not be zero.
  if (options_.numbers < 1)
    options_.numbers = 1;
  int count = std::max(0, options_.targets);
  // Never more targets than numbers, so that numbers stay unique.
  count = static_cast<int>(std::min<long>(count, options_.numbers));
  targets_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    targets_.push_back(spawn(0.0));
}

long RadarWorld::next_number()
{
  for (;;) {
    long candidate = options_.first_number + (counter_ % options_.numbers);
    ++counter_;
    bool in_use = std::any_of(targets_.begin(), targets_.end(), [&](const Target &t) { return t.number == candidate; });
    if (!in_use)
      return candidate;
  }
}

Target RadarWorld::spawn(double t)
{
  // The draws come in a fixed order, distance, bearing, course, speed. Reordering them would give
  // a different world for the same seed.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Target target;
  target.number = next_number();
  double distance = options_.spawn_min_m + unit(random_) * (options_.spawn_max_m - options_.spawn_min_m);
  double bearing = unit(random_) * 360.0;
  target.start = destination(options_.radar, bearing, distance);
  target.course = unit(random_) * 360.0;
  target.speed_kn = options_.speed_min_kn + unit(random_) * (options_.speed_max_kn - options_.speed_min_kn);
  target.born = t;
  return target;
}

GeoPoint RadarWorld::position_of(size_t slot, double t) const
{
  const Target &target = targets_.at(slot);
  // A time before the target's birth counts as its birth, so it stays at its start.
  double travelled = target.speed_kn * kKnotInMetresPerSecond * std::max(0.0, t - target.born);
  return destination(target.start, target.course, travelled);
}

TargetReport RadarWorld::report(size_t slot, double t)
{
  const Target &target = targets_.at(slot);
  GeoPoint here = position_of(slot, t);
  GeoPoint radar = options_.radar;
  double distance_m = great_circle_distance_m(radar, here);
  double bearing = initial_bearing_deg(radar, here);

  // Course along the great circle at this point: the reverse of the bearing back to the start.
  double course = target.course;
  // Within a metre of the start the bearing back is ill-defined, so the initial course is kept.
  // Further on, a bearing back of 270 gives 450, wrapped to 90.
  if (great_circle_distance_m(target.start, here) > 1.0)
    course = std::fmod(initial_bearing_deg(here, target.start) + 180.0, 360.0);

  TargetReport r;
  r.track = target.number;
  r.distance = distance_m / kMetresPerNauticalMile;
  r.bearing = bearing;
  r.speed = target.speed_kn;
  r.course = course;
  closest_approach(r.distance, bearing, r.speed, course, r.cpa, r.tcpa);
  r.units = 'N';
  r.status = distance_m > options_.range_m ? 'L' : 'T';
  // Comes after r is filled, because target refers to this very slot and would then show the new
  // target's values.
  if (r.status == 'L')
    targets_[slot] = spawn(t);
  return r;
}

} // namespace pathfinder_sim
