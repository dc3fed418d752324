// The snapshot log's lines decoded, of either shape.
#include "store/snapshot_line.h"

#include <jansson.h>

namespace quar_store {

namespace {

// Decodes one JSON line into a SnapshotLogRecord. snapshot_line_parse owns the parsed tree and
// frees it on both ways out, while text_of and request_of borrow values from it and copy their
// texts. Only a line that is no JSON object or has no text under "outcome" is refused; other
// missing or mistyped values become empty or 0. Both line shapes meet again in the steps that fill
// first, last and tracks.
std::string text_of(const json_t *object, const char *key)
{
  // Jansson's getters pass a null along, so a missing key, a value that is no text and an object
  // that is no object all end as the empty string.
  const char *s = json_string_value(json_object_get(object, key));
  return s ? s : "";
}

LoggedRequest request_of(const json_t *object)
{
  LoggedRequest r;
  r.device = text_of(object, "device");
  r.id = text_of(object, "id");
  r.time_ms = json_integer_value(json_object_get(object, "time_ms"));
  return r;
}

} // namespace

bool snapshot_line_parse(std::string_view line, SnapshotLogRecord &out)
{
  json_error_t error;
  json_t *v = json_loadb(line.data(), line.size(), 0, &error);
  if (!json_is_object(v) || !json_is_string(json_object_get(v, "outcome"))) {
    json_decref(v);
    return false;
  }
  // Clears what an earlier line left in the record. It comes after the check, so a refused line
  // leaves the caller's record as it was.
  out = SnapshotLogRecord();
  out.outcome = text_of(v, "outcome");
  out.camera = text_of(v, "camera");
  out.file = text_of(v, "file");
  out.failure = text_of(v, "failure");
  out.fetched = text_of(v, "fetched");
  out.size = json_integer_value(json_object_get(v, "size"));
  if (const json_t *ptz = json_object_get(v, "ptz"); json_is_object(ptz)) {
    out.ptz = true;
    // json_number_value takes whole and real numbers alike, so 10 and 10.0 read the same.
    out.pan = json_number_value(json_object_get(ptz, "pan"));
    out.tilt = json_number_value(json_object_get(ptz, "tilt"));
    out.zoom = json_number_value(json_object_get(ptz, "zoom"));
    out.move_ms = json_integer_value(json_object_get(ptz, "move_ms"));
  }
  if (const json_t *event = json_object_get(v, "event"); json_is_object(event)) {
    // One request's line.
    out.requests = 1;
    out.events.push_back(request_of(event));
  } else {
    out.requests = json_integer_value(json_object_get(v, "requests"));
    const json_t *seq = json_object_get(v, "seq");
    // A missing or short "seq" gives a null element and so 0.
    out.first_seq = json_integer_value(json_array_get(seq, 0));
    out.last_seq = json_integer_value(json_array_get(seq, 1));
    size_t i;
    json_t *item;
    json_array_foreach(json_object_get(v, "events"), i, item) out.events.push_back(request_of(item));
    if (const json_t *first = json_object_get(v, "first"); json_is_object(first))
      out.first = request_of(first);
    if (const json_t *last = json_object_get(v, "last"); json_is_object(last))
      out.last = request_of(last);
    json_array_foreach(json_object_get(v, "tracks"), i, item)
        out.tracks.emplace_back(text_of(item, "device"), text_of(item, "id"));
    out.tracks_complete = !json_is_false(json_object_get(v, "tracks_complete"));
    // Lines without tracks or events (requests the queue of an earlier
    // version could not hold) name none.
    if (out.events.empty() && !json_object_get(v, "tracks"))
      out.tracks_complete = out.requests == 0;
  }
  // Listed events outrank the "first" and "last" objects read above, which count only when the
  // list is empty.
  if (!out.events.empty()) {
    out.first = out.events.front();
    out.last = out.events.back();
  }
  // Adds the tracks that the events name and "tracks" did not, in order of appearance: events of
  // tracks A, B, A add two entries.
  for (const LoggedRequest &r : out.events) {
    const std::pair<std::string, std::string> track(r.device, r.id);
    bool seen = false;
    for (const auto &t : out.tracks)
      seen = seen || t == track;
    if (!seen)
      out.tracks.push_back(track);
  }
  json_decref(v);
  return true;
}

} // namespace quar_store
