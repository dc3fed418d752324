// Speed and course from a trail along WGS 84 geodesics.
#include "picture/trail_motion.h"

#include <GeographicLib/Geodesic.hpp>

namespace quar_picture {

bool trail_motion(const std::deque<TrackPoint> &trail, double *speed_mps, double *course_deg)
{
  if (trail.size() < 2)
    return false;
  // Over the positions of the last half minute: a radar reports ranges in
  // steps, so two reports a second apart may well be one place.
  const TrackPoint &last = trail.back();
  const TrackPoint *from = &trail.back();
  for (const TrackPoint &p : trail)
    if (last.ms - p.ms <= kMotionWindowMs) {
      from = &p;
      break;
    }
  const int64_t dt = last.ms - from->ms;
  if (dt < 1000)
    return false;
  // Distance and azimuth from one solution of the inverse problem.
  double s12 = 0, azi1 = 0, azi2 = 0;
  GeographicLib::Geodesic::WGS84().Inverse(from->lat, from->lon, last.lat, last.lon, s12, azi1, azi2);
  *speed_mps = s12 / (static_cast<double>(dt) / 1000.0);
  double course = s12 > 0 ? azi1 : 0;
  if (course < 0)
    course += 360;
  *course_deg = course >= 360 ? course - 360 : course;
  return true;
}

} // namespace quar_picture
