// pathfinder_create_event called directly: timestamps, the position check,
// the debug line and failures of the host.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_fixture.h"

namespace {

using pftest::FakeClockScope;
using pftest::LoopTest;

// Exercises pathfinder_create_event without running the read loop. Each test builds a sensor, gets
// a track from the sensor's own table through make_track, calls event, and then inspects the
// entries captured in audit_ or the lines captured in log_. The track and the event take separate
// reports that share a number, so both helpers need the same id. A track reference obtained from
// the table has to be given back with release, because the fixture counts live objects at
// teardown. Tests that depend on time hold a FakeClockScope, under which time moves only when the
// test advances it.
class CreateEventTest : public LoopTest {
protected:
  // A track made by the table at the current (fake) time; the caller releases it.
  pathfinder_track *make_track(int64_t id)
  {
    nmea_RATTM_message report = pftest::make_report(id);
    return pathfinder_track_update(sensor()->tracks, &report);
  }
  void event(pathfinder_track *track, int64_t id = 7)
  {
    nmea_RATTM_message report = pftest::make_report(id);
    pathfinder_create_event(sensor(), track, &report);
  }
  static void release(pathfinder_track *track) { __refo_ref(track, -1, "", __FILE__, __LINE__, __func__); }
};

// The expected text is the seconds followed directly by the milliseconds, padded to three digits.
// Microseconds are cut, not rounded: 12 s and 999999 us gives "12999", while 5 us gives "12000".
struct StampCase {
  int64_t sec;
  int64_t usec;
  const char *text;
};

TEST_F(CreateEventTest, TimestampTextIsSecondsThenThreeDigits)
{
  const StampCase cases[] = {
      {12, 5, "12000"},           {12, 123456, "12123"},        {12, 999999, "12999"},
      {12, 1000, "12001"},        {12, 0, "12000"},             {0, 0, "0000"},
      {1766000000, 99999, "1766000000099"}, {1766000000, 999, "1766000000000"},
  };
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  for (const auto &c : cases) {
    FakeClockScope clock(c.sec, c.usec);
    pathfinder_track *track = make_track(7);
    ASSERT_NE(track, nullptr) << "time " << c.sec << "." << c.usec;
    size_t before = audit_.size();
    event(track);
    auto entries = audit_.entries();
    ASSERT_EQ(entries.size(), before + 1) << "time " << c.sec << "." << c.usec;
    const auto &e = entries.back();
    // The clock does not move between making the track and the event, so the identity time and the
    // creation time share one text.
    const std::string expected = std::string("{\"value\":\"target\",\"inited_at\":\"") + c.text +
                                 "\",\"created\":\"" + c.text + "\"}";
    EXPECT_EQ(e.classifiers.at(2).second, expected) << "time " << c.sec << "." << c.usec;
    // The entry's own time keeps the full microseconds; only the classifier text is cut to
    // milliseconds.
    EXPECT_EQ(e.time.tv_sec, c.sec) << "time " << c.sec << "." << c.usec;
    EXPECT_EQ(e.time.tv_usec, c.usec) << "time " << c.sec << "." << c.usec;
    // Lose the track so the next case makes a fresh identity.
    nmea_RATTM_message lost = pftest::make_report(7, 'L');
    // Our reference goes first, then the report with status 'L' makes the table drop the track.
    // Without that, the next case would get the same track back with the previous case's identity
    // time.
    release(track);
    EXPECT_EQ(pathfinder_track_update(sensor()->tracks, &lost), nullptr);
  }
}

TEST_F(CreateEventTest, InitedAtIsIdentityTimeCreatedIsNow)
{
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  FakeClockScope clock(1000, 250000);
  pathfinder_track *track = make_track(7);
  ASSERT_NE(track, nullptr);
  // The identity was made at 1000.250, so an event 60 s later has "1000250" as inited_at and
  // "1060250" as created.
  pftest::fake_clock_advance(60);
  event(track);
  // Renewal after more than six hours: the renewal time is the new identity time.
  pftest::fake_clock_advance(21601);
  // At 1060 + 21601 = 22661 s the identity is 21661 s old, past the 21600 s of six hours, so this
  // update renews it.
  nmea_RATTM_message again = pftest::make_report(7);
  pathfinder_track *same = pathfinder_track_update(sensor()->tracks, &again);
  ASSERT_EQ(same, track);
  // The update returned a second reference to the same object. Only that one is dropped here, as
  // track is still used below.
  release(same);
  pftest::fake_clock_advance(1);
  event(track);
  release(track);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].classifiers[2].second,
            "{\"value\":\"target\",\"inited_at\":\"1000250\",\"created\":\"1060250\"}");
  EXPECT_EQ(entries[1].classifiers[2].second,
            "{\"value\":\"target\",\"inited_at\":\"22661250\",\"created\":\"22662250\"}");
  // Renewal keeps the track object but gives it a new identity, so the two events must carry
  // different ids.
  EXPECT_NE(entries[0].id, entries[1].id);
}

