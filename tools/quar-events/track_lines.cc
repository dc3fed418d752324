// Events gathered into one feature per track.
#include "track_lines.h"

#include <algorithm>

#include "event_writer.h"

namespace quar_events {

// Folds events into one Track per device and id, then renders each as a GeoJSON feature. index_
// maps the key to a position in tracks_, which keeps first-seen order, so entries must not be
// removed or reordered. Events may arrive out of time order: add keeps the earliest and latest
// times, and geometry sorts the points on output.
void TrackLines::add(const Event &e)
{
  // The size before the push is the index the new Track will get.
  auto [at, added] = index_.try_emplace({e.device, e.id}, tracks_.size());
  if (added) {
    tracks_.push_back(Track{});
    Track &t = tracks_.back();
    t.device = e.device;
    t.id = e.id;
    t.track = e.track;
    t.first_time = e.time;
    t.first_ms = e.time_ms;
  }
  Track &t = tracks_[at->second];
  if (e.time_ms < t.first_ms) {
    t.first_ms = e.time_ms;
    t.first_time = e.time;
  }
  // The reports test lets the first event set last_ms even when its time is negative, below the
  // initial 0. On equal times the later arrival wins here, while first_time keeps the earlier one.
  if (t.reports == 0 || e.time_ms >= t.last_ms) {
    t.last_ms = e.time_ms;
    t.last_time = e.time;
  }
  ++t.reports;
  // An event without a position still counts in reports.
  if (e.has_position)
    t.points.push_back({e.time_ms, {e.lon, e.lat}});
  for (const std::string &w : e.witnesses)
    if (std::find(t.witnesses.begin(), t.witnesses.end(), w) == t.witnesses.end())
      t.witnesses.push_back(w);
}

namespace {

// Takes a copy, so sorting leaves the stored points alone.
std::string geometry(std::vector<std::pair<int64_t, std::pair<double, double>>> points)
{
  if (points.empty())
    return "null";
  // Stable, so points with equal times stay in arrival order.
  std::stable_sort(points.begin(), points.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  auto position = [](const std::pair<double, double> &p) {
    return "[" + json_number(p.first) + "," + json_number(p.second) + "]";
  };
  // A LineString needs at least two positions.
  if (points.size() == 1)
    return "{\"type\":\"Point\",\"coordinates\":" + position(points[0].second) + "}";
  std::string out = "{\"type\":\"LineString\",\"coordinates\":[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0)
      out += ',';
    out += position(points[i].second);
  }
  return out + "]}";
}

} // namespace

std::vector<std::string> TrackLines::features() const
{
  std::vector<std::string> out;
  out.reserve(tracks_.size());
  for (const Track &t : tracks_) {
    std::string f = "{\"type\":\"Feature\",\"geometry\":" + geometry(t.points) + ",\"properties\":{\"device\":";
    append_json_string(f, t.device);
    f += ",\"track_number\":" + track_number_json(t.track) + ",\"track_id\":";
    append_json_string(f, t.id);
    f += ",\"first_time\":";
    append_json_string(f, t.first_time);
    f += ",\"last_time\":";
    append_json_string(f, t.last_time);
    f += ",\"reports\":" + std::to_string(t.reports) + ",\"witnesses\":[";
    for (size_t i = 0; i < t.witnesses.size(); ++i) {
      if (i > 0)
        f += ',';
      append_json_string(f, t.witnesses[i]);
    }
    // Closes the witnesses array, the properties and the feature.
    out.push_back(f + "]}}");
  }
  return out;
}

} // namespace quar_events
