// Zones for the tests: rectangles in longitude and latitude, and a zone of
// polygons with nothing else set.
#ifndef QUAR_TEST_ZONE_SHAPES_H
#define QUAR_TEST_ZONE_SHAPES_H

#include <utility>
#include <vector>

#include "zones/zone.h"

namespace zonetest {

inline quar_zones::Ring rectangle(double x0, double y0, double x1, double y1)
{
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
}

inline quar_zones::Zone zone_of(std::vector<quar_zones::Polygon> polygons)
{
  quar_zones::Zone z;
  z.polygons = std::move(polygons);
  return z;
}

} // namespace zonetest

#endif // QUAR_TEST_ZONE_SHAPES_H
