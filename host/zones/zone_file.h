/*
 * The zones file: a GeoJSON FeatureCollection (RFC 7946), one feature per
 * zone, each a Polygon or MultiPolygon with the zone's settings in its
 * properties (docs/OPERATING.md, "Zones"). Reading it checks every part and
 * names each mistake as
 *   FILE: feature N 'NAME': what is wrong (what would be right)
 * A file with any error gives no zones to use.
 */
#ifndef QUAR_HOST_ZONES_ZONE_FILE_H
#define QUAR_HOST_ZONES_ZONE_FILE_H

#include <string>
#include <vector>

#include "zones/zone.h"

namespace quar_zones {

// The names a zone may refer to; a null list is not checked.
struct KnownNames {
  const std::vector<std::string> *devices = nullptr;
  const std::vector<std::string> *cameras = nullptr;
};

struct ZoneFile {
  std::vector<Zone> zones;             // empty when errors is not
  std::vector<std::string> errors;     // each a whole message
  std::vector<std::string> warnings;
  bool ok() const { return errors.empty(); }
};

// Reads and checks the zones file at path (shown as path in the messages).
QUAR_API ZoneFile read_zone_file(const std::string &path, const KnownNames &known = {});

// Checks text as a zones file, shown as shown_name.
QUAR_API ZoneFile parse_zone_text(const std::string &text, const std::string &shown_name, const KnownNames &known = {});

// Zone names: 1 to 64 letters, digits, '-', '_' and '.' (they are words of
// console commands and parts of URLs).
QUAR_API bool zone_name_valid(const std::string &name);

} // namespace quar_zones

#endif // QUAR_HOST_ZONES_ZONE_FILE_H
