/*
 * The HTTP writes that point a camera: POST /api/cameras/NAME/goto
 * ({"lat":..,"lon":..}), /follow ({"track": identity or number}) and
 * /release (no body, or {}). They take the console command's path
 * (cameras/ptz_commands.h), so the order wins over the alarms until
 * released or its time-out, and is logged with who gave it. Who may write
 * is the server's rule for every write (http_server.cc, alarm_actions.h).
 */
#ifndef QUAR_HOST_HTTP_CAMERA_ACTIONS_H
#define QUAR_HOST_HTTP_CAMERA_ACTIONS_H

#include <string>

#include "http/alarm_actions.h"
#include "quar/api.h"

namespace quar_http {

// The longest track identity taken, in bytes.
constexpr size_t kTrackTextMax = 128;

// True for the paths of the camera writes.
QUAR_API bool is_camera_action_path(const std::string &path);

// Runs the camera write path names with the body (of content_type) as
// who: 200 with the camera's state as JSON, 400 for a bad body, 404 for
// no such camera, 409 for a camera that does not point.
QUAR_API ActionReply run_camera_action(const std::string &path, const char *content_type, const std::string &body,
                                       const std::string &who);

} // namespace quar_http

#endif // QUAR_HOST_HTTP_CAMERA_ACTIONS_H
