// The alarm rules, scenario by scenario on a clock of the test's own: a
// crossing opens one alarm after the zone's sightings and clears after the
// hold; a second target opens its own; coming back before the hold keeps
// the alarm, after it opens a new one; jitter, exclusion areas, speeds,
// other radars and disarmed zones open none; a lost track clears; the
// acknowledge workflow; zones replaced on a reload.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarms/alarm_engine.h"

namespace {

using quar_alarms::AlarmEngine;
using quar_alarms::AlarmState;
using quar_alarms::Outcome;
using quar_alarms::Settings;
using quar_alarms::Sighting;
using quar_zones::Kind;
using quar_zones::Zone;

Zone square(const std::string &name, Kind kind, double lat0, double lon0, double lat1, double lon1)
{
  Zone z;
  z.name = name;
  z.kind = kind;
  z.polygons = {{{{lon0, lat0}, {lon1, lat0}, {lon1, lat1}, {lon0, lat1}, {lon0, lat0}}}};
  return z;
}

// The perimeter: an alarm zone, and a tree line (exclusion) in its east.
Zone perimeter(unsigned min_sightings = 3)
{
  Zone z = square("perimeter", Kind::alarm, 48.000, 11.000, 48.010, 11.015);
  z.min_sightings = min_sightings;
  return z;
}
const Zone kTrees = square("trees", Kind::exclusion, 48.000, 11.012, 48.010, 11.015);

constexpr double kInLat = 48.005, kInLon = 11.005, kOutLat = 48.020;

struct World {
  explicit World(std::vector<Zone> zones, Settings s = {}) : engine(std::move(zones), s) {}

  // A report of track id at the test's clock, one second after the last.
  Outcome report(const std::string &id, double lat, double lon, const std::string &device = "radar-north")
  {
    now += 1000;
    Outcome out;
    engine.report(Sighting{device, id, id, now, lat, lon}, out);
    return out;
  }
  Outcome wait(int64_t ms)
  {
    now += ms;
    Outcome out;
    engine.tick(now, out);
    return out;
  }
  std::vector<AlarmState> states(const Outcome &o) const
  {
    std::vector<AlarmState> out;
    for (const auto &e : o.alarms)
      out.push_back(e.change.to);
    return out;
  }
  AlarmEngine engine;
  int64_t now = 1798848000000;  // 2027-01-02T00:00:00Z
};

using States = std::vector<AlarmState>;

TEST(AlarmRules, ACrossingOpensOneAlarmAfterItsSightingsAndClearsAfterTheHold)
{
  World w({perimeter(3)});
  EXPECT_TRUE(w.report("T1", kOutLat, kInLon).empty());
  EXPECT_TRUE(w.report("T1", kInLat, kInLon).alarms.empty());  // one blip is no target
  EXPECT_TRUE(w.report("T1", kInLat, kInLon).alarms.empty());
  Outcome opened = w.report("T1", kInLat, kInLon);
  ASSERT_EQ(w.states(opened), States{AlarmState::active_unacked});
  const quar_alarms::Alarm &a = opened.alarms[0].alarm;
  EXPECT_TRUE(opened.alarms[0].change.opened);
  EXPECT_EQ(a.zone, "perimeter");
  EXPECT_EQ(a.opening.track_id, "T1");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '7');  // a version-7, time-ordered identity
  const std::string id = a.id;
  // Staying inside opens no second alarm.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(w.report("T1", kInLat, kInLon).alarms.empty());
  // Out: nothing until the hold (5 s) has passed since the first report outside.
  EXPECT_TRUE(w.report("T1", kOutLat, kInLon).alarms.empty());
  EXPECT_TRUE(w.wait(4999).alarms.empty());
  Outcome cleared = w.wait(1);
  ASSERT_EQ(w.states(cleared), States{AlarmState::cleared_unacked});
  EXPECT_EQ(cleared.alarms[0].alarm.id, id);
  EXPECT_EQ(cleared.alarms[0].alarm.last.lat, kOutLat);  // it followed the track out
  // Still listed until someone acknowledges it; then closed.
  ASSERT_NE(w.engine.find(id), nullptr);
  EXPECT_EQ(w.engine.find(id)->state, AlarmState::cleared_unacked);
  Outcome ack;
  std::string why;
  ASSERT_TRUE(w.engine.acknowledge(id, "alice", "a deer", w.now, ack, why)) << why;
  ASSERT_EQ(w.states(ack), States{AlarmState::closed});
  EXPECT_EQ(ack.alarms[0].change.by, "alice");
  EXPECT_EQ(ack.alarms[0].change.note, "a deer");
  EXPECT_EQ(w.engine.find(id)->history.size(), 3u);  // opened, cleared, acknowledged
  EXPECT_FALSE(w.engine.acknowledge(id, "bob", "", w.now, ack, why));
  EXPECT_EQ(why, "alarm " + id + " is closed");
  EXPECT_FALSE(w.engine.acknowledge("nonsense", "bob", "", w.now, ack, why));
}

