// Where pointing cameras learn what to follow: the open alarms of the
// zones that name them and the tracks' last reports (the alarm rules'
// tracks, else the track picture); and what moves them (the mover
// factory that the camera wire provides).
#ifndef QUAR_HOST_CAMERAS_PTZ_CUES_H
#define QUAR_HOST_CAMERAS_PTZ_CUES_H

#include <functional>
#include <memory>

#include "cameras/camera_config.h"
#include "cameras/ptz_worker.h"
#include "quar/api.h"

namespace quar_cameras {

// The cue source of running cameras: the alarm service's open alarms
// whose zone names the camera, active ones only, each with its track's
// last report, speed and course.
QUAR_API void ptz_alarm_cues(const std::string &camera, const std::string &manual_track, int64_t now_ms,
                             std::vector<CueAlarm> &alarms, std::optional<TargetFix> &manual_fix);

// Makes the mover of a camera with ONVIF_URL; null when it cannot (the
// cause in why).
using PtzMoverFactory = std::function<std::unique_ptr<PtzMover>(const CameraConfig &config, std::string &why)>;
// Sets the factory (none: cameras with ONVIF_URL take pictures but do not
// point). Before the cameras start.
QUAR_API void ptz_mover_factory_set(PtzMoverFactory factory);
QUAR_API std::unique_ptr<PtzMover> ptz_mover_make(const CameraConfig &config, std::string &why);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_CUES_H
