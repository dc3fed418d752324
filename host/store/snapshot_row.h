// One snapshot log line turned into one row of quar_snapshot, in COPY text
// form. Private to libquar; exported for its unit tests.
#ifndef QUAR_HOST_STORE_SNAPSHOT_ROW_H
#define QUAR_HOST_STORE_SNAPSHOT_ROW_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_store {

// Appends the row of one line (without its newline), in the column order of
// kSnapshotCopyColumns; false when the line is no snapshot-log line.
QUAR_API bool snapshot_append_copy_row(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len);

inline constexpr const char *kSnapshotCopyColumns =
    "source_id, seq, outcome, camera, device, track, track_id, event_time, last_event_time, requests, tracks, file,"
    " size, failure, fetched, line";

} // namespace quar_store

#endif // QUAR_HOST_STORE_SNAPSHOT_ROW_H
