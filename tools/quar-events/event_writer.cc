// Writing events as TSV, CSV or GeoJSON.
#include "event_writer.h"

#include <charconv>
#include <cmath>

namespace quar_events {

// Formats events as text and writes them to a stdio stream. Writer must be driven as begin, then
// write per event, then end, because the GeoJSON collection is opened by the first and closed by
// the last. Most formats are written event by event, while the tracks format only collects in
// tracks_ and puts out its features in end. Each text field passes through the escaping of its
// format, and first_ tells whether a separator is due before the next feature.
std::string json_number(double v)
{
  if (!std::isfinite(v))
    return "";
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, and
  // ignores the locale: 11.575 stays "11.575".
  auto [end, error] = std::to_chars(buf, buf + sizeof buf, v);
  return error == std::errc() ? std::string(buf, end) : std::string();
}

void append_json_string(std::string &out, const std::string &s)
{
  out += '"';
  // The bytes must be unsigned: as negative chars, those from 0x80 up would pass the c < 0x20 test
  // and UTF-8 text would be escaped byte by byte.
  for (unsigned char c : s) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
}

std::string track_number_json(const std::string &track)
{
  long long n = 0;
  auto [end, error] = std::from_chars(track.data(), track.data() + track.size(), n);
  // The number must fill the whole text, so "12a" gives null. Printing n instead of the text turns
  // "007" into 7, as JSON allows no leading zeros.
  if (track.empty() || error != std::errc() || end != track.data() + track.size())
    return "null";
  return std::to_string(n);
}

namespace {

// A TSV field: tab, newline, carriage return and backslash escaped.
std::string tsv(const std::string &s)
{
  std::string out;
  for (char c : s) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// A CSV text field, quoted where needed; a text that a spreadsheet would
// take for a formula (=, +, -, @ first) gets a leading apostrophe.
std::string csv_text(const std::string &s)
{
  std::string v = s;
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@'))
    v = "'" + v;
  if (v.find_first_of(",\"\r\n") == std::string::npos)
    return v;
  std::string out = "\"";
  for (char c : v) {
    // Inner quotes are doubled, so a"b is written as "a""b".
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string> &items, const char *sep)
{
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += sep;
    out += items[i];
  }
  return out;
}

} // namespace

std::optional<Format> format_named(const std::string &name)
{
  if (name == "tsv")
    return Format::tsv;
  if (name == "csv")
    return Format::csv;
  if (name == "geojson")
    return Format::geojson;
  if (name == "geojsonseq")
    return Format::geojsonseq;
  if (name == "tracks")
    return Format::tracks;
  return std::nullopt;
}

std::string feature_json(const Event &e)
{
  std::string out = "{\"type\":\"Feature\",\"geometry\":";
  // GeoJSON puts longitude before latitude. An event without a position keeps its feature, with a
  // null geometry.
  if (e.has_position)
    out += "{\"type\":\"Point\",\"coordinates\":[" + json_number(e.lon) + "," + json_number(e.lat) + "]}";
  else
    out += "null";
  out += ",\"properties\":{\"time\":";
  append_json_string(out, e.time);
  out += ",\"time_ms\":" + std::to_string(e.time_ms) + ",\"device\":";
  append_json_string(out, e.device);
  out += ",\"track_number\":" + track_number_json(e.track);
  out += ",\"track_id\":";
  append_json_string(out, e.id);
  out += ",\"witnesses\":[";
  for (size_t i = 0; i < e.witnesses.size(); ++i) {
    if (i > 0)
      out += ',';
    append_json_string(out, e.witnesses[i]);
  }
  out += "]}}";
  return out;
}

void Writer::begin()
{
  switch (format_) {
  case Format::tsv:
    std::fputs("time\tdevice\ttrack\tid\tlat\tlon\twitnesses\n", out_);
    break;
  case Format::csv:
    std::fputs("time,device,track,id,lat,lon,witnesses\r\n", out_);
    break;
  case Format::geojson:
  case Format::tracks:
    std::fputs("{\"type\":\"FeatureCollection\",\"features\":[\n", out_);
    break;
  // Records of a sequence stand alone, so there is no opening here and no closing in end.
  case Format::geojsonseq:
    break;
  }
}

void Writer::write(const Event &e)
{
  // Without a position both cells stay empty, which keeps the column count. These two skip
  // csv_text, so a negative coordinate gets no apostrophe and remains a number.
  const std::string lat = e.has_position ? json_number(e.lat) : "", lon = e.has_position ? json_number(e.lon) : "";
  std::string line;
  switch (format_) {
  case Format::tsv:
    line = tsv(e.time) + "\t" + tsv(e.device) + "\t" + tsv(e.track) + "\t" + tsv(e.id) + "\t" + lat + "\t" + lon +
           "\t" + tsv(joined(e.witnesses, ",")) + "\n";
    break;
  case Format::csv:
    // Witnesses are joined with spaces here, since the commas used for TSV would force quotes
    // around the field.
    line = csv_text(e.time) + "," + csv_text(e.device) + "," + csv_text(e.track) + "," + csv_text(e.id) + "," + lat +
           "," + lon + "," + csv_text(joined(e.witnesses, " ")) + "\r\n";
    break;
  case Format::geojson:
    // The comma goes before a feature because write can't know which event is the last, and JSON
    // allows no trailing comma.
    line = (first_ ? "" : ",\n") + feature_json(e);
    break;
  case Format::geojsonseq:
    // Each record starts with the byte 0x1e and ends with a newline, the framing of GeoJSON text
    // sequences.
    line = "\x1e" + feature_json(e) + "\n";
    break;
  case Format::tracks:
    tracks_.add(e);
    // Returning here leaves first_ unchanged, so end puts no comma before its first feature.
    return;
  }
  first_ = false;
  std::fwrite(line.data(), 1, line.size(), out_);
}

void Writer::end()
{
  if (format_ == Format::tracks) {
    for (const std::string &feature : tracks_.features()) {
      std::fputs(first_ ? "" : ",\n", out_);
      std::fputs(feature.c_str(), out_);
      first_ = false;
    }
  }
  // Features end without a newline, so one is added before the bracket; with no features the
  // opening line has already supplied it.
  if (format_ == Format::geojson || format_ == Format::tracks)
    std::fputs(first_ ? "]}\n" : "\n]}\n", out_);
  std::fflush(out_);
}

} // namespace quar_events
