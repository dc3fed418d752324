/*
 * The camera service: the built-in "Camera" device interface and the
 * fulfilment of the snapshot requests in pushed audit entries (private to
 * libquar; used by the program and the HTTP server).
 *
 * cameras_register adds the interface, its attribute rules and the audit
 * observer that hands each request to its camera; cameras_unregister takes
 * them away in reverse, after the devices are stopped.
 */
#ifndef QUAR_HOST_CAMERAS_CAMERAS_H
#define QUAR_HOST_CAMERAS_CAMERAS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cameras/camera.h"
#include "quar/api.h"

namespace quar_cameras {

struct CamerasConfig {
  std::string folder;              // the snapshot folder (-s); pictures and snapshots.jsonl
  int64_t floor_bytes = 100ll << 20; // --snapshot-min-free
};

// The snapshot folder quar uses when -s is not given: "snapshots" beside the
// audit file, or in the working folder when the audit goes to stdout.
QUAR_API std::string default_snapshot_folder(const std::string &audit_path);

QUAR_API bool cameras_register(const CamerasConfig &config, std::string &why);
QUAR_API void cameras_unregister();

// A declared camera's figures; nothing when no running camera has that name.
QUAR_API std::optional<CameraStats> camera_stats(const std::string &name);

// A pointing camera's figures; nothing when no running camera of that
// name points.
QUAR_API std::optional<PtzStats> camera_ptz_stats(const std::string &name);

// Runs fn (which queues a command, never waits) on a running camera's PTZ
// thread; false with the cause when there is none.
QUAR_API bool camera_ptz_command(const std::string &name, const std::function<void(PtzWorker &)> &fn,
                                 std::string &why);

// The running cameras that point, by name.
QUAR_API std::vector<std::string> pointing_cameras();

// The absolute path of a camera's last picture; empty when it has none.
QUAR_API std::string camera_latest_picture(const std::string &name);

// Requests for witnesses that are no declared camera, per name.
QUAR_API std::vector<std::pair<std::string, uint64_t>> unknown_witnesses();

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_CAMERAS_H