// An event is withheld only when both coordinates compare equal to zero. Negative zero equals zero
// and is withheld; NaN equals nothing, so it counts as a position.
struct PositionCase {
  const char *name;
  double lat;
  double lon;
  bool event;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(CreateEventTest, PositionCheckUsesIeeeZero)
{
  const PositionCase cases[] = {
      {"zero", 0.0, 0.0, false},
      {"negative zero lat", -0.0, 0.0, false},
      {"negative zero both", -0.0, -0.0, false},
      {"equator", 0.0, 5.0, true},
      {"prime meridian", 5.0, 0.0, true},
      {"NaN latitude", kNaN, 0.0, true},
      {"NaN longitude", 0.0, kNaN, true},
  };
  make_sensor();
  option_debug = 4;
  for (const auto &c : cases) {
    FakeClockScope clock(1766000000);
    pathfinder_track *track = make_track(7);
    ASSERT_NE(track, nullptr) << "case: " << c.name;
    // The position is written straight into the sensor, which lets the cases use values such as
    // NaN and negative zero without going through the attribute text.
    sensor()->radar_lat = c.lat;
    sensor()->radar_lon = c.lon;
    // Clearing here keeps the skip message of an earlier case out of this case's count.
    log_.clear();
    size_t before = audit_.size();
    // Making the track reads the clock for its identity time, so the count is taken after it and
    // covers the event alone.
    long reads = pftest::fake_clock_reads();
    event(track);
    release(track);
    const size_t skipped = log_.count("Radar does not have geo position. Skipping events creation\n");
    if (c.event) {
      ASSERT_EQ(audit_.size(), before + 1) << "case: " << c.name;
      auto e = audit_.entries().back();
      double lat, lon;
      // The event reports the target's position, not the radar's. The distance, unit and bearing
      // here have to match what make_report puts in the report.
      pathfinder_target_position(c.lat, c.lon, 1.0, 'N', 90.0, &lat, &lon);
      // NaN is spelled out by hand with its sign, since the sign can survive the position
      // arithmetic and shows up in the event's text.
      auto text = [](double v) {
        if (std::isnan(v))
          return std::string(std::signbit(v) ? "-nan" : "nan");
        char buf[64];
        snprintf(buf, sizeof(buf), "%.6f", v);
        return std::string(buf);
      };
      EXPECT_EQ(e.classifiers[3].second, "{\"value\":\"" + text(lat) + "\"}") << "case: " << c.name;
      EXPECT_EQ(e.classifiers[4].second, "{\"value\":\"" + text(lon) + "\"}") << "case: " << c.name;
      EXPECT_EQ(skipped, 0u) << "case: " << c.name;
    } else {
      EXPECT_EQ(audit_.size(), before) << "case: " << c.name;
      EXPECT_EQ(pftest::fake_clock_reads(), reads) << "no time is read, case: " << c.name;
      EXPECT_EQ(skipped, 1u) << "case: " << c.name << "\n" << log_.dump();
    }
    nmea_RATTM_message lost = pftest::make_report(7, 'L');
    EXPECT_EQ(pathfinder_track_update(sensor()->tracks, &lost), nullptr);
  }
}

TEST_F(CreateEventTest, SkipMessageNeedsLevelAbove3)
{
  make_sensor();
  pathfinder_track *track = make_track(7);
  ASSERT_NE(track, nullptr);
  // Level 3 is the highest that must stay silent, as the message needs a level above 3.
  for (int level : {0, 3}) {
    option_debug = level;
    log_.clear();
    event(track);
    EXPECT_TRUE(log_.lines().empty()) << "level " << level << "\n" << log_.dump();
  }
  // With the general level back at 0, the module's own level of 4 has to be enough to let the
  // message through.
  option_debug = 0;
  quar_options = 0x800000u;
  quar_debug_set_by_module("mod_sensor_pathfinder.cc", 4);
  log_.clear();
  event(track);
  EXPECT_EQ(log_.count("Radar does not have geo position"), 1u) << log_.dump();
  release(track);
}

TEST_F(CreateEventTest, TrackDebugLineAtThreshold7)
{
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  pathfinder_track *track = make_track(7);
  ASSERT_NE(track, nullptr);
  // One nautical mile due east of 45 N, 10 E moves the longitude by about 0.0235 degrees. The
  // latitude dips slightly below 45 because a great circle that starts eastward bends towards the
  // equator.
  const std::string line =
      "Track 7, " + pftest::uuid_text(track->uuid) + ", lat: 44.999998, lon: 10.023528\n";
  for (int level : {7, 8}) {
    option_debug = level;
    log_.clear();
    event(track);
    std::vector<quartest::LogLine> lines = log_.matching("Track 7, ");
    if (level == 8) {
      ASSERT_EQ(lines.size(), 1u) << log_.dump();
      EXPECT_EQ(lines[0].message, line);
      // The threshold decides whether the line is written, but the line itself is logged at level
      // 0.
      EXPECT_EQ(lines[0].level, 0);
      EXPECT_EQ(lines[0].function, "pathfinder_create_event");
    } else {
      EXPECT_TRUE(lines.empty()) << log_.dump();
    }
  }
  release(track);
}

TEST_F(CreateEventTest, FailedEntryMakesNoFurtherAuditCall)
{
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}, {"ASSOCIATED_DEVICES", "[\"cam-a\"]"}});
  pathfinder_track *track = make_track(7);
  ASSERT_NE(track, nullptr);
  unsigned long pushed = quar_auditlog_pushed_count();
  // Zero allows no allocation at all, so the first one inside the event fails; -1 turns the
  // failures off again before the checks allocate.
  quar_memory_fail_after(0);
  event(track);
  quar_memory_fail_after(-1);
  EXPECT_EQ(audit_.size(), 0u);
  // The push counter is checked besides the captured entries, to show that no push was made with
  // the missing entry.
  EXPECT_EQ(quar_auditlog_pushed_count(), pushed);
  EXPECT_EQ(driver_messages(4), (std::vector<std::string>{"Failed to allocate audit entry for track 7\n"}))
      << log_.dump();
  // The next event is made normally.
  event(track);
  EXPECT_EQ(audit_.size(), 1u);
  release(track);
}

