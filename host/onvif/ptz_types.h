// The values the PTZ client hands its callers: positions, status, outcomes.
#ifndef QUAR_HOST_ONVIF_PTZ_TYPES_H
#define QUAR_HOST_ONVIF_PTZ_TYPES_H

#include <string>

namespace quar_onvif {

// ONVIF generic spaces: pan, tilt in [-1,1], zoom in [0,1].
struct PtzPosition {
  double pan = 0, tilt = 0, zoom = 0;
};

struct PtzStatus {
  PtzPosition position;
  bool idle = true; // neither pan/tilt nor zoom is MOVING
};

enum class Refusal {
  none,        // a 2xx reply that is not a fault
  credentials, // HTTP 401, or a NotAuthorized (or WS-Security authentication) fault
  clock_skew,  // a fault saying the request's Created time is outside the camera's window
  fault,       // any other SOAP fault
  http_status, // a status other than 2xx without a fault
  unreadable,  // a 2xx answer that is not a SOAP envelope
};

struct Outcome {
  bool ok = false;
  std::string error; // one line an operator can act on
  // How the camera refused; none when it did not answer (or did, unreadably).
  Refusal refusal = Refusal::none;
};

// True when every coordinate is finite and inside its generic space.
inline bool position_in_range(const PtzPosition &p)
{
  return p.pan >= -1.0 && p.pan <= 1.0 && p.tilt >= -1.0 && p.tilt <= 1.0 && p.zoom >= 0.0 && p.zoom <= 1.0;
}

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_PTZ_TYPES_H
