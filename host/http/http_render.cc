// What the HTTP server's endpoints answer: GeoJSON, the page's settings
// and the Prometheus metrics.
#include "http/http_render.h"

#include <chrono>
#include <map>

#include "http/http_json.h"
#include "quar/audit.h"
#include "runtime/device_positions.h"
#include "runtime/device_status.h"
#include "bus/bus_sink.h"
#include "store/audit_db.h"

namespace quar_http {

namespace {

void time_props(std::string &out, const char *name, int64_t ms)
{
  out += '"';
  out += name;
  out += "\":";
  json_str(out, iso_time(ms));
  out += ",\"";
  out += name;
  out += "_ms\":";
  json_int(out, ms);
}

// An ISO time, or null for a time not known (0 or less).
void time_or_null(std::string &out, int64_t ms)
{
  if (ms > 0)
    json_str(out, iso_time(ms));
  else
    out += "null";
}

// A number, or null when there is none.
void num_or_null(std::string &out, bool known, double value)
{
  if (known)
    json_num(out, value);
  else
    out += "null";
}

void position(std::string &out, double lon, double lat)
{
  out += '[';
  json_num(out, lon);
  out += ',';
  json_num(out, lat);
  out += ']';
}

} // namespace

std::string render_tracks(const std::vector<Track> &tracks, bool trails, int64_t now_ms, int64_t timeout_ms)
{
  std::string out;
  out.reserve(256 + tracks.size() * (trails ? 1200 : 500));
  out += "{\"type\":\"FeatureCollection\",\"generated\":";
  json_str(out, iso_time(now_ms));
  out += ",\"generated_ms\":";
  json_int(out, now_ms);
  out += ",\"track_timeout_ms\":";
  json_int(out, timeout_ms);
  out += ",\"features\":[";
  bool first = true;
  for (const Track &t : tracks) {
    if (t.trail.empty())
      continue;
    const TrackPoint &p = t.trail.back();
    if (!first)
      out += ',';
    first = false;
    out += "{\"type\":\"Feature\",\"id\":";
    json_str(out, t.id);
    out += ",\"geometry\":{\"type\":\"Point\",\"coordinates\":";
    position(out, p.lon, p.lat);
    out += "},\"properties\":{\"kind\":\"track\",\"track\":";
    json_str(out, t.id);
    out += ",\"device\":";
    json_str(out, t.device);
    out += ",\"track_number\":";
    json_str(out, t.number);
    out += ',';
    time_props(out, "first_seen", t.first_ms);
    out += ',';
    time_props(out, "last_report", t.last_ms);
    out += ",\"age_ms\":";
    json_int(out, now_ms - t.last_ms);
    out += ",\"lat\":";
    json_num(out, p.lat);
    out += ",\"lon\":";
    json_num(out, p.lon);
    out += ",\"speed_mps\":";
    num_or_null(out, t.has_motion, t.speed_mps);
    out += ",\"speed_kn\":";
    num_or_null(out, t.has_motion, t.speed_mps * 3600.0 / 1852.0);
    out += ",\"course_deg\":";
    num_or_null(out, t.has_motion, t.course_deg);
    out += ",\"reports\":";
    json_int(out, t.reports);
    out += ",\"witnesses\":[";
    for (size_t i = 0; i < t.witnesses.size(); ++i) {
      if (i > 0)
        out += ',';
      json_str(out, t.witnesses[i]);
    }
    out += "]}}";
    if (trails && t.trail.size() >= 2) {
      out += ",{\"type\":\"Feature\",\"id\":";
      json_str(out, t.id + "/trail");
      out += ",\"geometry\":{\"type\":\"LineString\",\"coordinates\":[";
      for (size_t i = 0; i < t.trail.size(); ++i) {
        if (i > 0)
          out += ',';
        position(out, t.trail[i].lon, t.trail[i].lat);
      }
      out += "]},\"properties\":{\"kind\":\"trail\",\"track\":";
      json_str(out, t.id);
      out += ",\"device\":";
      json_str(out, t.device);
      out += ",\"track_number\":";
      json_str(out, t.number);
      out += ",\"times_ms\":[";
      for (size_t i = 0; i < t.trail.size(); ++i) {
        if (i > 0)
          out += ',';
        json_int(out, t.trail[i].ms);
      }
      out += "]}}";
    }
  }
  out += "]}";
  return out;
}

std::string render_devices(const FeedCounts &feed, const std::vector<Track> &tracks, int64_t now_ms)
{
  std::map<std::string, size_t> live;
  for (const Track &t : tracks)
    ++live[t.device];
  std::map<std::string, quar_program::DevicePosition> positions;
  for (auto &p : quar_program::device_positions())
    positions[p.id] = p;

  std::string out = "{\"type\":\"FeatureCollection\",\"generated\":";
  json_str(out, iso_time(now_ms));
  out += ",\"generated_ms\":";
  json_int(out, now_ms);
  out += ",\"features\":[";
  bool first = true;
  for (const auto &d : quar_program::devices_status()) {
    if (!first)
      out += ',';
    first = false;
    auto pos = positions.find(d.id);
    const bool known = pos != positions.end() && pos->second.known;
    out += "{\"type\":\"Feature\",\"id\":";
    json_str(out, d.id);
    out += ",\"geometry\":";
    if (known) {
      out += "{\"type\":\"Point\",\"coordinates\":";
      position(out, pos->second.lon, pos->second.lat);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"properties\":{\"kind\":\"device\",\"device\":";
    json_str(out, d.id);
    out += ",\"interface\":";
    json_str(out, d.interface_name);
    out += ",\"state\":";
    json_str(out, quar_program::device_state_name(d.state));
    out += ",\"state_since\":";
    time_or_null(out, d.state_since_ms);
    out += ",\"endpoint\":";
    json_str(out, d.endpoint);
    out += ",\"connected_since\":";
    time_or_null(out, d.connected_since_ms);
    out += ",\"runs\":";
    json_int(out, d.runs);
    out += ",\"restarts\":";
    json_int(out, d.restarts);
    out += ",\"lines\":";
    json_int(out, static_cast<long long>(d.lines));
    out += ",\"last_line\":";
    time_or_null(out, d.last_line_ms);
    out += ",\"warnings\":";
    json_int(out, static_cast<long long>(d.warnings));
    out += ",\"last_warning\":";
    json_str(out, d.last_warning);
    out += ",\"pause_reason\":";
    json_str(out, d.pause_reason);
    out += ",\"last_result\":";
    if (d.has_result)
      json_int(out, d.last_result);
    else
      out += "null";
    out += ",\"last_tick\":";
    time_or_null(out, d.last_tick_ms);
    out += ",\"last_tick_ms\":";
    json_int(out, d.last_tick_ms);
    out += ",\"position\":";
    if (known) {
      const auto &p = pos->second;
      out += "{\"lat\":";
      json_num(out, p.lat);
      out += ",\"lon\":";
      json_num(out, p.lon);
      out += ",\"source\":";
      json_str(out, quar_program::position_source_name(p.source));
      out += ',';
      time_props(out, "updated", p.updated_ms);
      out += ",\"reports\":";
      json_int(out, p.reports);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"events\":";
    json_int(out, static_cast<long long>(d.events));
    out += ",\"live_tracks\":";
    auto lt = live.find(d.id);
    json_int(out, lt == live.end() ? 0 : static_cast<long long>(lt->second));
    out += "}}";
  }
  out += "]}";
  return out;
}

std::string render_config(const HttpOptions &options, bool leaflet)
{
  std::string out = "{\"tiles\":";
  if (options.tiles.empty())
    out += "null";
  else
    json_str(out, options.tiles);
  out += ",\"trail\":";
  json_int(out, options.trail);
  out += ",\"track_timeout_s\":";
  json_int(out, options.track_timeout_s);
  out += ",\"leaflet\":";
  out += leaflet ? "true" : "false";
  out += '}';
  return out;
}

namespace {

void label_value(std::string &out, const std::string &v)
{
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

void family(std::string &out, const char *name, const char *type, const char *help)
{
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string &out, const char *name, const std::string &device, long long value)
{
  out += name;
  if (!device.empty()) {
    out += "{device=\"";
    label_value(out, device);
    out += "\"}";
  }
  out += ' ';
  json_int(out, value);
  out += '\n';
}

// A metric with one sample per element of list, labelled by its id.
template <class List, class Value>
void per_device(std::string &out, const List &list, const char *name, const char *type, const char *help, Value value)
{
  family(out, name, type, help);
  for (const auto &d : list)
    sample(out, name, d.id, static_cast<long long>(value(d)));
}

// A metric with one unlabelled sample.
void single(std::string &out, const char *name, const char *type, const char *help, long long value)
{
  family(out, name, type, help);
  sample(out, name, "", value);
}

} // namespace

std::string render_metrics(const FeedCounts &feed, size_t tracks, uint64_t http_requests, size_t http_connections)
{
  const auto devices = quar_program::devices_status();
  std::string out;
  out.reserve(4096);

  per_device(out, devices, "quar_device_events_total", "counter", "Audit entries pushed by the device.",
             [](const auto &d) { return d.events; });
  per_device(out, devices, "quar_device_lines_read_total", "counter", "Lines read from the device.",
             [](const auto &d) { return d.lines; });
  per_device(out, devices, "quar_device_bytes_read_total", "counter", "Bytes read from the device.",
             [](const auto &d) { return d.bytes; });
  per_device(out, devices, "quar_device_warnings_total", "counter", "Warnings logged on the device's thread (lines that fail validation among them).",
             [](const auto &d) { return d.warnings; });
  per_device(out, devices, "quar_device_connects_total", "counter", "Loop runs of the device (each connects to the radar).",
             [](const auto &d) { return d.runs; });
  per_device(out, devices, "quar_device_reconnects_total", "counter", "Loop runs after the first (reconnects).",
             [](const auto &d) { return d.restarts; });
  per_device(out, devices, "quar_device_connected", "gauge", "1 while the device is connected to its radar (lines coming or silent), else 0.",
             [](const auto &d) { return d.state == quar_program::DeviceState::connected || d.state == quar_program::DeviceState::silent ? 1 : 0; });
  per_device(out, quar_program::device_positions(), "quar_device_position_reports_total", "counter",
             "Position sentences read from the device.", [](const auto &p) { return p.reports; });

  single(out, "quar_audit_entries_pushed_total", "counter", "Audit entries pushed.", static_cast<long long>(quar_auditlog_pushed_count()));
  single(out, "quar_audit_entries_written_total", "counter", "Audit entries written whole to the audit log.", static_cast<long long>(quar_auditlog_written_count()));

  single(out, "quar_audit_write_failures_total", "counter", "Audit log writes that failed.", static_cast<long long>(quar_auditlog_failed_write_count()));
  single(out, "quar_audit_entries_lost_total", "counter", "Audit entries never written whole (failed writes, a stop).",
         static_cast<long long>(quar_auditlog_lost_count()));
  // Not pushed minus written: the entries lost are neither.
  single(out, "quar_audit_queue_depth", "gauge", "Audit entries pushed and not yet written.",
         static_cast<long long>(quar_auditlog_unwritten_count()));
  single(out, "quar_http_feed_entries_total", "counter", "Audit entries taken into the HTTP feed.", static_cast<long long>(feed.queued));
  single(out, "quar_http_feed_lost_total", "counter", "Audit entries left out of the HTTP feed (its queue was full).", static_cast<long long>(feed.lost));
  single(out, "quar_http_feed_queue_depth", "gauge", "Audit entries waiting in the HTTP feed.", static_cast<long long>(feed.queue_depth));
  single(out, "quar_http_event_clients", "gauge", "Event stream clients connected.", static_cast<long long>(feed.clients));
  single(out, "quar_http_event_clients_dropped_total", "counter", "Event stream clients dropped for falling behind.", static_cast<long long>(feed.clients_dropped));
  single(out, "quar_http_connections", "gauge", "HTTP connections open.", static_cast<long long>(http_connections));
  single(out, "quar_http_requests_total", "counter", "HTTP requests answered.", static_cast<long long>(http_requests));
  single(out, "quar_live_tracks", "gauge", "Tracks reported within the track time-out.", static_cast<long long>(tracks));
  const quar_store::AuditDbStatus db = quar_store::audit_db_status();
  if (db.running) {
    using namespace std::chrono;
    const long long now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    single(out, "quar_audit_db_connected", "gauge", "1 while the audit database sink is connected and sending, else 0.",
           db.connected ? 1 : 0);
    single(out, "quar_audit_db_pending_entries", "gauge", "Audit file entries not in the database yet.",
           static_cast<long long>(db.pending));
    single(out, "quar_audit_db_sent_total", "counter", "Entries this process put into the database.",
           static_cast<long long>(db.committed));
    single(out, "quar_audit_db_seconds_since_commit", "gauge",
           "Seconds since the sink's last commit (since its start before the first).",
           (db.last_commit_ms ? now - db.last_commit_ms : now - db.started_ms) / 1000);
    single(out, "quar_audit_db_batch_wait_seconds", "gauge",
           "Seconds the oldest batch in flight has waited for the database; 0 when none waits.",
           static_cast<long long>(db.waiting_ms / 1000));
  }
  const quar_bus::BusStatus bus = quar_bus::bus_status();
  if (bus.running) {
    single(out, "quar_bus_connected", "gauge", "1 while the bus sink is connected and publishing, else 0.",
           bus.state == "connected" ? 1 : 0);
    single(out, "quar_bus_pending_entries", "gauge", "Lines of the followed files not acknowledged by the stream yet.",
           static_cast<long long>(bus.pending));
    single(out, "quar_bus_published_total", "counter", "Messages the stream acknowledged in this run.",
           static_cast<long long>(bus.published));
    single(out, "quar_bus_last_stream_sequence", "gauge", "The stream sequence of the last acknowledgement.",
           static_cast<long long>(bus.last_stream_seq));
    single(out, "quar_bus_status_changes_dropped_total", "counter",
           "Device state changes left out (their queue was full).", static_cast<long long>(bus.status_dropped));
  }
  return out;
}

std::string render_guard_metrics(uint64_t header_timeouts, uint64_t evictions)
{
  std::string out;
  single(out, "quar_http_header_timeouts_total", "counter",
         "HTTP connections closed because a request's headers took longer than the header time-out.",
         static_cast<long long>(header_timeouts));
  single(out, "quar_http_connections_evicted_total", "counter",
         "HTTP connections still waiting for their headers, closed to make room for new ones.",
         static_cast<long long>(evictions));
  return out;
}

} // namespace quar_http
