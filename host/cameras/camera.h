// One camera device: its queue of snapshot requests and the fetch loop that
// answers them on the camera's own device thread.
#ifndef QUAR_HOST_CAMERAS_CAMERA_H
#define QUAR_HOST_CAMERAS_CAMERA_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cameras/camera_config.h"
#include "cameras/ptz_worker.h"
#include "cameras/snapshot_fetch.h"
#include "cameras/snapshot_log.h"

namespace quar_cameras {

// What device show and the HTTP server tell of a camera.
struct CameraStats {
  uint64_t requests = 0;  // requests taken
  uint64_t fetched = 0;   // pictures stored
  uint64_t coalesced = 0; // requests answered by a picture fetched for another
  uint64_t failed = 0;    // requests whose fetch failed
  uint64_t skipped = 0;   // requests not fetched (disk floor, stop)
  uint64_t overflowed = 0; // requests kept as a count beyond a batch's first ones
  size_t queued = 0;
  int64_t last_success_ms = 0;
  int64_t last_failure_ms = 0;
  std::string last_failure; // "timeout: ...", never the password
  std::string latest_file;  // relative to the snapshot folder
};

class QUAR_API Camera {
 public:
  explicit Camera(CameraConfig config);
  // A camera that points: its mover, driven on a PTZ thread of its own
  // (started and stopped with run) by the cueing rules fed from source.
  Camera(CameraConfig config, std::unique_ptr<PtzMover> mover, CueSource source);
  const std::string &name() const { return config_.name; }
  const CameraConfig &config() const { return config_; }
  // The camera's PTZ thread; null when it does not point.
  PtzWorker *ptz() const { return ptz_.get(); }

  // Takes a request on the pushing thread: an append to the queue (or a
  // count when it is full), never a fetch, a line or a wait on the camera.
  void enqueue(const char *device, const char *id, int64_t event_ms, int64_t requested_ms, int retry);

  // The device loop: answers requests until stop. Returns 0.
  int run();
  void stop();

  CameraStats stats() const;

  // Fetches failed in a row after which the camera is failing.
  static constexpr uint64_t kFailingAfter = 3;
  // How often the log and the snapshot log sum up failures and skips.
  static constexpr int64_t kSummaryMs = 60000;

 private:
  void answer(RequestBatch &batch);
  bool skipped_below_floor(RequestBatch &batch, const std::string &folder);
  static int tries_allowed(const RequestBatch &batch);
  FetchResult fetch_with_tries(int allowed, int &tries);
  void record_fetched(RequestBatch &batch, SnapshotOutcome &o, const FetchResult &result, const std::string &file,
                      int64_t fetched);
  void record_failed(RequestBatch &batch, SnapshotOutcome &o, const FetchResult &result, int64_t fetched);
  // Moves what is queued into batch (emptied first); under mutex_.
  void take_locked(RequestBatch &batch);
  bool wait_until(int64_t wall_ms);
  void retention(int64_t now_ms);
  // Requests skipped below the disk floor, written as one line per
  // interval (or at once with force).
  void skips_add(const RequestBatch &batch, int64_t now_ms);
  void skips_flush(bool force, int64_t now_ms);
  // A failed or a successful fetch, for the log's summary and the state.
  void fetch_failed(int64_t now_ms, int tries, const std::string &cause);
  void fetch_worked(int64_t now_ms);

  const CameraConfig config_;
  std::unique_ptr<PtzWorker> ptz_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  RequestBatch queue_;        // under mutex_
  bool idle_ = false;         // under mutex_: the loop waits for a request
  uint64_t seq_ = 0;          // under mutex_: the last request's number
  std::atomic<bool> stopping_{false};
  int64_t next_fetch_ms_ = 0;
  int64_t next_retention_ms_ = 0;
  bool below_floor_ = false;
  // Owned by the device thread: skips not yet written.
  uint64_t skips_ = 0;
  QueuedRequest skips_first_, skips_last_;
  // Owned by the device thread: the fetches failed since the last success.
  uint64_t failed_in_row_ = 0;
  uint64_t failures_unlogged_ = 0;
  int64_t failing_since_ms_ = 0, failure_logged_ms_ = 0;
  CameraStats stats_; // under mutex_
};

// The snapshot folder's floor: below this many free bytes no picture is
// fetched (events go on). Default 100 MiB.
void snapshot_floor_set(int64_t bytes);
int64_t snapshot_floor();

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_CAMERA_H