TEST(AlarmRules, ASecondTargetOpensItsOwnAndComingBackAfterTheHoldOpensANewOne)
{
  Settings never_lost;
  never_lost.lost_after_ms = 3600000;
  World w({perimeter(1)}, never_lost);
  ASSERT_EQ(w.report("T1", kInLat, kInLon).alarms.size(), 1u);
  Outcome second = w.report("T2", kInLat, kInLon + 0.001);
  ASSERT_EQ(second.alarms.size(), 1u);
  EXPECT_EQ(second.alarms[0].alarm.opening.track_id, "T2");
  // T1 out and back within the hold: the same alarm, no clear.
  w.report("T1", kOutLat, kInLon);
  w.wait(2000);
  EXPECT_TRUE(w.report("T1", kInLat, kInLon).alarms.empty());
  EXPECT_TRUE(w.wait(10000).alarms.empty());
  // Out for longer than the hold: cleared; back: a new alarm.
  w.report("T1", kOutLat, kInLon);
  Outcome cleared = w.wait(5000);
  ASSERT_EQ(cleared.alarms.size(), 1u);
  Outcome again = w.report("T1", kInLat, kInLon);
  ASSERT_EQ(w.states(again), States{AlarmState::active_unacked});
  EXPECT_NE(again.alarms[0].alarm.id, cleared.alarms[0].alarm.id);
  size_t open = 0;
  for (const auto &a : w.engine.alarms())
    open += a.state != AlarmState::closed;
  EXPECT_EQ(open, 3u);  // T2's, T1's cleared one (unacknowledged) and T1's new one
}

TEST(AlarmRules, JitterExclusionSpeedOtherRadarsAndDisarmedZonesOpenNone)
{
  Zone still = perimeter(3);
  still.min_displacement_m = 20;
  Zone slow = square("slow", Kind::alarm, 47.0, 11.0, 47.1, 11.1);
  slow.min_sightings = 1;
  slow.max_speed_mps = 5;  // walkers, not cars
  Zone north_only = square("north-only", Kind::alarm, 46.0, 11.0, 46.1, 11.1);
  north_only.min_sightings = 1;
  north_only.devices = {"radar-north"};
  World w({still, kTrees, slow, north_only});
  // A tree that jitters by a metre or two inside the zone.
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(w.report("tree", kInLat + (i % 2) * 0.00002, kInLon).alarms.empty()) << i;
  // A target inside the exclusion area, which also lies in the alarm zone.
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(w.report("boat", kInLat, 11.013 + i * 0.0001).alarms.empty()) << i;
  // A car at 30 m/s in the walkers' zone; a walker at 1.5 m/s opens one.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(w.report("car", 47.05, 11.05 + i * 0.0004).alarms.empty()) << i;
  bool walker = false;
  for (int i = 0; i < 5; ++i)
    walker = walker || !w.report("walker", 47.05 + i * 0.0000135, 11.05).alarms.empty();
  EXPECT_TRUE(walker);
  // Another radar's track in a zone for radar-north only.
  EXPECT_TRUE(w.report("other", 46.05, 11.05, "radar-south").alarms.empty());
  EXPECT_EQ(w.report("own", 46.05, 11.05, "radar-north").alarms.size(), 1u);
  // The moving target leaves the jitter filter behind once 20 m out.
  bool moved = false;
  for (int i = 0; i < 10; ++i)
    moved = moved || !w.report("intruder", 48.001 + i * 0.0001, kInLon).alarms.empty();
  EXPECT_TRUE(moved);
}