TEST_F(CreateEventTest, TrackWithoutIdentityStillReports)
{
  // A track whose UUID could not be made: the identity text is empty and
  // the identity time reads as zero.
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  FakeClockScope clock(1766000000, 42000);
  // One allocation is allowed, enough for the track itself; the next one, for its UUID, fails.
  quar_memory_fail_after(1);
  pathfinder_track *track = make_track(7);
  quar_memory_fail_after(-1);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->uuid, nullptr);
  event(track);
  release(track);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "");
  // Zero seconds and zero milliseconds give "0" and "000", hence "0000", although the clock stood
  // at 1766000000.042 when the track was made.
  EXPECT_EQ(entries[0].classifiers[2].second,
            "{\"value\":\"target\",\"inited_at\":\"0000\",\"created\":\"1766000000042\"}");
}

TEST_F(CreateEventTest, AssociatedDevicesReadForEveryEvent)
{
  // The attribute is looked up at each event: a list that changes between
  // two events gives each event the devices listed at that moment.
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}, {"ASSOCIATED_DEVICES", "[\"cam-a\"]"}});
  pathfinder_track *track = make_track(7);
  ASSERT_NE(track, nullptr);
  struct Step {
    std::optional<std::string> value; // the attribute, or absent
    bool pushed;
    std::string trace;
  };
  // An absent attribute still gives an event, with no device calls. Text that is not a list, as in
  // the bare cam-d, stops the event altogether, and the step after it shows that this does not
  // last.
  const Step steps[] = {
      {"[\"cam-a\"]", true, "W:cam-a S:cam-a:0"},
      {"[\"cam-b\", \"cam-c\"]", true, "W:cam-b S:cam-b:0 W:cam-c S:cam-c:0"},
      {std::nullopt, true, ""},
      {"cam-d", false, ""},
      {"[\"cam-e\"]", true, "W:cam-e S:cam-e:0"},
  };
  struct quar_category *original = sensor()->attributes;
  for (const auto &step : steps) {
    // GEO_POSITION is left out, yet events are still made, because the position comes from the
    // sensor's stored coordinates and not from these attributes.
    std::vector<pftest::Attr> attrs = {{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"}};
    if (step.value)
      attrs.push_back({"ASSOCIATED_DEVICES", *step.value});
    pftest::Attributes list(attrs);
    sensor()->attributes = list.get();
    const std::string input = step.value ? *step.value : "(absent)";
    size_t before = audit_.size();
    event(track);
    // The original pointer is restored before any assertion can leave the test, since list dies at
    // the end of this turn and the sensor must not keep pointing at it.
    sensor()->attributes = original;
    if (step.pushed) {
      ASSERT_EQ(audit_.size(), before + 1) << "input: " << input << "\n" << log_.dump();
      EXPECT_EQ(audit_.entries().back().trace, step.trace) << "input: " << input;
    } else {
      EXPECT_EQ(audit_.size(), before) << "input: " << input;
    }
  }
  release(track);
}

TEST_F(CreateEventTest, TrackIdClassifierIsReportNumber)
{
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  // Zero and negative numbers are ordinary track numbers, and the two extremes show that all 64
  // bits reach the text. The numbers differ, so no lost report is needed between turns.
  for (int64_t id : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    pathfinder_track *track = make_track(id);
    ASSERT_NE(track, nullptr) << "id " << id;
    event(track, id);
    release(track);
    auto e = audit_.entries().back();
    EXPECT_EQ(e.classifiers[5].second, "{\"value\":\"" + std::to_string(id) + "\"}") << "id " << id;
  }
}

} // namespace
