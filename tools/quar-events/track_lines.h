// Events gathered into one GeoJSON feature per track: a LineString of the
// track's positions in time order (a Point for a track seen at one place).
#ifndef QUAR_EVENTS_TRACK_LINES_H
#define QUAR_EVENTS_TRACK_LINES_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "event_reader.h"

namespace quar_events {

class TrackLines {
 public:
  void add(const Event &e);
  // The features, one per track in the order tracks were first seen, each
  // one line of GeoJSON without a newline.
  std::vector<std::string> features() const;

 private:
  struct Track {
    std::string device, id, track, first_time, last_time;
    int64_t first_ms = 0, last_ms = 0;
    uint64_t reports = 0;
    std::vector<std::pair<int64_t, std::pair<double, double>>> points;  // time, (lon, lat)
    std::vector<std::string> witnesses;
  };
  // A track is its device and identity: a radar reuses target numbers.
  std::map<std::pair<std::string, std::string>, size_t> index_;
  std::vector<Track> tracks_;
};

} // namespace quar_events

#endif // QUAR_EVENTS_TRACK_LINES_H