TEST(AlarmRules, ADisarmedZoneOpensNoneAndReArmsByItself)
{
  World w({perimeter(1)});
  Outcome o;
  std::string why;
  ASSERT_TRUE(w.engine.arm("perimeter", false, 60, "alice", w.now, o, why)) << why;
  ASSERT_EQ(o.zones.size(), 1u);
  EXPECT_FALSE(o.zones[0].armed);
  EXPECT_FALSE(w.engine.zones(w.now)[0].armed);
  EXPECT_TRUE(w.report("T1", kInLat, kInLon).alarms.empty());
  Outcome rearmed = w.wait(60000);
  ASSERT_EQ(rearmed.zones.size(), 1u);
  EXPECT_TRUE(rearmed.zones[0].armed);
  EXPECT_EQ(rearmed.zones[0].by, "quar");
  EXPECT_EQ(w.report("T1", kInLat, kInLon).alarms.size(), 1u);
  // What cannot be armed.
  EXPECT_FALSE(w.engine.arm("nowhere", true, 0, "alice", w.now, o, why));
  EXPECT_EQ(why, "no zone 'nowhere'");
  World trees({kTrees});
  EXPECT_FALSE(trees.engine.arm("trees", true, 0, "alice", w.now, o, why));
  // A zone armed only by its schedule: Saturdays, UTC.
  Zone weekend = perimeter(1);
  weekend.schedule = quar_zones::Schedule{"UTC", {quar_zones::Window{0x20, 0, 24 * 60}}};
  World s({weekend});
  s.now = 1798848000000;  // Saturday 2027-01-02
  EXPECT_EQ(s.report("T1", kInLat, kInLon).alarms.size(), 1u);
  s.now += 86400000;      // Sunday
  EXPECT_TRUE(s.report("T2", kInLat, kInLon).alarms.empty());
}

TEST(AlarmRules, ALostTrackClearsAndAnAcknowledgedAlarmClosesWhenItClears)
{
  Settings settings;
  settings.lost_after_ms = 10000;
  settings.hold_ms = 5000;
  World w({perimeter(1)}, settings);
  Outcome opened = w.report("T1", kInLat, kInLon);
  ASSERT_EQ(opened.alarms.size(), 1u);
  const std::string id = opened.alarms[0].alarm.id;
  Outcome ack;
  std::string why;
  ASSERT_TRUE(w.engine.acknowledge(id, "alice", "", w.now, ack, why));
  EXPECT_EQ(w.states(ack), States{AlarmState::active_acked});
  EXPECT_FALSE(w.engine.acknowledge(id, "bob", "", w.now, ack, why));
  EXPECT_EQ(why, "alarm " + id + " is already acknowledged");
  EXPECT_TRUE(w.wait(9999).alarms.empty());
  EXPECT_TRUE(w.wait(1).alarms.empty());  // lost now; the hold starts
  EXPECT_EQ(w.engine.tracks(w.now)[0].lifecycle, quar_alarms::Lifecycle::lost);
  EXPECT_TRUE(w.wait(4999).alarms.empty());
  EXPECT_EQ(w.states(w.wait(1)), States{AlarmState::closed});
}

TEST(AlarmRules, AReloadKeepsTheAlarmsOfZonesThatRemain)
{
  Zone gate = square("gate", Kind::alarm, 47.0, 11.0, 47.1, 11.1);
  gate.min_sightings = 1;
  World w({perimeter(1), gate});
  ASSERT_EQ(w.report("T1", kInLat, kInLon).alarms.size(), 1u);
  ASSERT_EQ(w.report("T2", 47.05, 11.05).alarms.size(), 1u);
  Outcome reload;
  Zone bigger = perimeter(1);
  bigger.polygons[0][0][2].lat = 48.02;  // the same zone, drawn larger
  bigger.polygons[0][0][3].lat = 48.02;
  w.engine.set_zones({bigger}, w.now, reload);
  ASSERT_EQ(reload.alarms.size(), 1u);  // the gate's alarm: its zone is gone
  EXPECT_EQ(reload.alarms[0].alarm.zone, "gate");
  EXPECT_EQ(reload.alarms[0].change.by, "reload");
  EXPECT_EQ(reload.alarms[0].alarm.state, AlarmState::cleared_unacked);
  // The perimeter's alarm goes on: no second one while T1 stays inside.
  EXPECT_TRUE(w.report("T1", kInLat, kInLon).alarms.empty());
  EXPECT_TRUE(w.report("T1", 48.015, kInLon).alarms.empty());  // inside the larger zone
  EXPECT_TRUE(w.wait(10000).alarms.empty());  // lost: the hold starts
  EXPECT_EQ(w.wait(5000).alarms.size(), 1u);  // cleared
}

