// A pan-tilt-zoom camera's pointing settings, read from its devices-file
// attributes beside SNAPSHOT_URL: where it stands, how its generic pan,
// tilt and zoom map to the world, and how it is cued.
#ifndef QUAR_HOST_CAMERAS_PTZ_CONFIG_H
#define QUAR_HOST_CAMERAS_PTZ_CONFIG_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quar/api.h"

namespace quar_cameras {

// ZOOM_FOV_DEG's default, 0:60,1:3.
QUAR_API std::vector<std::pair<double, double>> default_zoom_fov();

struct PtzConfig {
  std::string onvif_url;        // ONVIF_URL; empty: the camera does not point
  bool has_position = false;    // GEO_POSITION given
  double lat = 0, lon = 0;
  double height_m = 5;          // HEIGHT_M: the mount above the ground
  double pan_north_deg = 0;     // PAN_NORTH_DEG: the azimuth at generic pan 0
  double pan_min_deg = -180, pan_max_deg = 180;   // PAN_RANGE_DEG: generic pan -1 and 1
  double tilt_min_deg = -90, tilt_max_deg = 0;    // TILT_RANGE_DEG: generic tilt -1 and 1
  // ZOOM_FOV_DEG: (generic zoom, horizontal field of view), zoom rising,
  // field of view falling.
  std::vector<std::pair<double, double>> zoom_fov = default_zoom_fov();
  double frame_width_m = 10;    // FRAME_WIDTH_M: what the picture's width should hold
  std::string home_preset;      // HOME_PRESET; empty: the camera's home position
  long cue_interval_ms = 1000;  // CUE_INTERVAL_MS: re-aimed at most this often
  long home_hold_ms = 10000;    // HOME_HOLD_MS: no target this long, then home
  long manual_timeout_ms = 300000; // MANUAL_TIMEOUT_MS: an operator's control lasts this long
  long settle_max_ms = 3000;    // SETTLE_MAX_MS: a witness picture waits for a move this long at most

  bool enabled() const { return !onvif_url.empty(); }
};

// One key's problem: "what is wrong (what would be right)".
struct PtzProblem {
  std::string key;
  std::string what;
  bool by_rules = false;  // the attribute rules (camera.attributes) name it already
};

// Reads the pointing keys through find (a key's value, or null when not
// given); every problem found, none when the settings are sound.
QUAR_API std::vector<PtzProblem> ptz_config_parse(const std::function<const char *(const char *key)> &find,
                                                  PtzConfig &config);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_CONFIG_H
