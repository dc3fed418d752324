// Which zones cover a position: GEOS prepared geometries in an STR tree.
#include "zones/zone_index.h"

#include <geos_c.h>

#include <algorithm>

#include "zones/zone_geometry.h"

namespace quar_zones {

struct ZoneIndex::Impl {
  GeosContext context;
  std::vector<GEOSGeometry *> areas;               // by zone
  std::vector<const GEOSPreparedGeometry *> prepared;
  std::vector<size_t> ids;                         // the tree's items point here
  GEOSSTRtree *tree = nullptr;
};

namespace {

// A prepared area builds its index of edges at its first test of a point
// inside its bounding box: that is done here, when the zones are read,
// rather than by the first reports, which would otherwise pay for every
// zone they touch at once.
void warm(GEOSContextHandle_t geos, const GEOSGeometry *area, const GEOSPreparedGeometry *prepared)
{
  if (!prepared)
    return;
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  if (GEOSGeom_getXMin_r(geos, area, &xmin) != 1 || GEOSGeom_getYMin_r(geos, area, &ymin) != 1 ||
      GEOSGeom_getXMax_r(geos, area, &xmax) != 1 || GEOSGeom_getYMax_r(geos, area, &ymax) != 1)
    return;
  if (GEOSGeometry *point = GEOSGeom_createPointFromXY_r(geos, (xmin + xmax) / 2, (ymin + ymax) / 2)) {
    GEOSPreparedCovers_r(geos, prepared, point);
    GEOSGeom_destroy_r(geos, point);
  }
}

} // namespace

ZoneIndex::ZoneIndex(const std::vector<Zone> &zones) : impl_(std::make_unique<Impl>())
{
  GEOSContextHandle_t geos = impl_->context.handle();
  impl_->tree = GEOSSTRtree_create_r(geos, 10);
  impl_->areas.resize(zones.size(), nullptr);
  impl_->prepared.resize(zones.size(), nullptr);
  impl_->ids.resize(zones.size());
  for (size_t i = 0; i < zones.size(); ++i) {
    impl_->ids[i] = i;
    GEOSGeometry *area = area_geometry(geos, zones[i].polygons);
    if (!area)
      continue;  // never for a checked file
    impl_->areas[i] = area;
    impl_->prepared[i] = GEOSPrepare_r(geos, area);
    GEOSSTRtree_insert_r(geos, impl_->tree, area, &impl_->ids[i]);
    warm(geos, area, impl_->prepared[i]);
  }
}

ZoneIndex::~ZoneIndex()
{
  GEOSContextHandle_t geos = impl_->context.handle();
  if (impl_->tree)
    GEOSSTRtree_destroy_r(geos, impl_->tree);
  for (const GEOSPreparedGeometry *p : impl_->prepared)
    if (p)
      GEOSPreparedGeom_destroy_r(geos, p);
  for (GEOSGeometry *a : impl_->areas)
    if (a)
      GEOSGeom_destroy_r(geos, a);
}

size_t ZoneIndex::size() const { return impl_->areas.size(); }

namespace {

struct Query {
  GEOSContextHandle_t geos;
  const std::vector<const GEOSPreparedGeometry *> *prepared;
  const GEOSGeometry *point;
  std::vector<size_t> *out;
};

void visit(void *item, void *data)
{
  auto *q = static_cast<Query *>(data);
  const size_t id = *static_cast<size_t *>(item);
  if (GEOSPreparedCovers_r(q->geos, (*q->prepared)[id], q->point) == 1)
    q->out->push_back(id);
}

} // namespace

void ZoneIndex::covering(double lon, double lat, std::vector<size_t> &out) const
{
  out.clear();
  GEOSContextHandle_t geos = impl_->context.handle();
  GEOSGeometry *point = GEOSGeom_createPointFromXY_r(geos, lon, lat);
  if (!point)
    return;
  Query q{geos, &impl_->prepared, point, &out};
  GEOSSTRtree_query_r(geos, impl_->tree, point, visit, &q);
  GEOSGeom_destroy_r(geos, point);
  std::sort(out.begin(), out.end());
}

} // namespace quar_zones
