// Snapshot log lines as rows of quar_snapshot.
#include "store/snapshot_row.h"

#include <jansson.h>

#include <cstdlib>

#include "store/row_text.h"
#include "store/snapshot_line.h"

namespace quar_store {

namespace {

// The tracks answered, as a JSON array of {"device", "id"}.
std::string tracks_json(const SnapshotLogRecord &r)
{
  json_t *array = json_array();
  // json_pack's s% takes a pointer and a size_t length. The array takes over each new object, so
  // the single json_decref below frees them too.
  for (const auto &[device, id] : r.tracks)
    json_array_append_new(array, json_pack("{s:s%, s:s%}", "device", device.data(), device.size(), "id", id.data(),
                                           id.size()));
  char *text = json_dumps(array, JSON_COMPACT);
  json_decref(array);
  std::string out = text ? text : "[]";
  // json_dumps returns memory that the caller must free; free accepts the null of a failed dump.
  std::free(text);
  return out;
}

void text_or_null(std::string &out, const std::string &s)
{
  if (s.empty())
    row_append_null(out);
  else
    row_append_text(out, s);
}

} // namespace

// Writes sixteen fields separated by tabs, which must stay in the order of kSnapshotCopyColumns.
// Nothing is appended before the line has parsed, so a refused line leaves no half row in out.
bool snapshot_append_copy_row(std::string &out, int64_t source_id, int64_t seq, const char *line, size_t len)
{
  SnapshotLogRecord r;
  if (!snapshot_line_parse(std::string_view(line, len), r))
    return false;
  int64_t fetched_ms = 0;
  // A fetch time that does not parse costs only its own column, which becomes a null; the row is
  // still written.
  if (!r.fetched.empty() && !row_parse_time(r.fetched, fetched_ms))
    fetched_ms = 0;
  // The event witnessed: the first request's (device, track identity, time),
  // as quar_event holds them.
  std::string track_id = row_is_uuid(r.first.id) ? r.first.id : "";
  // Lowers only A to F, so one UUID has one spelling in track_id. The track column keeps the id as
  // logged, UUID or not.
  for (char &ch : track_id)
    ch = static_cast<char>(ch >= 'A' && ch <= 'F' ? ch | 0x20 : ch);
  row_append_int(out, source_id);
  out += '\t';
  row_append_int(out, seq);
  out += '\t';
  row_append_text(out, r.outcome);
  out += '\t';
  row_append_text(out, r.camera);
  out += '\t';
  text_or_null(out, r.first.device);
  out += '\t';
  text_or_null(out, r.first.id);
  out += '\t';
  text_or_null(out, track_id);
  out += '\t';
  row_append_time_or_null(out, r.first.time_ms);
  out += '\t';
  row_append_time_or_null(out, r.last.time_ms);
  out += '\t';
  row_append_int(out, static_cast<int64_t>(r.requests));
  out += '\t';
  // The JSON is escaped a second time for COPY: a backslash within it is doubled, and COPY undoes
  // that when it reads the row.
  row_append_text(out, tracks_json(r));
  out += '\t';
  text_or_null(out, r.file);
  out += '\t';
  // Without a file the size is a null, which keeps it apart from a picture of 0 bytes.
  if (r.file.empty())
    row_append_null(out);
  else
    row_append_int(out, r.size);
  out += '\t';
  text_or_null(out, r.failure);
  out += '\t';
  row_append_time_or_null(out, fetched_ms);
  out += '\t';
  row_append_text(out, line, len);
  out += '\n';
  return true;
}

} // namespace quar_store
