// The situation picture: tracks from pushed entries, trails no longer than
// asked, speed and course from the last positions, tracks forgotten after
// the time-out, entries without a position left out; the GeoJSON of it.
#include <jansson.h>

#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "audit/audit_observer.h"
#include "http/http_render.h"
#include "http/situation.h"
#include "quar/audit.h"
#include "quar/refobj.h"

namespace {

using quar_http::Situation;
using quar_http::TrackPoint;

// Feeds one entry as the radar driver makes it into s.
bool report(Situation &s, const char *id, int64_t ms, double lat, double lon, const char *number = "7",
            bool position = true)
{
  // The entry's time is split into whole seconds and microseconds: ms 1798000001500 becomes
  // 1798000001 s and 500 * 1000 = 500000 us.
  quar_auditentry *e = quar_auditentry_alloc2("radar-a", 3, 81, id, timeval{static_cast<time_t>(ms / 1000),
                                                                               static_cast<suseconds_t>(ms % 1000 * 1000)});
  quar_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  if (position) {
    quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
    quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  }
  // The track number goes in as a quoted JSON string even when it is a number, so "7" is sent as
  // {"value":"7"}.
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%s\"}", number);
  quar_auditentry_add_witness(e, "cam-1");
  bool taken;
  {
    // The view is built on e, so its block has to end before the reference to e is dropped below.
    quar_io::PushedEntry view(e);
    taken = s.take(view);
  }
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return taken;
}

// Each trail point is latitude, longitude and time in ms, and motion is taken from the points at
// most 30 s older than the last one. In the last row the point at 0 s lies outside the window, so
// the speed is 1001.875 m over the 20 s from 40 s to 60 s, about 50 m/s; counting the first point
// would give more than 1800 m/s.
TEST(SituationMotion, SpeedAndCourseFromTheLastHalfMinute)
{
  // 0.009 degrees of latitude is about 1002 m on the driver's sphere.
  const double north = 0.009;
  struct Case {
    std::deque<TrackPoint> trail;
    bool known;
    double speed, course;
    const char *why;
  } cases[] = {
      {{{48, 11, 0}, {48 + north, 11, 100000}}, false, 0, 0, "100 s apart: older than the window"},
      {{{48, 11, 0}, {48 + north, 11, 20000}}, true, 1001.875 / 20, 0, "due north over 20 s"},
      {{{48, 11, 0}, {48, 11 + north, 20000}}, true, 1001.875 * std::cos(48 * M_PI / 180) / 20, 90, "due east"},
      {{{48, 11, 0}, {48 - north, 11, 10000}}, true, 1001.875 / 10, 180, "due south"},
      {{{48, 11, 0}, {48, 11, 500}}, false, 0, 0, "half a second"},
      {{{48, 11, 0}}, false, 0, 0, "one position"},
      {{{48, 11, 0}, {48, 11, 10000}, {48, 11, 20000}}, true, 0, 0, "standing still"},
      {{{47, 11, 0}, {48, 11, 40000}, {48 + north, 11, 60000}}, true, 1001.875 / 20, 0, "the window starts at 30 s back"},
  };
  for (const Case &c : cases) {
    // The -1 can be no real speed or course, so a call that reports a known motion without filling
    // both values in fails the comparisons below. For an unknown motion the two values are not
    // looked at.
    double speed = -1, course = -1;
    EXPECT_EQ(quar_http::track_motion(c.trail, &speed, &course), c.known) << c.why;
    if (c.known) {
      EXPECT_NEAR(speed, c.speed, 0.05) << c.why;
      // The comparison does not wrap at 360, so a course of 359.9 would fail the rows that expect
      // 0.
      EXPECT_NEAR(course, c.course, 0.5) << c.why;
    }
  }
}

TEST(SituationTracks, TrailsAreBoundedAndTracksExpire)
{
  // At most five positions per track, and a time-out of 60000 ms after a track's last report.
  Situation s(5, 60000);
  const int64_t t0 = 1798000000000;
  // Twelve reports one second apart, from 48.000 to 48.011. With room for five, the trail keeps
  // numbers 7 to 11, hence 48.007 at the front and 48.011 at the back.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(report(s, "track-a", t0 + i * 1000, 48 + i * 0.001, 11));
  ASSERT_TRUE(report(s, "track-b", t0 + 30000, 48.5, 11.5, "8"));
  // An entry without a position is refused and must not create a track either: the picture below
  // holds two tracks, not three.
  EXPECT_FALSE(report(s, "no-position", t0, 0, 0, "9", false));
  auto tracks = s.tracks(t0 + 31000);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].id, "track-b");  // the newest report first
  const auto &a = tracks[1];
  EXPECT_EQ(a.trail.size(), 5u);
  EXPECT_NEAR(a.trail.back().lat, 48.011, 1e-9);
  EXPECT_NEAR(a.trail.front().lat, 48.007, 1e-9);
  // The first time and the count of reports cover the whole life of the track, also the seven
  // positions that the trail has already let go.
  EXPECT_EQ(a.first_ms, t0);
  EXPECT_EQ(a.last_ms, t0 + 11000);
  EXPECT_EQ(a.reports, 12);
  EXPECT_EQ(a.number, "7");
  EXPECT_EQ(a.witnesses, std::vector<std::string>{"cam-1"});
  ASSERT_TRUE(a.has_motion);
  EXPECT_NEAR(a.course_deg, 0, 0.5);
  // Track a was last reported at t0 + 11 s: gone 60 s after that; b stays.
  tracks = s.tracks(t0 + 71001);
  // Track a is now 71001 - 11000 = 60001 ms old, one more than the time-out, while track b is only
  // 41001 ms old.
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].id, "track-b");
  s.expire(t0 + 200000);
  EXPECT_EQ(s.size(), 0u);
}

