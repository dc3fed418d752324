/*
 * The situation picture: the live tracks, each with its last positions,
 * built from the audit entries the radars push (device, identity, time,
 * GEO-lat, GEO-lng, GEO-Pathfinder-trackid, witnesses). It keeps no more
 * positions per track than asked for, and forgets a track once it has not
 * been reported for the track time-out.
 */
#ifndef QUAR_HOST_HTTP_SITUATION_H
#define QUAR_HOST_HTTP_SITUATION_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "audit/audit_observer.h"
#include "quar/api.h"

namespace quar_http {

struct TrackPoint {
  double lat = 0, lon = 0;
  int64_t ms = 0;  // event time, epoch milliseconds
};

struct Track {
  std::string id;      // the track's identity (the entry's id)
  std::string device;  // the radar that reports it
  std::string number;  // GEO-Pathfinder-trackid as reported
  int64_t first_ms = 0, last_ms = 0;
  long reports = 0;
  std::vector<std::string> witnesses;
  std::deque<TrackPoint> trail;  // oldest first; the last is the current position
  // Derived from the last positions; false when they do not tell.
  bool has_motion = false;
  double speed_mps = 0, course_deg = 0;
};

class QUAR_API Situation {
 public:
  Situation(size_t trail_length, int64_t timeout_ms);

  // Takes one pushed entry; entries without a position are not tracks.
  // Returns true when it was a track report.
  bool take(const quar_io::PushedEntry &entry);

  // The live tracks at now_ms (reported within the time-out), newest report
  // first; forgets the others.
  std::vector<Track> tracks(int64_t now_ms);
  // Forgets tracks not reported within the time-out.
  void expire(int64_t now_ms);
  size_t size();

  size_t trail_length() const { return trail_length_; }
  int64_t timeout_ms() const { return timeout_ms_; }

  // The most tracks kept at once; past it the least recently reported goes.
  static constexpr size_t kMaxTracks = 20000;

 private:
  void expire_locked(int64_t now_ms);

  const size_t trail_length_;
  const int64_t timeout_ms_;
  std::mutex mutex_;
  std::unordered_map<std::string, Track> tracks_;  // by identity
};

// Speed (m/s) and course (degrees from north) from the track's last
// positions: from the oldest one of the last 30 s to the last one. False
// when those are less than a second apart.
QUAR_API bool track_motion(const std::deque<TrackPoint> &trail, double *speed_mps, double *course_deg);

// Great-circle distance (m) and initial bearing (degrees) between two points
// on the sphere of radius 6378137 m, the radar driver's earth.
QUAR_API double distance_m(double lat1, double lon1, double lat2, double lon2);
QUAR_API double bearing_deg(double lat1, double lon1, double lat2, double lon2);

// Epoch milliseconds as "2026-12-22T15:04:05.123Z".
QUAR_API std::string iso_time(int64_t ms);
QUAR_API int64_t wall_ms();

} // namespace quar_http

#endif // QUAR_HOST_HTTP_SITUATION_H
