/*
 * Speed and course of a track from its trail, along geodesics on the WGS 84
 * ellipsoid (GeographicLib), not on a sphere.
 */
#ifndef QUAR_HOST_PICTURE_TRAIL_MOTION_H
#define QUAR_HOST_PICTURE_TRAIL_MOTION_H

#include <cstdint>
#include <deque>

#include "quar/api.h"

namespace quar_picture {

struct TrackPoint {
  double lat = 0, lon = 0;
  int64_t ms = 0;  // event time, epoch milliseconds
};

// How far back from the last position the motion is measured.
constexpr int64_t kMotionWindowMs = 30000;

// Speed (m/s) and course (degrees from north, 0 to 360) from the trail's
// last positions: from the oldest one of the last 30 s to the last one.
// False when those are less than a second apart.
QUAR_API bool trail_motion(const std::deque<TrackPoint> &trail, double *speed_mps, double *course_deg);

} // namespace quar_picture

#endif // QUAR_HOST_PICTURE_TRAIL_MOTION_H
