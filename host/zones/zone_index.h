/*
 * Which zones cover a position: the zones' areas as GEOS prepared
 * geometries in an STR tree, so that a position is tested only against the
 * zones whose bounding boxes hold it; each area's index of edges is built
 * with the index, not at its first query. Covered means inside, on an edge
 * or on a vertex (a hole's edge too: the hole's boundary belongs to the
 * area). Planar in longitude and latitude, as GeoJSON and PostGIS
 * geometries are. One thread at a time.
 */
#ifndef QUAR_HOST_ZONES_ZONE_INDEX_H
#define QUAR_HOST_ZONES_ZONE_INDEX_H

#include <cstddef>
#include <memory>
#include <vector>

#include "zones/zone.h"

namespace quar_zones {

class QUAR_API ZoneIndex {
 public:
  // zones must have valid areas (as the zones file check has them).
  explicit ZoneIndex(const std::vector<Zone> &zones);
  ~ZoneIndex();
  ZoneIndex(const ZoneIndex &) = delete;
  ZoneIndex &operator=(const ZoneIndex &) = delete;

  // The indices (into the zones given) of the zones that cover the
  // position, in increasing order, into out (emptied first).
  void covering(double lon, double lat, std::vector<size_t> &out) const;

  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace quar_zones

#endif // QUAR_HOST_ZONES_ZONE_INDEX_H
