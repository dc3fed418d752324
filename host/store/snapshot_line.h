// One line of the snapshot log decoded, of either shape it has had: one
// per request (an "event" object), or one per picture, failed fetch or skip
// with the requests it answered ("requests", "seq", "events" or "first" and
// "last", "tracks"). Below the cameras so that the database sink reads the
// log as the cameras do; cameras/snapshot_log_read.h is the cameras' entry.
#ifndef QUAR_HOST_STORE_SNAPSHOT_LINE_H
#define QUAR_HOST_STORE_SNAPSHOT_LINE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quar/api.h"

namespace quar_store {

struct LoggedRequest {
  std::string device, id;
  int64_t time_ms = 0;
};

struct SnapshotLogRecord {
  std::string outcome, camera, file, failure;
  std::string fetched;                  // when the picture came
  int64_t size = 0;                     // the picture's bytes
  uint64_t requests = 0;                // how many requests the line answers
  uint64_t first_seq = 0, last_seq = 0; // their numbers; 0 in a line of one request
  std::vector<LoggedRequest> events;    // every request, when the line lists them
  LoggedRequest first, last;            // the first and last request (time_ms 0: not named)
  std::vector<std::pair<std::string, std::string>> tracks; // (device, id) answered, each once
  bool tracks_complete = true;          // false: some requests' tracks are not named
  // A pointed camera's picture: where it pointed (generic pan, tilt, zoom)
  // and how long its last move took.
  bool ptz = false;
  double pan = 0, tilt = 0, zoom = 0;
  int64_t move_ms = 0;
};

// Reads one line; false when it is no snapshot-log line.
QUAR_API bool snapshot_line_parse(std::string_view line, SnapshotLogRecord &record);

} // namespace quar_store

#endif // QUAR_HOST_STORE_SNAPSHOT_LINE_H
