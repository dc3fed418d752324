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
#include "store/snapshot_line.h"

namespace quar_cameras {

using LoggedRequest = quar_store::LoggedRequest;
using SnapshotLogRecord = quar_store::SnapshotLogRecord;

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
