// The snapshot log: one JSON line per picture, failed fetch or skip, with
// the requests it answered, in DIR/snapshots.jsonl (appended; a torn last
// line is ended first).
#ifndef QUAR_HOST_CAMERAS_SNAPSHOT_LOG_H
#define QUAR_HOST_CAMERAS_SNAPSHOT_LOG_H

#include <cstdint>
#include <string>

#include "cameras/request_queue.h"
#include "quar/api.h"

namespace quar_cameras {

// One snapshot request as its event made it.
struct SnapshotRequest {
  std::string device; // the event's device (the radar)
  std::string id;     // the event's track identity
  int64_t event_ms = 0;
  int64_t requested_ms = 0; // when the host took the request
  int retry = 0;            // the request's retry value: tries after a failed one
};

// What became of a request.
struct SnapshotOutcome {
  const char *outcome = "failed"; // "fetched", "coalesced", "failed" or "skipped"
  std::string camera;
  int64_t fetched_ms = 0; // when the picture came (fetched, coalesced)
  std::string file;       // relative to the snapshot folder (fetched, coalesced)
  size_t size = 0;
  std::string content_type;
  std::string failure; // failed or skipped: "timeout", "disk space below the floor", ...
  long http_status = 0;
  std::string error;
  int tries = 0;
  // A pointed camera: where it pointed when the picture was taken
  // (generic spaces) and how long its last move took.
  bool ptz = false;
  double pan = 0, tilt = 0, zoom = 0;
  int64_t move_ms = 0;
};

// Sets the snapshot folder; the log opens at its first line.
QUAR_API void snapshot_log_set_folder(const std::string &folder);
QUAR_API const std::string &snapshot_log_folder();

// A line lists each request it answers up to this many; a line answering
// more (or requests the queue could not hold) names the first and the last.
constexpr uint64_t kSnapshotLogListed = kListedRequests;

// Appends the line of a batch of requests: their count, their numbers
// (first and last), and each request or the first and last of them.
// Thread-safe; false when the line could not be written.
QUAR_API bool snapshot_log_write_batch(const std::string &camera, const RequestBatch &batch,
                                       const SnapshotOutcome &outcome);
QUAR_API std::string snapshot_log_batch_line(const std::string &camera, const RequestBatch &batch,
                                             const SnapshotOutcome &outcome);

// Requests skipped together over a while (below the disk floor): one line
// with their count, numbers, first and last, and the first and last
// request's times.
QUAR_API bool snapshot_log_write_skips(const std::string &camera, uint64_t count, const QueuedRequest &first,
                                       const QueuedRequest &last, const SnapshotOutcome &outcome);

// One request's line, as earlier versions wrote one per request (readers
// still take them). Thread-safe; false when the line could not be written.
QUAR_API bool snapshot_log_write(const SnapshotRequest &request, const SnapshotOutcome &outcome);

// Closes the log (it opens again at the next line).
QUAR_API void snapshot_log_close();

// Closes the log and opens DIR/snapshots.jsonl again by its path (a new
// file when the old one was renamed away), for log rotation; a log not
// open yet stays so. Thread-safe; false when it cannot be opened (the next
// line tries again).
QUAR_API bool snapshot_log_reopen();

// The text of one line, without the newline (for tests).
QUAR_API std::string snapshot_log_line(const SnapshotRequest &request, const SnapshotOutcome &outcome);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_SNAPSHOT_LOG_H
