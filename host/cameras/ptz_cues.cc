// Cues of pointing cameras from the alarm rules and the track picture.
#include "cameras/ptz_cues.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include "picture/picture.h"
#include "runtime/alarm_service.h"

namespace quar_cameras {

namespace {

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
  PtzMoverFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  if (!factory) {
    why = "this quar has no PTZ camera client";
    return nullptr;
  }
  return factory(config, why);
}

void ptz_alarm_cues(const std::string &camera, const std::string &manual_track, int64_t,
                    std::vector<CueAlarm> &alarms, std::optional<TargetFix> &manual_fix)
{
  quar_program::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t now_ms, quar_alarms::Outcome &) {
    std::set<std::string, std::less<>> zones;
    for (const quar_zones::Zone &z : engine.zone_list())
      if (std::find(z.cameras.begin(), z.cameras.end(), camera) != z.cameras.end())
        zones.insert(z.name);
    if (zones.empty() && manual_track.empty())
      return;
    std::unordered_map<std::string, size_t> wanted;  // track identity to its alarm
    if (!zones.empty())
      for (const quar_alarms::Alarm &a : engine.alarms()) {
        if ((a.state != quar_alarms::AlarmState::active_unacked && a.state != quar_alarms::AlarmState::active_acked) ||
            !zones.count(a.zone))
          continue;
        CueAlarm cue;
        cue.alarm_id = a.id;
        cue.track_id = a.last.track_id;
        cue.severity = static_cast<int>(a.severity);
        cue.acknowledged = a.state == quar_alarms::AlarmState::active_acked;
        cue.opened_ms = a.opening.ms;
        cue.fix = TargetFix{a.last.lat, a.last.lon, a.last.ms, false, 0, 0};
        wanted.emplace(cue.track_id, alarms.size());
        alarms.push_back(std::move(cue));
      }
    if (wanted.empty() && manual_track.empty())
      return;
    // The tracks' latest reports with their motion.
    for (const quar_alarms::TrackView &t : engine.tracks(now_ms)) {
      if (auto it = wanted.find(t.id); it != wanted.end())
        alarms[it->second].fix = fix_of(t);
      if (!manual_track.empty() && !manual_fix && (t.id == manual_track || t.number == manual_track) &&
          t.lifecycle != quar_alarms::Lifecycle::lost)
        manual_fix = fix_of(t);
    }
  });
  if (manual_track.empty() || manual_fix)
    return;
  // Without zones, the track picture knows the tracks (when it runs).
  if (std::shared_ptr<quar_picture::TrackPicture> picture = quar_picture::current_picture()) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::optional<quar_picture::Track> t = picture->track(manual_track, now);
    if (t && !t->trail.empty())
      manual_fix = TargetFix{t->trail.back().lat, t->trail.back().lon, t->trail.back().ms, t->has_motion,
                             t->speed_mps, t->course_deg};
  }
}

} // namespace quar_cameras
