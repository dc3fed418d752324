// A camera device's settings, read from its devices-file attributes.
#ifndef QUAR_HOST_CAMERAS_CAMERA_CONFIG_H
#define QUAR_HOST_CAMERAS_CAMERA_CONFIG_H

#include <string>

#include "cameras/ptz_config.h"
#include "quar/api.h"

struct quar_category;

namespace quar_cameras {

struct CameraConfig {
  std::string name;     // the device identifier
  std::string url;      // SNAPSHOT_URL: http:// or https://
  std::string username; // USERNAME; empty: no authentication
  std::string password; // read from PASSWORD_FILE; never logged or shown
  long timeout_ms = 2000;      // TIMEOUT_MS: one try, connect included
  long min_interval_ms = 1000; // MIN_INTERVAL_MS: at most one fetch this often
  long max_age_days = 30;      // MAX_AGE_DAYS: pictures older are deleted; 0 keeps them
  PtzConfig ptz;               // the pointing keys (ONVIF_URL and the rest)
};

// The camera attributes as the host's rules describe them (interface
// "Camera"), built in from cameras/camera.attributes, which quar(8) lists too.
extern QUAR_API const char *const kCameraAttributeRules;

// Reads the attributes; false with the cause (which never holds the
// password) when a setting cannot be used.
QUAR_API bool camera_config_read(const quar_category *attributes, const char *device_id, CameraConfig &config,
                        std::string &why);

// Reads a password file: its first line, without the line end. Refuses a
// file that is not a regular file or that others than its owner may read.
QUAR_API bool password_file_read(const std::string &path, std::string &password, std::string &why);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_CAMERA_CONFIG_H
