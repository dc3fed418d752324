// Which zones cover a position: the edge cases by hand (edges, vertices,
// holes and their edges, a part of a multipolygon, the antimeridian and the
// poles).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zone_shapes.h"
#include "zones/zone_index.h"

namespace {

using quar_zones::Polygon;
using quar_zones::Position;
using quar_zones::Ring;
using quar_zones::Zone;
using quar_zones::ZoneIndex;

using zonetest::rectangle;
using zonetest::zone_of;

std::vector<size_t> covering(const ZoneIndex &index, double lon, double lat)
{
  std::vector<size_t> out;
  index.covering(lon, lat, out);
  return out;
}

TEST(ZoneIndex, EdgesVerticesAndHolesBelongToTheArea)
{
  const std::vector<Zone> zones = {
      zone_of({{rectangle(0, 0, 10, 10), rectangle(4, 4, 6, 6)}}),        // 0: a square with a hole
      zone_of({{rectangle(5, 5, 15, 15)}}),                                // 1: overlaps 0 and its hole
      zone_of({{rectangle(20, 0, 21, 1)}, {rectangle(30, 0, 31, 1)}}),     // 2: two parts
      zone_of({{rectangle(170, -10, 180, 10)}, {rectangle(-180, -10, -170, 10)}}),  // 3: both sides of 180
      zone_of({{rectangle(-180, 80, 180, 90)}}),                           // 4: a cap to the pole
  };
  ZoneIndex index(zones);
  EXPECT_EQ(index.size(), 5u);
  struct Case {
    double lon, lat;
    std::vector<size_t> zones;
    const char *what;
  } cases[] = {
      {2, 2, {0}, "inside"},
      {0, 5, {0}, "on an edge"},
      {10, 10, {0, 1}, "on a vertex of one, inside the other"},
      {5.5, 5.5, {1}, "in the hole of one, inside the other"},
      {4.5, 4.5, {}, "in the hole only"},
      {4, 5, {0}, "on the hole's edge"},
      {6, 6, {0, 1}, "on the hole's vertex, the other's inside"},
      {-0.000001, 5, {}, "just outside"},
      {30.5, 0.5, {2}, "in the second part"},
      {25, 0.5, {}, "between the parts"},
      {180, 0, {3}, "on the antimeridian from the east"},
      {-180, 0, {3}, "on the antimeridian from the west"},
      {0, 90, {4}, "at the pole"},
      {0, 89.9, {4}, "near the pole"},
      {0, 79.999, {}, "below the cap"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(covering(index, c.lon, c.lat), c.zones) << c.what;
  // No zones, no answers.
  EXPECT_TRUE(covering(ZoneIndex({}), 0, 0).empty());
}

} // namespace
