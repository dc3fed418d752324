// Zone areas as GEOS geometries.
#include "zones/zone_geometry.h"

#include <geos_c.h>

#include <cstdio>

namespace quar_zones {

namespace {

// Zone polygons become GEOS geometries from the bottom up: each ring a closed line, each polygon a
// shell with holes, and all polygons together one area. When a lower step gives null, the pieces
// already built are destroyed and null is passed up. area_problem builds such an area in a
// short-lived context of its own and turns GEOS's verdict into text. Contexts send GEOS's messages
// to the empty handler here, so failures show only in return values.
void quiet(const char *, void *) {}

GEOSGeometry *ring_geometry(GEOSContextHandle_t geos, const Ring &ring)
{
  GEOSCoordSequence *seq = GEOSCoordSeq_create_r(geos, static_cast<unsigned>(ring.size()), 2);
  if (!seq)
    return nullptr;
  for (size_t i = 0; i < ring.size(); ++i)
    GEOSCoordSeq_setXY_r(geos, seq, static_cast<unsigned>(i), ring[i].lon, ring[i].lat);
  return GEOSGeom_createLinearRing_r(geos, seq);  // takes seq, also on failure
}

GEOSGeometry *polygon_geometry(GEOSContextHandle_t geos, const Polygon &polygon)
{
  if (polygon.empty())
    return nullptr;
  // The first ring is the outer boundary and the rest are holes, the order GeoJSON uses.
  GEOSGeometry *shell = ring_geometry(geos, polygon[0]);
  if (!shell)
    return nullptr;
  std::vector<GEOSGeometry *> holes;
  for (size_t i = 1; i < polygon.size(); ++i) {
    GEOSGeometry *hole = ring_geometry(geos, polygon[i]);
    if (!hole) {
      // No polygon owns the shell and the earlier holes yet, so they are freed here one by one.
      GEOSGeom_destroy_r(geos, shell);
      for (GEOSGeometry *h : holes)
        GEOSGeom_destroy_r(geos, h);
      return nullptr;
    }
    holes.push_back(hole);
  }
  // The polygon takes over the shell and holes; the pointer array stays with the vector.
  return GEOSGeom_createPolygon_r(geos, shell, holes.data(), static_cast<unsigned>(holes.size()));
}

} // namespace

GeosContext::GeosContext() : handle_(GEOS_init_r())
{
  GEOSContext_setNoticeMessageHandler_r(handle_, quiet, nullptr);
  GEOSContext_setErrorMessageHandler_r(handle_, quiet, nullptr);
}

GeosContext::~GeosContext() { GEOS_finish_r(handle_); }

GEOSGeometry *area_geometry(GEOSContextHandle_t geos, const std::vector<Polygon> &polygons)
{
  std::vector<GEOSGeometry *> parts;
  for (const Polygon &p : polygons) {
    GEOSGeometry *g = polygon_geometry(geos, p);
    if (!g) {
      for (GEOSGeometry *made : parts)
        GEOSGeom_destroy_r(geos, made);
      return nullptr;
    }
    parts.push_back(g);
  }
  // A single polygon is returned as a plain Polygon; an empty list gives an empty MultiPolygon,
  // not null.
  if (parts.size() == 1)
    return parts[0];
  return GEOSGeom_createCollection_r(geos, GEOS_MULTIPOLYGON, parts.data(), static_cast<unsigned>(parts.size()));
}

std::string area_problem(const std::vector<Polygon> &polygons)
{
  GeosContext context;
  GEOSContextHandle_t geos = context.handle();
  GEOSGeometry *area = area_geometry(geos, polygons);
  if (!area)
    return "its rings do not make an area";
  char *reason = nullptr;
  GEOSGeometry *location = nullptr;
  // GEOS answers 1 for valid, 0 for invalid and 2 when the check itself failed.
  const char valid = GEOSisValidDetail_r(geos, area, 0, &reason, &location);
  std::string out;
  if (valid == 0) {
    out = reason ? reason : "not a valid area";
    double x = 0, y = 0;
    if (location && GEOSGeomGetX_r(geos, location, &x) == 1 && GEOSGeomGetY_r(geos, location, &y) == 1) {
      char at[96];
      std::snprintf(at, sizeof at, " at [%.7g, %.7g]", x, y);
      out += at;
    }
  } else if (valid != 1) {
    out = "its validity cannot be decided";
  }
  GEOSFree_r(geos, reason);
  if (location)
    GEOSGeom_destroy_r(geos, location);
  GEOSGeom_destroy_r(geos, area);
  return out;
}

} // namespace quar_zones
