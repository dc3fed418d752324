// Reading the snapshot log back: its lines of either shape (one per
// request, as earlier versions wrote, or one per picture, failed fetch or
// skip with the requests it answered), and a track's picture from it.
#ifndef QUAR_HOST_CAMERAS_SNAPSHOT_LOG_READ_H
#define QUAR_HOST_CAMERAS_SNAPSHOT_LOG_READ_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quar/api.h"

namespace quar_cameras {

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
QUAR_API bool snapshot_log_parse(std::string_view line, SnapshotLogRecord &record);

// Whether the line answered a request of the track (device, id).
QUAR_API bool snapshot_log_answers(const SnapshotLogRecord &record, std::string_view device, std::string_view id);

// The file (relative to the snapshot folder) of the last picture in the
// log at path that answered a request of the track; "" when there is none.
QUAR_API std::string snapshot_log_track_picture(const std::string &path, std::string_view device,
                                                std::string_view id);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_SNAPSHOT_LOG_READ_H
