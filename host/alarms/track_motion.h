/*
 * What the alarm rules know of a track: when it was first and last seen,
 * how often it was reported, where it started, and its speed and course
 * from its recent positions along geodesics on the WGS 84 ellipsoid
 * (GeographicLib), not a flat earth.
 */
#ifndef QUAR_HOST_ALARMS_TRACK_MOTION_H
#define QUAR_HOST_ALARMS_TRACK_MOTION_H

#include <cstdint>
#include <deque>

#include "quar/api.h"

namespace quar_alarms {

struct Fix {
  double lat = 0, lon = 0;
  int64_t ms = 0;
};

// Geodesic distance (m) and initial azimuth (degrees from north, 0 to 360)
// from one position to another on WGS 84.
QUAR_API double geodesic_distance_m(double lat1, double lon1, double lat2, double lon2);
QUAR_API double geodesic_azimuth_deg(double lat1, double lon1, double lat2, double lon2);

class QUAR_API TrackMotion {
 public:
  // Positions over the last window_ms give the speed and course.
  explicit TrackMotion(int64_t window_ms = 30000) : window_ms_(window_ms) {}

  void add(const Fix &fix);

  int64_t first_ms() const { return first_.ms; }
  int64_t last_ms() const { return recent_.empty() ? 0 : recent_.back().ms; }
  const Fix &first() const { return first_; }
  const Fix &last() const { return recent_.back(); }
  unsigned long sightings() const { return sightings_; }
  // False while the positions of the window span less than a second.
  bool has_motion() const { return has_motion_; }
  double speed_mps() const { return speed_mps_; }
  double course_deg() const { return course_deg_; }
  // From the first sighting to the last position.
  double displacement_m() const;

 private:
  int64_t window_ms_;
  Fix first_;
  std::deque<Fix> recent_;
  unsigned long sightings_ = 0;
  bool has_motion_ = false;
  double speed_mps_ = 0, course_deg_ = 0;
};

} // namespace quar_alarms

#endif // QUAR_HOST_ALARMS_TRACK_MOTION_H
