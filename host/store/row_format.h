// The followed logs and the table each one's lines go to: its key in
// quar_source, the table and columns of its COPY, and how one line becomes
// one row. The sink and its copy pipeline are the same for every log.
// Private to libquar; exported for its tests.
#ifndef QUAR_HOST_STORE_ROW_FORMAT_H
#define QUAR_HOST_STORE_ROW_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_store {

struct RowFormat {
  const char *log;      // the followed file's key in quar_source ("events", "snapshots", "alarms")
  const char *table;    // where its rows go
  const char *columns;  // the COPY column list, in the order append_row writes
  bool by_day;          // the table is partitioned by day: append_row gives the row's day
  bool one_lane;        // rows of later batches may wait for earlier ones (a trigger's upsert): one batch in flight
  // Appends the row of one line (without its newline) in COPY text; false
  // when the line is not one of this log's (a torn line, say).
  bool (*append_row)(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len, int64_t &day);
};

// The format of a log by its key; null for a key that names none.
QUAR_API const RowFormat *row_format_of(const std::string &log);

} // namespace quar_store

#endif // QUAR_HOST_STORE_ROW_FORMAT_H
