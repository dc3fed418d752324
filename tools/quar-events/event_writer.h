// Writing events: TSV, CSV (RFC 4180), a GeoJSON FeatureCollection (RFC
// 7946) of points or of one line per track, or GeoJSON Text Sequences (RFC
// 8142).
#ifndef QUAR_EVENTS_WRITER_H
#define QUAR_EVENTS_WRITER_H

#include <cstdio>
#include <optional>
#include <string>

#include "event_reader.h"
#include "track_lines.h"

namespace quar_events {

enum class Format { tsv, csv, geojson, geojsonseq, tracks };
std::optional<Format> format_named(const std::string &name);

class Writer {
 public:
  Writer(Format format, std::FILE *out) : format_(format), out_(out) {}
  void begin();
  void write(const Event &e);
  void end();

 private:
  Format format_;
  std::FILE *out_;
  bool first_ = true;
  TrackLines tracks_;
};

// The feature of one event (one line of GeoJSON, no newline).
std::string feature_json(const Event &e);

// Helpers shared by the writers of GeoJSON.
std::string json_number(double v);
void append_json_string(std::string &out, const std::string &s);
// The track number as a JSON integer, or null when it is not one.
std::string track_number_json(const std::string &track);

} // namespace quar_events

#endif // QUAR_EVENTS_WRITER_H
