// Where a pan-tilt-zoom camera must point to see a place: the azimuth and
// ground distance on the WGS 84 ellipsoid (GeographicLib), the tilt from
// the mount's height, the field of view that holds FRAME_WIDTH_M at the
// range, each mapped into the generic ONVIF spaces (pan and tilt -1..1,
// zoom 0..1) by the camera's settings; and back. Pure functions.
#ifndef QUAR_HOST_CAMERAS_PTZ_GEOMETRY_H
#define QUAR_HOST_CAMERAS_PTZ_GEOMETRY_H

#include "cameras/ptz_config.h"
#include "cameras/ptz_mover.h"
#include "quar/api.h"

namespace quar_cameras {

// A direction and a field of view in the world.
struct Aim {
  double azimuth_deg = 0;  // from north, 0 to 360
  double ground_m = 0;     // along the ellipsoid
  double tilt_deg = 0;     // above the horizontal; downwards negative
  double fov_deg = 0;      // horizontal field of view
};

// From the camera (its GEO_POSITION and HEIGHT_M) to a place on the ground.
QUAR_API Aim ptz_aim_at(const PtzConfig &config, double lat, double lon);

// The generic position of an aim: pan from azimuth - PAN_NORTH_DEG through
// PAN_RANGE_DEG (the turn that lies within the range; outside it the
// nearer end), tilt through TILT_RANGE_DEG and zoom through ZOOM_FOV_DEG,
// each clamped.
QUAR_API PtzPosition ptz_position_of(const PtzConfig &config, const Aim &aim);

// The other way: the azimuth, tilt and field of view of a generic
// position (ground_m is 0).
QUAR_API Aim ptz_aim_of(const PtzConfig &config, const PtzPosition &position);

// Generic zoom for a field of view, and back, through the table
// (interpolated, clamped to its ends).
QUAR_API double ptz_zoom_for_fov(const PtzConfig &config, double fov_deg);
QUAR_API double ptz_fov_for_zoom(const PtzConfig &config, double zoom);

// Where a target moving at speed_mps on course_deg is after seconds, along
// the geodesic.
QUAR_API void ptz_predict(double lat, double lon, double speed_mps, double course_deg, double seconds,
                          double &lat_out, double &lon_out);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_GEOMETRY_H