// A reload starts the tracks' visits again: a track that is never reported
// after it is still lost, and its alarm clears after the hold.
TEST(AlarmRules, ATrackLostAfterAReloadClearsItsAlarm)
{
  Settings settings;
  settings.lost_after_ms = 10000;
  settings.hold_ms = 5000;
  World w({perimeter(1)}, settings);
  ASSERT_EQ(w.report("T1", kInLat, kInLon).alarms.size(), 1u);
  Outcome reload;
  w.engine.set_zones({perimeter(1)}, w.now, reload);
  EXPECT_TRUE(reload.alarms.empty());
  EXPECT_TRUE(w.wait(10000).alarms.empty());  // lost: the hold starts
  EXPECT_TRUE(w.wait(4999).alarms.empty());
  EXPECT_EQ(w.states(w.wait(1)), States{AlarmState::cleared_unacked});
}

// An open alarm restored at a start (from the alarm log): its track, when
// it reports again, keeps that one alarm; when it never does, it is lost
// and the alarm clears after the hold, as a live one would.
TEST(AlarmRules, ARestoredAlarmFollowsItsTrackOrClearsWhenItIsGone)
{
  Settings settings;
  settings.lost_after_ms = 10000;
  settings.hold_ms = 5000;
  World before({perimeter(1)}, settings);
  Outcome opened = before.report("T1", kInLat, kInLon);
  ASSERT_EQ(opened.alarms.size(), 1u);
  const quar_alarms::Alarm alarm = opened.alarms[0].alarm;

  struct Case {
    const char *name;
    bool track_returns;
  } cases[] = {{"the track reports again", true}, {"the track is gone", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World after({perimeter(1)}, settings);
    after.now = before.now + 2000;
    after.engine.restore(alarm);
    if (c.track_returns) {
      EXPECT_TRUE(after.report("T1", kInLat, kInLon).alarms.empty()) << "the restored alarm goes on, not a second";
      EXPECT_TRUE(after.wait(9000).alarms.empty());
      ASSERT_EQ(after.engine.alarms().size(), 1u);
      EXPECT_EQ(after.engine.alarms()[0].state, AlarmState::active_unacked);
    } else {
      EXPECT_TRUE(after.wait(8000).alarms.empty());   // lost 10 s after its last report
      EXPECT_TRUE(after.wait(4999).alarms.empty());   // the hold
      Outcome cleared = after.wait(1);
      ASSERT_EQ(after.states(cleared), States{AlarmState::cleared_unacked});
      EXPECT_EQ(cleared.alarms[0].alarm.id, alarm.id);
    }
  }
}

TEST(TrackMotion, SpeedAndCourseAlongTheEllipsoid)
{
  // Known lengths on WGS 84: a degree of longitude on the equator, and the
  // meridian degree from the equator.
  EXPECT_NEAR(quar_alarms::geodesic_distance_m(0, 0, 0, 1), 111319.49079327357, 1e-6);
  EXPECT_NEAR(quar_alarms::geodesic_distance_m(0, 0, 1, 0), 110574.38855779878, 1e-6);
  struct Case {
    double lat2, lon2, course;
  } cases[] = {{48.001, 11.0, 0}, {48.0, 11.001, 90}, {47.999, 11.0, 180}, {48.0, 10.999, 270}};
  for (const Case &c : cases) {
    quar_alarms::TrackMotion m;
    m.add({48.0, 11.0, 0});
    EXPECT_FALSE(m.has_motion());
    m.add({c.lat2, c.lon2, 10000});
    ASSERT_TRUE(m.has_motion());
    EXPECT_NEAR(m.course_deg(), c.course, 0.01) << c.lat2 << " " << c.lon2;
    EXPECT_NEAR(m.speed_mps(), quar_alarms::geodesic_distance_m(48, 11, c.lat2, c.lon2) / 10, 1e-9);
    EXPECT_NEAR(m.displacement_m(), m.speed_mps() * 10, 1e-6);
  }
}

} // namespace
