// A camera's fetch loop: at most one fetch per MIN_INTERVAL_MS; every
// request waiting when a fetch starts shares its picture.
#include "cameras/camera.h"

#include <algorithm>
#include <chrono>

#include "cameras/snapshot_fetch.h"
#include "cameras/snapshot_store.h"
#include "core/device_context.h"
#include "core/host_log.h"
#include "core/utc_time.h"

namespace quar_cameras {

namespace {

// Collects snapshot requests in a bounded queue and answers them in batches with one picture.
// enqueue() and stop() may come from other threads; run() loops on its own thread, waits for work
// and for the minimum interval, then hands the batch to answer(). The mutex guards the queue, the
// overflow count and the statistics, and is not held while fetching or writing files. A request
// ends up logged as fetched, coalesced, skipped or failed, or within an overflow record if the
// queue dropped it.
std::atomic<int64_t> g_floor{100ll << 20};

int64_t wall_now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string seconds_text(int64_t ms)
{
  char text[32];
  std::snprintf(text, sizeof text, "%lld s", static_cast<long long>((ms + 500) / 1000));
  return text;
}

// The pause before try n + 1 of a failed fetch.
int64_t retry_pause_ms(int tries) { return std::min<int64_t>(250ll * tries, 2000); }

constexpr int kMaxTries = 10;

} // namespace

// Negative values become 0, which turns the floor off, as free space is never below 0. The default
// is 104857600 bytes.
void snapshot_floor_set(int64_t bytes) { g_floor.store(bytes < 0 ? 0 : bytes, std::memory_order_relaxed); }
int64_t snapshot_floor() { return g_floor.load(std::memory_order_relaxed); }

Camera::Camera(CameraConfig config) : config_(std::move(config)) {}

Camera::Camera(CameraConfig config, std::unique_ptr<PtzMover> mover, CueSource source) : config_(std::move(config))
{
  if (mover)
    ptz_ = std::make_unique<PtzWorker>(config_.name, config_.ptz, std::move(mover), std::move(source));
}

void Camera::enqueue(const char *device, const char *id, int64_t event_ms, int64_t requested_ms, int retry)
{
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    ++stats_.requests;
    const uint64_t seq = ++seq_;
    if (queue_.queued.size() >= kListedRequests)
      ++stats_.overflowed;
    // A record, or beyond the first ones a count: never a wait.
    queue_.add(device, id, event_ms, requested_ms, retry, seq);
    // Only a loop that waits for work is woken; one pausing between
    // fetches takes the queue at the end of its pause.
    wake = idle_;
    idle_ = false;
  }
  if (wake)
    wake_.notify_one();
}

void Camera::take_locked(RequestBatch &batch)
{
  // The two batches trade places and keep their room.
  batch.clear();
  std::swap(batch, queue_);
}

void Camera::stop()
{
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  if (ptz_)
    ptz_->request_stop();
}

CameraStats Camera::stats() const
{
  std::lock_guard lock(mutex_);
  CameraStats s = stats_;
  s.queued = queue_.count();
  return s;
}

// Waits until the wall clock reaches wall_ms or the camera stops; false on stop.
bool Camera::wait_until(int64_t wall_ms)
{
  std::unique_lock lock(mutex_);
  while (!stopping_.load(std::memory_order_relaxed)) {
    int64_t left = wall_ms - wall_now_ms();
    if (left <= 0)
      return true;
    // Sleeps at most one second at a time, because the wall clock may be set while waiting. A new
    // request also wakes this early; the loop then just works out the rest again.
    wake_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 1000)));
  }
  return false;
}

void Camera::retention(int64_t now_ms)
{
  if (config_.max_age_days <= 0 || now_ms < next_retention_ms_)
    return;
  // The next pass is due an hour (3600000 ms) later, however often run() calls this.
  next_retention_ms_ = now_ms + 3600000;
  size_t deleted = snapshot_retention(snapshot_log_folder(), config_.name, config_.max_age_days, now_ms);
  if (deleted > 0)
    HOST_LOG(QUAR_LOG_NOTICE, "%s: deleted %zu pictures older than %ld days\n", config_.name.c_str(), deleted,
             config_.max_age_days);
}

