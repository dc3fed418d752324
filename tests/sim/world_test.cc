// The simulated radar's targets: reports consistent with the targets'
// positions, one lost report per target leaving range, new numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "nmea.h"
#include "pathfinder.h"
#include "radar_world.h"

using namespace pathfinder_sim;

namespace {

std::string where(const WorldOptions &o, size_t slot, double t)
{
  return "radar " + std::to_string(o.radar.lat) + "," + std::to_string(o.radar.lon) + " slot " +
         std::to_string(slot) + " t " + std::to_string(t);
}

// The report's sentence, read back by the module's parser and turned into a
// position by the module's geolocation, lands where the target is.
TEST(SimWorld, ReportsLocateTheTargets)
{
  // The places cover both hemispheres and the equator. From 179.99 east, targets can lie across
  // the 180 meridian, where the longitude changes sign.
  const GeoPoint radars[] = {{48.137, 11.575}, {-33.9, 151.2}, {0.0, 5.0}, {59.5, 179.99}, {52.0, -1.5}};
  for (GeoPoint radar : radars) {
    WorldOptions o;
    o.radar = radar;
    o.targets = 5;
    o.seed = 3;
    RadarWorld world(o);
    for (double t = 0; t < 600; t += 37) {
      for (size_t slot = 0; slot < world.targets().size(); ++slot) {
        // The position is read before the report, because a report that finds the target out of
        // range puts a new target into the slot.
        GeoPoint truth = world.position_of(slot, t);
        TargetReport r = world.report(slot, t);
        if (r.status == 'L')
          continue;
        std::string s = rattm_sentence(r);
        nmea_RATTM_message m{};
        ASSERT_EQ(nmea_RATTM_parse(s.c_str(), &m), 0) << where(o, slot, t) << " sentence: " << s;
        double lat = 0, lon = 0;
        pathfinder_target_position(radar.lat, radar.lon, m.target_rate, m.units, m.bearing, &lat, &lon);
        // Rounding: 0.005 NM of distance and 0.05 degree of bearing at up to 10 km.
        double off = great_circle_distance_m(truth, {lat, lon});
        // The bound is 9.3 m for the distance, 8.7 m for the bearing and 1 m to spare, about 19 m.
        EXPECT_LT(off, 0.005 * 1852 + 10000 * 0.05 * 3.141592653589793 / 180 + 1.0)
            << where(o, slot, t) << " sentence: " << s;
        // Reports are in nautical miles of 1852 m, the range in metres.
        EXPECT_LE(r.distance * 1852, o.range_m + 1e-6) << where(o, slot, t);
      }
    }
  }
}

TEST(SimWorld, TargetLeavingRangeIsReportedLostOnceAndReplaced)
{
  WorldOptions o;
  o.radar = {48.137, 11.575};
  o.targets = 4;
  o.speed_min_kn = 30;
  o.speed_max_kn = 40;
  o.first_number = 20001;
  // The numbers run from 20001 to 29999, enough for this run without reuse. The once-per-number
  // check below depends on that.
  o.numbers = 9999;
  RadarWorld world(o);
  std::map<long, int> lost_reports;
  std::set<long> ever_live;
  long lost_total = 0;
  // 40 knots cover 10 km in about 8 minutes: two hours see many replacements.
  for (double t = 0; t < 7200; t += 5) {
    std::set<long> live;
    for (size_t slot = 0; slot < world.targets().size(); ++slot) {
      // A lost report carries the number of the departing target while the slot already holds its
      // replacement, so the number must be read first.
      long before = world.targets()[slot].number;
      TargetReport r = world.report(slot, t);
      EXPECT_EQ(r.track, before) << where(o, slot, t);
      EXPECT_GE(r.track, o.first_number) << where(o, slot, t);
      EXPECT_LT(r.track, o.first_number + o.numbers) << where(o, slot, t);
      ever_live.insert(r.track);
      if (r.status == 'L') {
        ++lost_total;
        ++lost_reports[r.track];
        EXPECT_GT(r.distance * 1852, o.range_m) << where(o, slot, t);
        EXPECT_NE(world.targets()[slot].number, r.track) << "replacement keeps the number, " << where(o, slot, t);
      } else {
        EXPECT_EQ(r.status, 'T') << where(o, slot, t);
      }
      // A set drops duplicates, so its size matches the slot count only when all numbers differ.
      live.insert(world.targets()[slot].number);
    }
    EXPECT_EQ(live.size(), world.targets().size()) << "numbers in use must differ at t " << t;
  }
  // Without this bound the checks on lost targets could pass with hardly any having run.
  EXPECT_GT(lost_total, 10);
  for (const auto &[track, count] : lost_reports)
    EXPECT_EQ(count, 1) << "track " << track << " reported lost more than once";
  // Each loss brings in one new number on top of the 4 at the start: 11 losses would make 15. A
  // replacement is counted once it has been reported.
  EXPECT_EQ(static_cast<long>(ever_live.size()), lost_total + 4);
}

TEST(SimWorld, NumbersWrapWithoutClashing)
{
  WorldOptions o;
  o.targets = 3;
  o.first_number = 1;
  o.numbers = 4; // fewer numbers than needed over time: they must wrap
  // At 400 knots, about 206 m/s, a target covers 10 km in under 50 seconds, so an hour uses up the
  // four numbers many times. Three targets leave one number free for a replacement.
  o.speed_min_kn = 300;
  o.speed_max_kn = 400;
  RadarWorld world(o);
  for (double t = 0; t < 3600; t += 2) {
    std::set<long> live;
    for (size_t slot = 0; slot < world.targets().size(); ++slot) {
      TargetReport r = world.report(slot, t);
      EXPECT_GE(r.track, 1) << where(o, slot, t);
      EXPECT_LE(r.track, 4) << where(o, slot, t);
      live.insert(world.targets()[slot].number);
    }
    // The check ends the test at the first clash, as later rounds would build on it.
    ASSERT_EQ(live.size(), 3u) << "t " << t;
  }
}

TEST(SimWorld, SameSeedSameTargets)
{
  WorldOptions o;
  o.targets = 3;
  o.seed = 99;
  // Both worlds are built before the seed changes, so they start from equal options.
  RadarWorld a(o), b(o);
  o.seed = 100;
  RadarWorld c(o);
  for (size_t slot = 0; slot < 3; ++slot) {
    // Comparing sentences tests what a client would see, after rounding.
    EXPECT_EQ(rattm_sentence(a.report(slot, 10)), rattm_sentence(b.report(slot, 10))) << "slot " << slot;
  }
  // Another seed must give another stream, or the seed would have no effect.
  EXPECT_NE(rattm_sentence(a.report(0, 20)), rattm_sentence(c.report(0, 20)));
}

} // namespace
