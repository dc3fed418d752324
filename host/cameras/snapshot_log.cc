// The snapshot log's lines and their file.
#include "cameras/snapshot_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "cameras/track_pictures.h"
#include "core/host_log.h"
#include "core/json_text.h"
#include "core/utc_time.h"
#include "core/write_all.h"

namespace quar_cameras {

namespace {

// Builds one JSON line per snapshot outcome and appends it to a file shared by the whole process.
// A line covers a single request, a batch answered together, or a run of skipped requests, and
// each kind ends with the same outcome fields. Every line goes through write_line, which opens the
// file on first use and holds the mutex while it writes. Once a line that names a fetched or
// coalesced picture is written, the picture is also added to its tracks. Setting another folder,
// reopening or closing changes the shared descriptor under the same mutex.
struct Log {
  std::mutex mutex;
  std::string folder;
  int fd = -1;
  // True from a failed write until the next good one, so a lasting fault is logged once and its
  // end once.
  bool failing = false;
};

Log &log()
{
  // Allocated and never deleted, so threads that still log while the process exits do not meet a
  // destroyed mutex.
  static Log *instance = new Log;
  return *instance;
}

std::string iso_time(int64_t ms) { return quar_core::utc_time_text(ms); }

// Begins with a comma, so it can only follow a member already in the object. The value is escaped
// but the key is copied as it is, so keys must be plain literals.
void add_string(std::string &out, const char *key, const std::string &value)
{
  out += ",\"";
  out += key;
  out += "\":";
  quar_core::json_append_string(out, value.data(), value.size());
}

void add_number(std::string &out, const char *key, long long value)
{
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

// The result starts with a comma and is meant to go just before the closing brace. Empty texts and
// zero times or statuses are left out, while tries is always present.
std::string outcome_fields(const SnapshotOutcome &o)
{
  std::string out;
  if (o.fetched_ms > 0)
    add_string(out, "fetched", iso_time(o.fetched_ms));
  if (!o.file.empty()) {
    add_string(out, "file", o.file);
    add_number(out, "size", static_cast<long long>(o.size));
    add_string(out, "content_type", o.content_type);
  }
  if (!o.failure.empty())
    add_string(out, "failure", o.failure);
  if (o.http_status > 0)
    add_number(out, "http_status", o.http_status);
  if (!o.error.empty())
    add_string(out, "error", o.error);
  add_number(out, "tries", o.tries);
  if (o.ptz) {
    char text[160];
    // Four decimals, so a pan of -0.5 appears as -0.5000. The size argument keeps the text within
    // the buffer.
    std::snprintf(text, sizeof text, ",\"ptz\":{\"pan\":%.4f,\"tilt\":%.4f,\"zoom\":%.4f,\"move_ms\":%lld}", o.pan,
                  o.tilt, o.zoom, static_cast<long long>(o.move_ms));
    out += text;
  }
  return out;
}

// Opens the log under the lock; a torn last line is ended first.
bool open_locked(Log &l)
{
  if (l.fd >= 0)
    return true;
  if (l.folder.empty())
    return false;
  ::mkdir(l.folder.c_str(), 0750);
  // The result of mkdir is not checked: the folder usually exists already, and if it could not be
  // made, the open below fails and reports it.
  const std::string path = l.folder + "/snapshots.jsonl";
  // Read access is needed for the pread below. O_APPEND puts each write at the current end of the
  // file.
  l.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (l.fd < 0) {
    HOST_LOG(QUAR_LOG_WARNING, "Cannot open the snapshot log '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  // Starts as a newline so that an empty file gets no blank first line.
  char last = '\n';
  if (::fstat(l.fd, &st) == 0 && st.st_size > 0 && ::pread(l.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    quar_core::WritePolicy policy;
    quar_core::write_all(l.fd, "\n", 1, policy);
  }
  return true;
}

bool write_line(std::string line)
{
  // The newline is part of the same buffer, so a complete write always leaves the file at the
  // start of a new line.
  line += '\n';
  Log &l = log();
  std::lock_guard lock(l.mutex);
  if (!open_locked(l))
    return false;
  quar_core::WritePolicy policy;
  size_t done = 0;
  bool ok = quar_core::write_all(l.fd, line.data(), line.size(), policy, &done);
  if (!ok) {
    // If 40 of 100 bytes went out, a newline closes the fragment. With none written there is
    // nothing to close.
    if (done > 0 && done < line.size()) {
      // The next line must not be lost in this torn one.
      quar_core::write_all(l.fd, "\n", 1, policy);
    }
    if (!l.failing)
      HOST_LOG(QUAR_LOG_WARNING, "Cannot write the snapshot log: %s\n", std::strerror(errno));
    l.failing = true;
  } else if (l.failing) {
    HOST_LOG(QUAR_LOG_NOTICE, "The snapshot log is written again\n");
    l.failing = false;
  }
  return ok;
}

} // namespace

void snapshot_log_set_folder(const std::string &folder)
{
  Log &l = log();
  std::lock_guard lock(l.mutex);
  // Setting the same folder again keeps the open file. For another one the descriptor is closed,
  // and the next line opens the file there.
  if (l.fd >= 0 && folder != l.folder) {
    ::close(l.fd);
    l.fd = -1;
  }
  l.folder = folder;
}

const std::string &snapshot_log_folder() { return log().folder; }

std::string snapshot_log_line(const SnapshotRequest &r, const SnapshotOutcome &o)
{
  std::string out = "{\"outcome\":";
  quar_core::json_append_string(out, o.outcome, std::strlen(o.outcome));
  add_string(out, "camera", o.camera);
  // The first member of the nested object is written by hand, because add_string would put a comma
  // after the brace.
  out += ",\"event\":{\"device\":";
  quar_core::json_append_string(out, r.device.data(), r.device.size());
  add_string(out, "id", r.id);
  add_string(out, "time", iso_time(r.event_ms));
  add_number(out, "time_ms", r.event_ms);
  out += "}";
  add_string(out, "requested", iso_time(r.requested_ms));
  add_number(out, "retry", r.retry);
  out += outcome_fields(o);
  out += "}";
  return out;
}

// The track learns of the picture only after the line is written, so it never shows one the log
// lacks. The return value speaks for the log line alone.
bool snapshot_log_write(const SnapshotRequest &request, const SnapshotOutcome &outcome)
{
  const bool written = write_line(snapshot_log_line(request, outcome));
  // The track's details show the picture its own event got, as logged.
  if (written && !outcome.file.empty() &&
      (std::strcmp(outcome.outcome, "fetched") == 0 || std::strcmp(outcome.outcome, "coalesced") == 0))
    track_picture_add(request.id, {outcome.camera, outcome.file, request.event_ms, outcome.fetched_ms});
  return written;
}

namespace {

void add_request(std::string &out, const QueuedRequest &r)
{
  out += "{\"device\":";
  quar_core::json_append_string(out, r.device().data(), r.device().size());
  out += ",\"id\":";
  quar_core::json_append_string(out, r.id().data(), r.id().size());
  add_string(out, "time", iso_time(r.event_ms()));
  add_number(out, "time_ms", r.event_ms());
  add_string(out, "requested", iso_time(r.requested_ms()));
  add_number(out, "retry", r.retry());
  out += "}";
}

// The fields of count requests numbered first.seq() to last.seq(); listed
// when every one is at hand and they are few, else the first and last.
void add_requests(std::string &out, uint64_t count, const QueuedRequest &first, const QueuedRequest &last,
                  const RequestBatch *batch)
{
  add_number(out, "requests", static_cast<long long>(count));
  // Numbers have no gaps within a batch, so the two ends identify every request: 5 to 9 stands for
  // five of them.
  out += ",\"seq\":[" + std::to_string(first.seq()) + "," + std::to_string(last.seq()) + "]";
  // Full listing needs a record of each request, which holds only while the batch has counted
  // none.
  if (batch && batch->counted == 0 && count <= kSnapshotLogListed) {
    out += ",\"events\":[";
    for (size_t i = 0; i < batch->queued.size(); ++i) {
      if (i)
        out += ',';
      add_request(out, batch->queued[i]);
    }
    out += "]";
    return;
  }
  out += ",\"first\":";
  add_request(out, first);
  out += ",\"last\":";
  add_request(out, last);
  // Skipped requests come without a batch, so only their first and last are known and no track
  // list can be given.
  if (!batch)
    return;
  // The tracks among them, each once, so that a track's picture is found
  // from this line alone.
  std::set<std::pair<std::string_view, std::string_view>> tracks;
  // Starts from the batch's own flag, since tracks it had no room for cannot be found again here.
  bool more = batch->counted_tracks_more;
  // The set holds views into the batch's strings, which stay unchanged during this call. Once the
  // set is full, a track already in it changes nothing, but a new one marks the list as
  // incomplete.
  auto note = [&](std::string_view device, std::string_view id) {
    if (tracks.size() < kSnapshotLogListed)
      tracks.emplace(device, id);
    else if (!tracks.count({device, id}))
      more = true;
  };
  for (const QueuedRequest &r : batch->queued)
    note(r.device(), r.id());
  for (const auto &[device, id] : batch->counted_tracks)
    note(device, id);
  out += ",\"tracks\":[";
  bool comma = false;
  for (const auto &[device, id] : tracks) {
    out += comma ? ",{\"device\":" : "{\"device\":";
    comma = true;
    quar_core::json_append_string(out, device.data(), device.size());
    out += ",\"id\":";
    quar_core::json_append_string(out, id.data(), id.size());
    out += "}";
  }
  out += "]";
  // Written only when tracks are missing; a list without this key is complete.
  if (more)
    out += ",\"tracks_complete\":false";
}

} // namespace

// The batch must not be empty, because last() would then read from an empty vector.
// snapshot_log_write_batch checks this first.
std::string snapshot_log_batch_line(const std::string &camera, const RequestBatch &batch,
                                    const SnapshotOutcome &outcome)
{
  std::string out = "{\"outcome\":";
  quar_core::json_append_string(out, outcome.outcome, std::strlen(outcome.outcome));
  add_string(out, "camera", camera);
  add_requests(out, batch.count(), batch.first(), batch.last(), &batch);
  out += outcome_fields(outcome);
  out += "}";
  return out;
}

bool snapshot_log_write_batch(const std::string &camera, const RequestBatch &batch, const SnapshotOutcome &outcome)
{
  // Nothing to record counts as success, and no line is written.
  if (batch.empty())
    return true;
  const bool written = write_line(snapshot_log_batch_line(camera, batch, outcome));
  // Each track's details show the picture its own event got, as logged.
  if (written && !outcome.file.empty() &&
      (std::strcmp(outcome.outcome, "fetched") == 0 || std::strcmp(outcome.outcome, "coalesced") == 0)) {
    for (const QueuedRequest &r : batch.queued)
      track_picture_add(std::string(r.id()), {camera, outcome.file, r.event_ms(), outcome.fetched_ms});
    // For these tracks only the device and id were kept, so each gets the event time of the last
    // counted request.
    for (const auto &[device, id] : batch.counted_tracks)
      track_picture_add(id, {camera, outcome.file, batch.counted_last.event_ms(), outcome.fetched_ms});
  }
  return written;
}

// The caller supplies the count, as the requests between first and last are not at hand. No track
// gets a picture from this line.
bool snapshot_log_write_skips(const std::string &camera, uint64_t count, const QueuedRequest &first,
                              const QueuedRequest &last, const SnapshotOutcome &outcome)
{
  std::string out = "{\"outcome\":";
  quar_core::json_append_string(out, outcome.outcome, std::strlen(outcome.outcome));
  add_string(out, "camera", camera);
  add_requests(out, count, first, last, nullptr);
  add_string(out, "first_requested", iso_time(first.requested_ms()));
  add_string(out, "last_requested", iso_time(last.requested_ms()));
  add_string(out, "note", "requests skipped together, counted in one line");
  out += outcome_fields(outcome);
  out += "}";
  return write_line(out);
}

// Closing and opening by path again starts a new file if the old one was renamed. If the open
// fails, the descriptor stays at -1 and the next line tries again.
bool snapshot_log_reopen()
{
  Log &l = log();
  std::lock_guard lock(l.mutex);
  if (l.fd < 0)
    return true; // not open yet: it opens by its path at the first line
  ::close(l.fd);
  l.fd = -1;
  return open_locked(l);
}

// The folder is kept, so a line written after this opens the file again.
void snapshot_log_close()
{
  Log &l = log();
  std::lock_guard lock(l.mutex);
  if (l.fd >= 0)
    ::close(l.fd);
  l.fd = -1;
}

} // namespace quar_cameras