int Camera::run()
{
  HOST_LOG(QUAR_LOG_NOTICE, "%s: camera at %s, snapshots in %s\n", config_.name.c_str(), config_.url.c_str(),
           snapshot_log_folder().c_str());
  retention(wall_now_ms());
  if (ptz_)
    ptz_->start();
  // Two batches swapped with the queue in turn keep their room: no
  // allocation per request once the queue has grown.
  RequestBatch batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      while (queue_.empty() && !stopping_.load(std::memory_order_relaxed)) {
        idle_ = true;
        wake_.wait_for(lock, std::chrono::seconds(60));
        idle_ = false;
        if (queue_.empty()) {
          lock.unlock();
          retention(wall_now_ms());
          skips_flush(false, wall_now_ms());
          lock.lock();
        }
      }
      if (stopping_.load(std::memory_order_relaxed) && queue_.empty())
        break;
    }
    // Requests that come during the pause share the next picture.
    if (!wait_until(next_fetch_ms_))
      break;
    {
      std::lock_guard lock(mutex_);
      take_locked(batch);
    }
    answer(batch);
    batch.clear();
    retention(wall_now_ms());
  }
  skips_flush(true, wall_now_ms());
  // What is still queued at the stop is accounted for, not fetched.
  {
    std::lock_guard lock(mutex_);
    take_locked(batch);
    stats_.skipped += batch.count();
  }
  SnapshotOutcome skipped;
  skipped.outcome = "skipped";
  skipped.camera = config_.name;
  skipped.failure = "stopped";
  snapshot_log_write_batch(config_.name, batch, skipped);
  if (ptz_)
    ptz_->stop();
  return 0;
}

// Below the disk floor the pictures stop; the events go on. True when the
// batch was skipped for it.
bool Camera::skipped_below_floor(RequestBatch &batch, const std::string &folder)
{
  const int64_t free_bytes = snapshot_free_bytes(folder);
  const bool below = free_bytes >= 0 && free_bytes < snapshot_floor();
  if (below != below_floor_) {
    below_floor_ = below;
    if (below)
      HOST_LOG(QUAR_LOG_WARNING, "%s: snapshots stopped: %lld bytes free in %s, below the floor of %lld\n",
               config_.name.c_str(), static_cast<long long>(free_bytes), folder.c_str(),
               static_cast<long long>(snapshot_floor()));
    else {
      skips_flush(true, wall_now_ms());
      HOST_LOG(QUAR_LOG_NOTICE, "%s: snapshots resumed: %lld bytes free in %s\n", config_.name.c_str(),
               static_cast<long long>(free_bytes), folder.c_str());
    }
  }
  if (!below)
    return false;
  // Counted, and written as one line per interval: near a full disk a
  // line per request would take the space that is left.
  skips_add(batch, wall_now_ms());
  std::lock_guard lock(mutex_);
  stats_.skipped += batch.count();
  return true;
}

// The most tries any request of the batch asks for.
int Camera::tries_allowed(const RequestBatch &batch)
{
  int allowed = 1;
  for (const QueuedRequest &r : batch.queued)
    allowed = std::max(allowed, 1 + std::clamp(r.retry(), 0, kMaxTries - 1));
  if (batch.counted)
    allowed = std::max(allowed, 1 + std::clamp(batch.counted_retry, 0, kMaxTries - 1));
  return allowed;
}

// The picture fetched, tried again after a pause up to allowed times.
FetchResult Camera::fetch_with_tries(int allowed, int &tries)
{
  next_fetch_ms_ = wall_now_ms() + config_.min_interval_ms;
  FetchResult result;
  tries = 0;
  while (tries < allowed) {
    ++tries;
    result = snapshot_fetch(config_, stopping_);
    if (result.outcome == FetchOutcome::ok || result.outcome == FetchOutcome::stopped)
      break;
    if (tries < allowed && !wait_until(wall_now_ms() + retry_pause_ms(tries)))
      break;
  }
  return result;
}

// One line for the picture: its first request made it, the others share it.
void Camera::record_fetched(RequestBatch &batch, SnapshotOutcome &o, const FetchResult &result,
                            const std::string &file, int64_t fetched)
{
  o.fetched_ms = fetched;
  o.file = file;
  o.size = result.body.size();
  o.content_type = result.content_type;
  o.outcome = "fetched";
  snapshot_log_write_batch(config_.name, batch, o);
  fetch_worked(fetched);
  std::lock_guard lock(mutex_);
  ++stats_.fetched;
  stats_.coalesced += batch.count() - 1;
  stats_.last_success_ms = fetched;
  stats_.latest_file = file;
}

void Camera::record_failed(RequestBatch &batch, SnapshotOutcome &o, const FetchResult &result, int64_t fetched)
{
  o.outcome = result.outcome == FetchOutcome::stopped ? "skipped" : "failed";
  o.failure = result.outcome == FetchOutcome::stopped ? "stopped" : fetch_outcome_name(result.outcome);
  o.http_status = result.http_status;
  o.error = result.error;
  snapshot_log_write_batch(config_.name, batch, o);
  if (result.outcome != FetchOutcome::stopped)
    fetch_failed(fetched, o.tries, o.failure + (o.error.empty() ? "" : ": " + o.error));
  std::lock_guard lock(mutex_);
  if (result.outcome == FetchOutcome::stopped) {
    stats_.skipped += batch.count();
  } else {
    stats_.failed += batch.count();
    stats_.last_failure_ms = fetched;
    stats_.last_failure = o.failure + (o.error.empty() ? "" : ": " + o.error);
  }
}

