// The cueing rules of one pan-tilt-zoom camera: whom it follows and when
// it moves. The camera follows the open alarm of a zone that names it with
// the highest severity, then an unacknowledged one before an acknowledged
// one, then the oldest; it re-aims at the same target at most every
// CUE_INTERVAL_MS and only when the target has moved; with no target for
// HOME_HOLD_MS it goes to its home preset. An operator's point or track
// wins until released or MANUAL_TIMEOUT_MS after it was given. It aims
// where the target will be once the move is done (speed, course and the
// camera's measured move time).
//
// Not thread-safe: the camera's PTZ thread is its one caller; time is
// passed in, so the rules run without a clock.
#ifndef QUAR_HOST_CAMERAS_PTZ_CONTROLLER_H
#define QUAR_HOST_CAMERAS_PTZ_CONTROLLER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cameras/ptz_config.h"
#include "cameras/ptz_geometry.h"
#include "cameras/ptz_mover.h"
#include "quar/api.h"

namespace quar_cameras {

// A target's last report.
struct TargetFix {
  double lat = 0, lon = 0;
  int64_t ms = 0;  // the report's time
  bool has_motion = false;
  double speed_mps = 0, course_deg = 0;
};

// An open alarm of a zone that names the camera.
struct CueAlarm {
  std::string alarm_id;
  std::string track_id;
  int severity = 0;         // higher is more severe
  bool acknowledged = false;
  int64_t opened_ms = 0;
  TargetFix fix;
};

// What the camera is to do now.
struct CueAction {
  enum class Kind { none, move, home } kind = Kind::none;
  PtzPosition to;         // move
  Aim aim;                // move: the aim it comes from
  double lat = 0, lon = 0; // move: the place aimed at
};

class QUAR_API PtzController {
 public:
  explicit PtzController(PtzConfig config);

  // The operator's commands.
  void manual_point(double lat, double lon, int64_t now_ms);
  void manual_track(const std::string &track, int64_t now_ms);
  void release(int64_t now_ms);

  // The track the operator follows; empty when none.
  const std::string &manual_track_id() const { return manual_track_; }

  // One round: the open alarms naming the camera, and the fix of the
  // operator's track (when one is followed and still reported).
  CueAction step(int64_t now_ms, const std::vector<CueAlarm> &alarms, const std::optional<TargetFix> &manual_fix);

  // A move took this long (its start to idle): the time aimed ahead.
  void moved(int64_t duration_ms);
  int64_t move_estimate_ms() const { return move_estimate_ms_; }
  // The last move did not happen: the target is aimed at again once the
  // interval is over, moved or not.
  void failed() { reaim_ = true; }

  // Whom it follows: "alarm ID (track T)", "track T (operator)",
  // "LAT, LON (operator)", "home" or "-".
  std::string following() const;

 private:
  enum class Mode { none, alarm, manual_point, manual_track, home };
  CueAction aim(const TargetFix &fix, int64_t now_ms);
  void manual_ended(int64_t now_ms);

  const PtzConfig config_;
  Mode mode_ = Mode::none;
  // The operator's control.
  bool manual_ = false, manual_aimed_ = false;
  int64_t manual_since_ms_ = 0;
  double manual_lat_ = 0, manual_lon_ = 0;
  std::string manual_track_;
  bool home_now_ = false;  // released: home without the hold
  // The target followed and when it was last aimed at.
  std::string target_;     // alarm identity or track
  std::string target_track_;
  int64_t last_aim_ms_ = 0;
  int64_t aimed_fix_ms_ = -1;
  double aimed_fix_lat_ = 0, aimed_fix_lon_ = 0;
  bool reaim_ = false;          // the last move failed: aim again when due
  int64_t last_target_ms_ = 0;  // when it last had a target
  bool pointed_away_ = false;   // moved off home since it was last there
  int64_t move_estimate_ms_ = 0;
};

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_CONTROLLER_H
