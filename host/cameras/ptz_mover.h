// What moves a pan-tilt-zoom camera: an absolute move in the generic
// spaces, the move's status, a preset (or home). The camera's PTZ thread
// is its only caller; a call may block as long as the camera takes.
#ifndef QUAR_HOST_CAMERAS_PTZ_MOVER_H
#define QUAR_HOST_CAMERAS_PTZ_MOVER_H

#include <string>

namespace quar_cameras {

// Generic spaces: pan and tilt -1..1, zoom 0..1.
struct PtzPosition {
  double pan = 0, tilt = 0, zoom = 0;
};

struct PtzState {
  PtzPosition position;
  bool idle = true;  // no move under way
};

class PtzMover {
 public:
  virtual ~PtzMover() = default;
  // Each returns false with the cause in why when the camera refused or
  // did not answer.
  virtual bool move(const PtzPosition &to, std::string &why) = 0;
  virtual bool status(PtzState &state, std::string &why) = 0;
  // To a preset by its token; an empty token: the camera's home.
  virtual bool go_preset(const std::string &token, std::string &why) = 0;
};

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_MOVER_H