// A full picture makes room for a new track by forgetting the one reported
// least recently: not the newest report, not the track seen first.
TEST(SituationTracks, AFullPictureForgetsTheLeastRecentlyReportedTrack)
{
  // The time-out of a day is far longer than the span of these reports, so a track can only go
  // because of the limit.
  Situation s(2, 24 * 3600 * 1000);
  const int64_t t0 = 1798000000000;
  const int full = static_cast<int>(Situation::kMaxTracks);
  // The reports are one millisecond apart, so that no two tracks tie for the least recent one.
  for (int i = 0; i < full; ++i)
    ASSERT_TRUE(report(s, ("track-" + std::to_string(i)).c_str(), t0 + i, 48, 11));
  // Track 0, seen first, is reported again: track 1 is now the least recent.
  ASSERT_TRUE(report(s, "track-0", t0 + full + 1, 48.001, 11));
  ASSERT_TRUE(report(s, "track-new", t0 + full + 2, 48.5, 11.5, "8"));
  ASSERT_EQ(s.size(), Situation::kMaxTracks);
  std::set<std::string> kept;
  for (const auto &track : s.tracks(t0 + full + 3))
    kept.insert(track.id);
  // That track 2 is still there shows that just one track was given up for the new one.
  for (const char *id : {"track-new", "track-0", "track-2"})
    EXPECT_EQ(kept.count(id), 1u) << id << " is kept";
  EXPECT_EQ(kept.count("track-1"), 0u) << "the least recently reported track goes";
}

TEST(SituationTracks, GeoJsonHasNumbersInLongitudeLatitudeOrder)
{
  Situation s(20, 60000);
  const int64_t t0 = 1798000000000;
  // The quotes in the id must come out escaped, or the text would not parse as JSON. The two
  // reports 2 s apart give the trail two positions and the track a speed.
  report(s, "track-\"q\"", t0, 48.148436, 11.59479);
  report(s, "track-\"q\"", t0 + 2000, 48.148536, 11.59489);
  const std::string text = quar_http::render_tracks(s.tracks(t0 + 3000), true, t0 + 3000, 60000);
  json_error_t error;
  json_t *fc = json_loads(text.c_str(), 0, &error);
  ASSERT_TRUE(fc) << error.text << "\n" << text;
  json_t *features = json_object_get(fc, "features");
  // One track gives two features here: first the point of its last position, then the line of its
  // trail.
  ASSERT_EQ(json_array_size(features), 2u) << text;
  json_t *point = json_array_get(features, 0);
  EXPECT_STREQ(json_string_value(json_object_get(point, "id")), "track-\"q\"");
  json_t *c = json_object_get(json_object_get(point, "geometry"), "coordinates");
  // The type is checked first because json_real_value returns 0.0 for anything that is not a real,
  // such as a number written as a string.
  EXPECT_TRUE(json_is_real(json_array_get(c, 0)));
  EXPECT_DOUBLE_EQ(json_real_value(json_array_get(c, 0)), 11.59489);
  EXPECT_DOUBLE_EQ(json_real_value(json_array_get(c, 1)), 48.148536);
  json_t *props = json_object_get(point, "properties");
  // t0 + 2000 ms is 1798000002 s after the epoch, which is 04:26:42 UTC on that day.
  EXPECT_STREQ(json_string_value(json_object_get(props, "last_report")), "2026-12-23T04:26:42.000Z");
  EXPECT_EQ(json_integer_value(json_object_get(props, "last_report_ms")), t0 + 2000);
  EXPECT_TRUE(json_is_real(json_object_get(props, "speed_mps")));
  json_t *trail = json_array_get(features, 1);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(trail, "geometry"), "type")), "LineString");
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(trail, "geometry"), "coordinates")), 2u);
  // The values taken from fc above are borrowed references that go with it, so this is the only
  // release and has to come last.
  json_decref(fc);
}

} // namespace
