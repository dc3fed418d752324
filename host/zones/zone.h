/*
 * A zone: an area on the map (one or more polygons, holes allowed, in
 * longitude and latitude as GeoJSON has them) with what a track inside it
 * means: an alarm, nothing at all (an exclusion area around trees, a road,
 * water), or entries and exits recorded. Its filters say when a track
 * inside counts. Zones are read from a zones file (zone_file.h).
 */
#ifndef QUAR_HOST_ZONES_ZONE_H
#define QUAR_HOST_ZONES_ZONE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quar/api.h"
#include "zones/zone_schedule.h"

namespace quar_zones {

enum class Kind { alarm, exclusion, watch };
enum class Severity { low, medium, high, critical };

QUAR_API const char *kind_name(Kind kind);
QUAR_API const char *severity_name(Severity severity);

// [longitude, latitude] in degrees, as GeoJSON orders them.
struct Position {
  double lon = 0, lat = 0;
};
using Ring = std::vector<Position>;    // closed: the last repeats the first
using Polygon = std::vector<Ring>;     // the outer ring first, then holes

struct Zone {
  std::string name;
  Kind kind = Kind::alarm;
  Severity severity = Severity::medium;
  bool armed = true;                   // when there is no schedule
  std::optional<Schedule> schedule;    // armed in these windows only
  std::vector<std::string> devices;    // the radars whose tracks count; empty: all
  std::vector<std::string> cameras;    // to point at what it alarms on
  // When a track inside counts: reports inside, seconds inside, its speed,
  // and how far it has come from its first sighting.
  unsigned min_sightings = 3;
  double min_dwell_s = 0;
  double min_speed_mps = 0;
  std::optional<double> max_speed_mps;
  double min_displacement_m = 0;
  std::vector<Polygon> polygons;
  size_t feature = 0;                  // its place in the file, from 1
};

} // namespace quar_zones

#endif // QUAR_HOST_ZONES_ZONE_H
