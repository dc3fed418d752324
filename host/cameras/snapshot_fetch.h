// One snapshot fetch from a camera over HTTP(S), through libcurl.
#ifndef QUAR_HOST_CAMERAS_SNAPSHOT_FETCH_H
#define QUAR_HOST_CAMERAS_SNAPSHOT_FETCH_H

#include <atomic>
#include <string>

#include "quar/api.h"

#include "cameras/camera_config.h"

namespace quar_cameras {

enum class FetchOutcome {
  ok,          // a whole JPEG
  http_status, // the camera answered with another status than 2xx
  auth_failed, // 401 or 403: wrong or missing user name or password
  timeout,     // no whole answer within TIMEOUT_MS
  refused,     // the connection was refused (or the name did not resolve)
  dropped,     // the connection ended before the whole answer came
  not_jpeg,    // 2xx, but the body is not a JPEG picture
  too_large,   // the body went past kMaxSnapshotBytes
  stopped,     // the host is stopping
  failed,      // anything else
};

// The word the snapshot log writes for an outcome ("timeout", ...).
QUAR_API const char *fetch_outcome_name(FetchOutcome outcome);

// A picture larger than this is refused.
constexpr size_t kMaxSnapshotBytes = 16u << 20;

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::failed;
  long http_status = 0;
  std::string body;
  std::string content_type;
  std::string error; // libcurl's words, or the reason; never holds the password
};

// Makes libcurl ready; once per process, before the first fetch.
QUAR_API void fetch_global_init();

// Fetches config.url once. stop, when it turns true, ends a fetch early.
QUAR_API FetchResult snapshot_fetch(const CameraConfig &config, const std::atomic<bool> &stop);

// True for a body that starts and ends like a JPEG picture.
QUAR_API bool looks_like_jpeg(const std::string &body);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_SNAPSHOT_FETCH_H