void Camera::answer(RequestBatch &batch)
{
  if (batch.empty())
    return;
  const std::string &folder = snapshot_log_folder();
  if (skipped_below_floor(batch, folder))
    return;
  const int allowed = tries_allowed(batch);
  SnapshotOutcome o;
  o.camera = config_.name;
  // A camera that points is cued by the same alarm: its picture waits for
  // the move to end (at most the settle limit).
  if (ptz_) {
    const PtzShot shot = ptz_->settled(config_.ptz.settle_max_ms);
    o.ptz = shot.known;
    o.pan = shot.position.pan;
    o.tilt = shot.position.tilt;
    o.zoom = shot.position.zoom;
    o.move_ms = shot.move_ms;
  }
  FetchResult result = fetch_with_tries(allowed, o.tries);
  const int64_t fetched = wall_now_ms();
  std::string file;
  if (result.outcome == FetchOutcome::ok) {
    const QueuedRequest &first = batch.first();
    file = snapshot_relative_path(config_.name, first.event_ms(), std::string(first.id()));
    std::string why;
    if (!snapshot_write(folder, file, result.body, why)) {
      result.outcome = FetchOutcome::failed;
      result.error = why;
      file.clear();
    }
  }
  if (result.outcome == FetchOutcome::ok)
    record_fetched(batch, o, result, file, fetched);
  else
    record_failed(batch, o, result, fetched);
}

void Camera::skips_add(const RequestBatch &batch, int64_t now_ms)
{
  if (batch.empty())
    return;
  if (skips_ == 0)
    skips_first_ = batch.first();
  skips_ += batch.count();
  skips_last_ = batch.last();
  skips_flush(false, now_ms);
}

void Camera::skips_flush(bool force, int64_t now_ms)
{
  if (skips_ == 0 || (!force && now_ms - skips_first_.requested_ms() < kSummaryMs))
    return;
  SnapshotOutcome o;
  o.outcome = "skipped";
  o.camera = config_.name;
  o.failure = "disk space below the floor";
  snapshot_log_write_skips(config_.name, skips_, skips_first_, skips_last_, o);
  skips_ = 0;
}

void Camera::fetch_failed(int64_t now_ms, int tries, const std::string &cause)
{
  ++failed_in_row_;
  if (failed_in_row_ == 1) {
    failing_since_ms_ = now_ms;
    failure_logged_ms_ = now_ms;
    failures_unlogged_ = 0;
    HOST_LOG(QUAR_LOG_WARNING, "%s: snapshot failed after %d %s: %s\n", config_.name.c_str(), tries,
             tries == 1 ? "try" : "tries", cause.c_str());
  } else if (++failures_unlogged_, now_ms - failure_logged_ms_ >= kSummaryMs) {
    // While it keeps failing, one line per interval sums up.
    HOST_LOG(QUAR_LOG_WARNING, "%s: %llu more snapshot fetches failed in the last %s (%llu in a row, for %s): %s\n",
             config_.name.c_str(), static_cast<unsigned long long>(failures_unlogged_),
             seconds_text(now_ms - failure_logged_ms_).c_str(), static_cast<unsigned long long>(failed_in_row_),
             seconds_text(now_ms - failing_since_ms_).c_str(), cause.c_str());
    failure_logged_ms_ = now_ms;
    failures_unlogged_ = 0;
  }
  if (failed_in_row_ >= kFailingAfter) {
    const std::string reason = std::to_string(failed_in_row_) + " snapshot fetches failed in a row since " +
                               quar_core::utc_time_text(failing_since_ms_, false) + "; the last: " + cause;
    quar_core::device_trouble(reason.c_str());
  }
}

void Camera::fetch_worked(int64_t now_ms)
{
  if (failed_in_row_ == 0)
    return;
  if (failed_in_row_ > 1)
    HOST_LOG(QUAR_LOG_NOTICE, "%s: snapshots fetched again after %llu failed fetches in a row, for %s\n",
             config_.name.c_str(), static_cast<unsigned long long>(failed_in_row_),
             seconds_text(now_ms - failing_since_ms_).c_str());
  if (failed_in_row_ >= kFailingAfter)
    quar_core::device_trouble(nullptr);
  failed_in_row_ = 0;
  failures_unlogged_ = 0;
}

} // namespace quar_cameras
