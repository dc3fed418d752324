// The operator's pointing commands: camera NAME goto LAT LON, camera NAME
// follow TRACK, camera NAME release; and the one path they and the HTTP
// writes take to a camera (queued, logged with who gave them).
#ifndef QUAR_HOST_CAMERAS_PTZ_COMMANDS_H
#define QUAR_HOST_CAMERAS_PTZ_COMMANDS_H

#include <string>

#include "quar/api.h"

namespace quar_cameras {

// An operator's order to a pointing camera.
struct PtzOrder {
  enum class Kind { point, follow, release } kind = Kind::release;
  double lat = 0, lon = 0;  // point
  std::string track;        // follow: the track's identity or number
};

// What an order does, in words ("points at LAT, LON", "follows track T",
// "is released to the alarms").
QUAR_API std::string ptz_order_text(const PtzOrder &order);

// Queues order for the camera's PTZ thread (it wins over the alarms until
// released or its time-out) and logs it with by; false with the cause when
// no running camera of that name points.
QUAR_API bool ptz_order(const std::string &camera, const PtzOrder &order, const std::string &by, std::string &why);

bool ptz_commands_register();
void ptz_commands_unregister();

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_COMMANDS_H
