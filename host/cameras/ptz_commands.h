// The operator's pointing commands: camera NAME goto LAT LON, camera NAME
// follow TRACK, camera NAME release.
#ifndef QUAR_HOST_CAMERAS_PTZ_COMMANDS_H
#define QUAR_HOST_CAMERAS_PTZ_COMMANDS_H

namespace quar_cameras {

bool ptz_commands_register();
void ptz_commands_unregister();

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_COMMANDS_H
