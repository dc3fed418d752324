// Track motion along WGS 84 geodesics.
#include "alarms/track_motion.h"

#include <GeographicLib/Geodesic.hpp>

namespace quar_alarms {

namespace {

const GeographicLib::Geodesic &wgs84() { return GeographicLib::Geodesic::WGS84(); }

} // namespace

double geodesic_distance_m(double lat1, double lon1, double lat2, double lon2)
{
  double s12 = 0;
  wgs84().Inverse(lat1, lon1, lat2, lon2, s12);
  return s12;
}

double geodesic_azimuth_deg(double lat1, double lon1, double lat2, double lon2)
{
  double azi1 = 0, azi2 = 0;
  wgs84().Inverse(lat1, lon1, lat2, lon2, azi1, azi2);
  return azi1 < 0 ? azi1 + 360 : (azi1 >= 360 ? azi1 - 360 : azi1);
}

void TrackMotion::add(const Fix &fix)
{
  // A late report that moves nothing still counts as a sighting, and the first fix is the first to
  // arrive.
  if (sightings_++ == 0)
    first_ = fix;
  if (!recent_.empty() && fix.ms < recent_.back().ms)
    return;  // a report older than the last one moves nothing
  recent_.push_back(fix);
  // Two fixes stay however old the front one is, so a sparsely reported track still gets a speed:
  // with a 30000 ms window, fixes at 0 and 40000 give dt = 40000.
  while (recent_.size() > 2 && fix.ms - recent_.front().ms > window_ms_)
    recent_.pop_front();
  const Fix &from = recent_.front();
  const int64_t dt = fix.ms - from.ms;
  // Under a second, equal times included, nothing is divided by dt, and speed and course keep
  // their previous values.
  has_motion_ = dt >= 1000;
  if (!has_motion_)
    return;
  double s12 = 0, azi1 = 0, azi2 = 0;
  wgs84().Inverse(from.lat, from.lon, fix.lat, fix.lon, s12, azi1, azi2);
  speed_mps_ = s12 / (static_cast<double>(dt) / 1000.0);
  // Westward azimuths come back negative: -90 becomes 270.
  course_deg_ = s12 > 0 ? (azi1 < 0 ? azi1 + 360 : azi1) : 0;
}

double TrackMotion::displacement_m() const
{
  if (recent_.empty())
    return 0;
  // Start to end, not path length: a track back at its start gives 0.
  return geodesic_distance_m(first_.lat, first_.lon, recent_.back().lat, recent_.back().lon);
}

} // namespace quar_alarms
