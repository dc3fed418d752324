// The cueing rules of one pan-tilt-zoom camera.
#include "cameras/ptz_controller.h"

#include <algorithm>
#include <cstdio>

namespace quar_cameras {

PtzController::PtzController(PtzConfig config) : config_(std::move(config)) {}

void PtzController::manual_point(double lat, double lon, int64_t now_ms)
{
  manual_ = true;
  manual_aimed_ = false;
  manual_since_ms_ = now_ms;
  manual_lat_ = lat;
  manual_lon_ = lon;
  manual_track_.clear();
}

void PtzController::manual_track(const std::string &track, int64_t now_ms)
{
  manual_ = true;
  manual_aimed_ = false;
  manual_since_ms_ = now_ms;
  manual_track_ = track;
  aimed_fix_ms_ = -1;
}

void PtzController::release(int64_t now_ms)
{
  if (manual_)
    manual_ended(now_ms);
}

void PtzController::manual_ended(int64_t now_ms)
{
  manual_ = false;
  manual_track_.clear();
  target_.clear();
  home_now_ = true;
  last_target_ms_ = now_ms;
}

void PtzController::moved(int64_t duration_ms)
{
  if (duration_ms < 0)
    return;
  // Smoothed: one slow answer does not throw the aim far ahead.
  move_estimate_ms_ = move_estimate_ms_ == 0 ? duration_ms : (move_estimate_ms_ * 3 + duration_ms) / 4;
}

CueAction PtzController::aim(const TargetFix &fix, int64_t now_ms)
{
  CueAction action;
  action.kind = CueAction::Kind::move;
  action.lat = fix.lat;
  action.lon = fix.lon;
  if (fix.has_motion) {
    // Where it will be when the camera gets there.
    const double ahead_s = static_cast<double>(std::max<int64_t>(0, now_ms - fix.ms) + move_estimate_ms_) / 1000.0;
    ptz_predict(fix.lat, fix.lon, fix.speed_mps, fix.course_deg, ahead_s, action.lat, action.lon);
  }
  action.aim = ptz_aim_at(config_, action.lat, action.lon);
  action.to = ptz_position_of(config_, action.aim);
  last_aim_ms_ = now_ms;
  aimed_fix_ms_ = fix.ms;
  aimed_fix_lat_ = fix.lat;
  aimed_fix_lon_ = fix.lon;
  reaim_ = false;
  pointed_away_ = true;
  return action;
}

CueAction PtzController::step(int64_t now_ms, const std::vector<CueAlarm> &alarms,
                              const std::optional<TargetFix> &manual_fix)
{
  if (manual_ && now_ms - manual_since_ms_ >= config_.manual_timeout_ms)
    manual_ended(now_ms);

  // A fix that tells of a move since the last aim, once the interval is over.
  auto due = [&](const TargetFix &fix) {
    // A later report of a target standing where it was aims nowhere new.
    const bool moved = reaim_ || fix.lat != aimed_fix_lat_ || fix.lon != aimed_fix_lon_ ||
                       (fix.ms != aimed_fix_ms_ && fix.has_motion && fix.speed_mps > 0);
    return moved && now_ms - last_aim_ms_ >= config_.cue_interval_ms;
  };

  if (manual_) {
    last_target_ms_ = now_ms;
    if (manual_track_.empty()) {
      mode_ = Mode::manual_point;
      if (manual_aimed_)
        return {};
      manual_aimed_ = true;
      return aim(TargetFix{manual_lat_, manual_lon_, now_ms, false, 0, 0}, now_ms);
    }
    mode_ = Mode::manual_track;
    if (!manual_fix)
      return {};  // not reported (now): it stays where it points
    if (manual_aimed_ && !due(*manual_fix))
      return {};
    manual_aimed_ = true;
    return aim(*manual_fix, now_ms);
  }

  // The alarm that wins: the highest severity, then unacknowledged, then the oldest.
  const CueAlarm *best = nullptr;
  for (const CueAlarm &a : alarms) {
    if (!best || a.severity > best->severity ||
        (a.severity == best->severity &&
         (a.acknowledged < best->acknowledged ||
          (a.acknowledged == best->acknowledged &&
           (a.opened_ms < best->opened_ms || (a.opened_ms == best->opened_ms && a.alarm_id < best->alarm_id))))))
      best = &a;
  }
  if (best) {
    last_target_ms_ = now_ms;
    home_now_ = false;
    if (mode_ != Mode::alarm || target_ != best->alarm_id) {
      // A new target: at once.
      mode_ = Mode::alarm;
      target_ = best->alarm_id;
      target_track_ = best->track_id;
      return aim(best->fix, now_ms);
    }
    if (!due(best->fix))
      return {};
    return aim(best->fix, now_ms);
  }

  // No target: home once the hold is over (at once after a release).
  if (mode_ == Mode::alarm || mode_ == Mode::manual_point || mode_ == Mode::manual_track)
    mode_ = Mode::none;
  target_.clear();
  if (pointed_away_ && (home_now_ || now_ms - last_target_ms_ >= config_.home_hold_ms)) {
    pointed_away_ = false;
    home_now_ = false;
    mode_ = Mode::home;
    CueAction action;
    action.kind = CueAction::Kind::home;
    return action;
  }
  return {};
}

std::string PtzController::following() const
{
  switch (mode_) {
  case Mode::alarm:
    return "alarm " + target_ + " (track " + target_track_ + ")";
  case Mode::manual_track:
    return "track " + manual_track_ + " (operator)";
  case Mode::manual_point: {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f, %.6f (operator)", manual_lat_, manual_lon_);
    return text;
  }
  case Mode::home:
    return "home";
  case Mode::none:
    break;
  }
  return "-";
}

} // namespace quar_cameras
