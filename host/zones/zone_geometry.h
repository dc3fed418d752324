/*
 * Zone areas as GEOS geometries (GEOS's reentrant C API, one context per
 * user): building them from the polygons of a zone, and what is wrong with
 * an area that is not a valid one (a ring that crosses itself, a hole
 * outside its shell, ...).
 */
#ifndef QUAR_HOST_ZONES_ZONE_GEOMETRY_H
#define QUAR_HOST_ZONES_ZONE_GEOMETRY_H

#include <string>
#include <vector>

#include "zones/zone.h"

typedef struct GEOSContextHandle_HS *GEOSContextHandle_t;
typedef struct GEOSGeom_t GEOSGeometry;

namespace quar_zones {

// A GEOS context of its own (GEOS's messages kept, not printed).
class GeosContext {
 public:
  GeosContext();
  ~GeosContext();
  GeosContext(const GeosContext &) = delete;
  GeosContext &operator=(const GeosContext &) = delete;
  GEOSContextHandle_t handle() const { return handle_; }

 private:
  GEOSContextHandle_t handle_;
};

// The area of polygons as one geometry (a Polygon or a MultiPolygon), owned
// by the caller (GEOSGeom_destroy_r); null when GEOS cannot build it (a ring
// with fewer than four positions or not closed: the file check says so
// before).
GEOSGeometry *area_geometry(GEOSContextHandle_t geos, const std::vector<Polygon> &polygons);

// Why the area of polygons is not valid ("Self-intersection at [lon, lat]"),
// or "" when it is.
QUAR_API std::string area_problem(const std::vector<Polygon> &polygons);

} // namespace quar_zones

#endif // QUAR_HOST_ZONES_ZONE_GEOMETRY_H
