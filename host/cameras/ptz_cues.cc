// Cues of pointing cameras from the alarm rules and the track picture.
#include "cameras/ptz_cues.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "picture/picture.h"
#include "runtime/alarm_service.h"

namespace quar_cameras {

namespace {

// Guards g_factory, which may be set on one thread while a mover is being made on another.
std::mutex g_factory_mutex;
PtzMoverFactory g_factory;

TargetFix fix_of(const quar_alarms::TrackView &t)
{
  return TargetFix{t.lat, t.lon, t.last_ms, t.has_motion, t.speed_mps, t.course_deg};
}

} // namespace

void ptz_mover_factory_set(PtzMoverFactory factory)
{
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::unique_ptr<PtzMover> ptz_mover_make(const CameraConfig &config, std::string &why)
{
  // The factory is copied under the lock and called after it is released, so a slow factory does
  // not block others, and one that sets the factory itself does not deadlock.
  PtzMoverFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  // Calling an empty std::function would throw, so an unset factory becomes a null mover with a
  // cause.
  if (!factory) {
    why = "this quar has no PTZ camera client";
    return nullptr;
  }
  return factory(config, why);
}

// Results are added to alarms without clearing it, and manual_fix must be empty on entry, since a
// value already there skips the track picture below. The time passed in is not used: the alarm
// service supplies its own.
void ptz_alarm_cues(const std::string &camera, const std::string &manual_track, int64_t,
                    std::vector<CueAlarm> &alarms, std::optional<TargetFix> &manual_fix)
{
  quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t now_ms, quar_alarms::Outcome &) {
    std::set<std::string, std::less<>> zones;
    for (const quar_zones::Zone &z : engine.zone_list())
      if (std::find(z.cameras.begin(), z.cameras.end(), camera) != z.cameras.end())
        zones.insert(z.name);
    // This return, like the others in the lambda, leaves only the lambda. The track picture is
    // still considered afterwards.
    if (zones.empty() && manual_track.empty())
      return;
    if (!zones.empty())
      engine.for_each_active([&](const quar_alarms::Alarm &a) {
        if (!zones.count(a.zone))
          return;
        CueAlarm cue;
        cue.alarm_id = a.id;
        cue.track_id = a.last.track_id;
        cue.severity = static_cast<int>(a.severity);
        cue.acknowledged = a.state == quar_alarms::AlarmState::active_acked;
        cue.opened_ms = a.opening.ms;
        // The alarm's own last report is the fallback for a track the engine no longer returns. It
        // carries no motion, so the controller aims at the place itself and predicts nothing.
        cue.fix = TargetFix{a.last.lat, a.last.lon, a.last.ms, false, 0, 0};
        // The track's latest report, with its motion.
        if (std::optional<quar_alarms::TrackView> t = engine.track(cue.track_id, now_ms))
          cue.fix = fix_of(*t);
        alarms.push_back(std::move(cue));
      });
    if (manual_track.empty())
      return;
    // The operator's track by its identity, else by its number.
    std::optional<quar_alarms::TrackView> t = engine.track(manual_track, now_ms);
    // An identity match wins. The search by number runs only without one, and takes the first
    // track with that number.
    if (!t)
      for (quar_alarms::TrackView &v : engine.tracks(now_ms))
        if (v.number == manual_track) {
          t = std::move(v);
          break;
        }
    // A lost track leaves manual_fix empty, so the track picture is asked next. If that has
    // nothing either, the controller keeps the camera where it points.
    if (t && t->lifecycle != quar_alarms::Lifecycle::lost)
      manual_fix = fix_of(*t);
  });
  if (manual_track.empty() || manual_fix)
    return;
  // Without zones, the track picture knows the tracks (when it runs).
  if (std::shared_ptr<quar_picture::TrackPicture> picture = quar_picture::current_picture()) {
    // Wall-clock milliseconds since the epoch, taken here because the alarm service's time exists
    // only inside the lambda.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::optional<quar_picture::Track> t = picture->track(manual_track, now);
    // Place and time come from the newest trail point, so a track with an empty trail gives no
    // fix. Speed and course come from the track itself.
    if (t && !t->trail.empty())
      manual_fix = TargetFix{t->trail.back().lat, t->trail.back().lon, t->trail.back().ms, t->has_motion,
                             t->speed_mps, t->course_deg};
  }
}

} // namespace quar_cameras
