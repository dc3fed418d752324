// The track picture: tracks from pushed entries, trails no longer than
// asked, speed and course along the WGS 84 ellipsoid, tracks forgotten
// after the time-out, room made for new tracks by forgetting the least
// recently reported, entries without a position left out; its reads (a
// snapshot, the changes since a version, one track, the radars) and the
// page's GeoJSON of it.
#include <jansson.h>

#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "audit/audit_observer.h"
#include "http/http_render.h"
#include "picture/track_picture.h"
#include "quar/audit.h"
#include "quar/refobj.h"

namespace {

using quar_picture::TrackPicture;
using quar_picture::TrackPoint;

constexpr int64_t t0 = 1798000000000;

// Feeds one entry as the radar driver makes it into s.
bool report(TrackPicture &s, const char *id, int64_t ms, double lat, double lon, const char *number = "7",
            bool position = true, const char *device = "radar-a")
{
  quar_auditentry *e = quar_auditentry_alloc2(device, 3, 81, id, timeval{static_cast<time_t>(ms / 1000),
                                                                          static_cast<suseconds_t>(ms % 1000 * 1000)});
  quar_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  if (position) {
    quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
    quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  }
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%s\"}", number);
  quar_auditentry_add_witness(e, "cam-1");
  bool taken;
  {
    quar_audit::PushedEntry view(e);
    taken = s.take(view);
  }
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return taken;
}

std::set<std::string> ids(const std::vector<quar_picture::Track> &tracks)
{
  std::set<std::string> out;
  for (const auto &t : tracks)
    out.insert(t.id);
  return out;
}

// The expected figures are the ellipsoid's own (meridian radius of
// curvature M, prime vertical N), not the sphere's 111,319.5 m a degree.
TEST(PictureMotion, SpeedAndCourseAlongTheEllipsoid)
{
  struct Case {
    std::deque<TrackPoint> trail;
    bool known;
    double speed, course;
    const char *why;
  } cases[] = {
      {{{48, 11, 0}, {48.009, 11, 100000}}, false, 0, 0, "100 s apart: older than the window"},
      {{{48, 11, 0}, {48.009, 11, 20000}}, true, 1000.714 / 20, 0, "due north over 20 s"},
      {{{48, 11, 0}, {48, 11.009, 20000}}, true, 671.628 / 20, 90, "due east"},
      {{{48, 11, 0}, {47.991, 11, 10000}}, true, 1000.714 / 10, 180, "due south"},
      {{{0, 20, 0}, {0.01, 20, 10000}}, true, 110.5743, 0, "north on the equator: the meridian is shorter there"},
      {{{89, 20, 0}, {89.01, 20, 10000}}, true, 111.6936, 0, "north near the pole: longer there"},
      {{{0, 20, 0}, {0.001, 20.001, 10000}}, true, 15.6903, 45.1924, "north-east on the equator: not 45 degrees"},
      {{{0, 179.9995, 0}, {0, -179.9995, 10000}}, true, 11.1319, 90, "east across the antimeridian"},
      {{{48, 11, 0}, {48, 11, 500}}, false, 0, 0, "half a second"},
      {{{48, 11, 0}}, false, 0, 0, "one position"},
      {{{48, 11, 0}, {48, 11, 10000}, {48, 11, 20000}}, true, 0, 0, "standing still"},
      {{{47, 11, 0}, {48, 11, 40000}, {48.009, 11, 60000}}, true, 1000.714 / 20, 0, "the window starts at 30 s back"},
  };
  for (const Case &c : cases) {
    double speed = -1, course = -1;
    EXPECT_EQ(quar_picture::trail_motion(c.trail, &speed, &course), c.known) << c.why;
    if (c.known) {
      EXPECT_NEAR(speed, c.speed, 0.005) << c.why;
      EXPECT_NEAR(course, c.course, 0.01) << c.why;
    }
  }
}

TEST(PictureTracks, TrailsAreBoundedAndTracksExpire)
{
  TrackPicture s(5, 60000);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(report(s, "track-a", t0 + i * 1000, 48 + i * 0.001, 11));
  ASSERT_TRUE(report(s, "track-b", t0 + 30000, 48.5, 11.5, "8"));
  EXPECT_FALSE(report(s, "no-position", t0, 0, 0, "9", false));
  auto tracks = s.tracks(t0 + 31000);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].id, "track-b");  // the newest report first
  const auto &a = tracks[1];
  EXPECT_EQ(a.trail.size(), 5u);
  EXPECT_NEAR(a.trail.back().lat, 48.011, 1e-9);
  EXPECT_NEAR(a.trail.front().lat, 48.007, 1e-9);
  EXPECT_EQ(a.first_ms, t0);
  EXPECT_EQ(a.last_ms, t0 + 11000);
  EXPECT_EQ(a.reports, 12);
  EXPECT_EQ(a.number, "7");
  EXPECT_EQ(a.witnesses, std::vector<std::string>{"cam-1"});
  ASSERT_TRUE(a.has_motion);
  EXPECT_NEAR(a.course_deg, 0, 0.5);
  // Track a was last reported at t0 + 11 s: gone 60 s after that; b stays.
  tracks = s.tracks(t0 + 71001);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].id, "track-b");
  s.expire(t0 + 200000);
  EXPECT_EQ(s.size(), 0u);
}

// A full picture makes room for each new track by forgetting the one
// reported least recently: not the newest report, not the track seen
// first; a late report with an older time makes no track more recent.
TEST(PictureTracks, AFullPictureForgetsTheLeastRecentlyReportedTrack)
{
  TrackPicture s(2, 24 * 3600 * 1000);
  const int full = static_cast<int>(TrackPicture::kMaxTracks);
  for (int i = 0; i < full; ++i)
    ASSERT_TRUE(report(s, ("track-" + std::to_string(i)).c_str(), t0 + i, 48, 11));
  // Tracks 0 to 9, seen first, are reported again: 10 is the least recent
  // now. Track 10's late report, timed before its last, changes nothing.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(report(s, ("track-" + std::to_string(i)).c_str(), t0 + full + i, 48.001, 11));
  ASSERT_TRUE(report(s, "track-10", t0 + 5, 48, 11));
  ASSERT_TRUE(report(s, "track-new", t0 + full + 20, 48.5, 11.5, "8"));
  ASSERT_EQ(s.size(), TrackPicture::kMaxTracks);
  auto kept = ids(s.tracks(t0 + full + 21));
  for (const char *id : {"track-new", "track-0", "track-9", "track-11"})
    EXPECT_EQ(kept.count(id), 1u) << id << " is kept";
  EXPECT_EQ(kept.count("track-10"), 0u) << "the least recently reported track goes";

  // A whole picture's worth of new tracks: every old one that was not
  // reported again goes, oldest first, then those reported again.
  for (int i = 0; i < full - 11; ++i)
    ASSERT_TRUE(report(s, ("next-" + std::to_string(i)).c_str(), t0 + 2 * full + i, 48.2, 11.2));
  auto tracks = s.tracks(t0 + 3 * full);
  ASSERT_EQ(tracks.size(), TrackPicture::kMaxTracks);
  kept = ids(tracks);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(kept.count("track-" + std::to_string(i)), 1u) << "track-" << i << " was reported again";
  EXPECT_EQ(kept.count("track-new"), 1u);
  EXPECT_EQ(kept.count("track-10"), 0u);
  EXPECT_EQ(kept.count("track-19999"), 0u);
  ASSERT_TRUE(report(s, "last", t0 + 3 * full, 48.3, 11.3));
  kept = ids(s.tracks(t0 + 3 * full));
  EXPECT_EQ(kept.count("track-0"), 0u) << "the first of those reported again is the least recent now";
  EXPECT_EQ(kept.count("track-1"), 1u);
  // Newest report first, ties in identity order.
  tracks = s.tracks(t0 + 3 * full);
  EXPECT_EQ(tracks.front().id, "last");
  for (size_t i = 1; i < tracks.size(); ++i)
    ASSERT_TRUE(tracks[i - 1].last_ms > tracks[i].last_ms ||
                (tracks[i - 1].last_ms == tracks[i].last_ms && tracks[i - 1].id < tracks[i].id))
        << tracks[i - 1].id << " before " << tracks[i].id;
}

TEST(PictureReads, ChangesSinceAVersionNameWhatWasReportedAndWhatWent)
{
  TrackPicture s(5, 60000);
  ASSERT_TRUE(report(s, "a", t0, 48, 11));
  ASSERT_TRUE(report(s, "b", t0 + 1000, 48.1, 11));
  ASSERT_TRUE(report(s, "c", t0 + 2000, 48.2, 11));
  const uint64_t seen = s.version();
  EXPECT_EQ(seen, 3u);
  ASSERT_TRUE(report(s, "a", t0 + 3000, 48.01, 11));
  EXPECT_FALSE(report(s, "none", t0 + 3000, 0, 0, "9", false)) << "no position: no change";
  ASSERT_TRUE(report(s, "d", t0 + 4000, 48.3, 11));

  struct Case {
    uint64_t since;
    int64_t now;
    std::vector<std::string> changed, removed;
    const char *why;
  } cases[] = {
      {seen, t0 + 5000, {"a", "d"}, {}, "reported again, then new: in the order of change"},
      {0, t0 + 5000, {"b", "c", "a", "d"}, {}, "since the start: every live track"},
      {seen + 2, t0 + 5000, {}, {}, "the version now: nothing"},
      // b was last reported at t0 + 1 s: gone at t0 + 61.5 s; c stays.
      {seen, t0 + 61500, {"a", "d"}, {"b"}, "a track past the time-out went"},
  };
  for (const Case &c : cases) {
    const auto changes = s.changes_since(c.since, c.now);
    EXPECT_TRUE(changes.complete) << c.why;
    std::vector<std::string> changed;
    for (const auto &t : changes.changed)
      changed.push_back(t.id);
    EXPECT_EQ(changed, c.changed) << c.why;
    EXPECT_EQ(changes.removed, c.removed) << c.why;
    EXPECT_EQ(changes.version, s.version()) << c.why;
  }
  // A reader at the version now, then a track goes: only that removal.
  const uint64_t now_seen = s.version();
  s.expire(t0 + 62500);  // c goes
  auto changes = s.changes_since(now_seen, t0 + 62500);
  EXPECT_TRUE(changes.changed.empty());
  EXPECT_EQ(changes.removed, std::vector<std::string>{"c"});
  const auto a = s.changes_since(now_seen - 1, t0 + 62500);
  ASSERT_EQ(a.changed.size(), 0u) << "a and d were last reported before that";
}

TEST(PictureReads, ATooOldVersionAsksForASnapshot)
{
  TrackPicture s(2, 24 * 3600 * 1000);
  const int full = static_cast<int>(TrackPicture::kMaxTracks);
  ASSERT_TRUE(report(s, "first", t0, 48, 11));
  const uint64_t early = s.version();
  // More tracks go than the picture remembers: the early reader cannot be
  // told every removal.
  for (int i = 0; i < 2 * full + 10; ++i)
    ASSERT_TRUE(report(s, ("t-" + std::to_string(i)).c_str(), t0 + 1 + i, 48, 11));
  EXPECT_FALSE(s.changes_since(early, t0 + 3 * full).complete);
  const uint64_t recent = s.version();
  ASSERT_TRUE(report(s, "late", t0 + 3 * full, 48, 11));
  const auto changes = s.changes_since(recent, t0 + 3 * full);
  EXPECT_TRUE(changes.complete);
  ASSERT_EQ(changes.changed.size(), 1u);
  EXPECT_EQ(changes.changed[0].id, "late");
  ASSERT_EQ(changes.removed.size(), 1u) << "room made for it";
  EXPECT_EQ(changes.removed[0], "t-" + std::to_string(full + 10));
  const auto snapshot = s.snapshot(t0 + 3 * full);
  EXPECT_EQ(snapshot.version, s.version());
  EXPECT_EQ(snapshot.tracks.size(), TrackPicture::kMaxTracks);
}

TEST(PictureReads, OneTrackAndTheRadarsWithTheirLiveTracks)
{
  TrackPicture s(5, 60000);
  ASSERT_TRUE(report(s, "a", t0, 48, 11, "1", true, "radar-north"));
  ASSERT_TRUE(report(s, "b", t0 + 1000, 48.1, 11, "2", true, "radar-north"));
  ASSERT_TRUE(report(s, "c", t0 + 2000, 48.2, 11, "3", true, "radar-east"));
  ASSERT_TRUE(report(s, "c", t0 + 30000, 48.2, 11, "3", true, "radar-east"));

  auto c = s.track("c", t0 + 31000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device, "radar-east");
  EXPECT_EQ(c->reports, 2);
  EXPECT_EQ(c->trail.size(), 2u);
  EXPECT_FALSE(s.track("nobody", t0 + 31000));
  EXPECT_FALSE(s.track("a", t0 + 61000)) << "past the time-out";

  auto radars_at = [&](int64_t now) {
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto &r : s.radars(now))
      out.emplace_back(r.position.id, r.live_tracks);
    return out;
  };
  using Radars = std::vector<std::pair<std::string, size_t>>;
  EXPECT_EQ(radars_at(t0 + 61000), (Radars{{"radar-east", 1}, {"radar-north", 1}}));
  // A track handed to another radar counts for that one.
  ASSERT_TRUE(report(s, "b", t0 + 62000, 48.1, 11, "2", true, "radar-east"));
  EXPECT_EQ(radars_at(t0 + 62000), (Radars{{"radar-east", 2}}));
  EXPECT_EQ(radars_at(t0 + 200000), Radars{}) << "no live tracks, no position: none";
}

TEST(PictureTracks, GeoJsonHasNumbersInLongitudeLatitudeOrder)
{
  TrackPicture s(20, 60000);
  report(s, "track-\"q\"", t0, 48.148436, 11.59479);
  report(s, "track-\"q\"", t0 + 2000, 48.148536, 11.59489);
  const std::string text = quar_http::render_tracks(s.tracks(t0 + 3000), true, t0 + 3000, 60000);
  json_error_t error;
  json_t *fc = json_loads(text.c_str(), 0, &error);
  ASSERT_TRUE(fc) << error.text << "\n" << text;
  json_t *features = json_object_get(fc, "features");
  ASSERT_EQ(json_array_size(features), 2u) << text;
  json_t *point = json_array_get(features, 0);
  EXPECT_STREQ(json_string_value(json_object_get(point, "id")), "track-\"q\"");
  json_t *c = json_object_get(json_object_get(point, "geometry"), "coordinates");
  EXPECT_TRUE(json_is_real(json_array_get(c, 0)));
  EXPECT_DOUBLE_EQ(json_real_value(json_array_get(c, 0)), 11.59489);
  EXPECT_DOUBLE_EQ(json_real_value(json_array_get(c, 1)), 48.148536);
  json_t *props = json_object_get(point, "properties");
  EXPECT_STREQ(json_string_value(json_object_get(props, "last_report")), "2026-12-23T04:26:42.000Z");
  EXPECT_EQ(json_integer_value(json_object_get(props, "last_report_ms")), t0 + 2000);
  EXPECT_TRUE(json_is_real(json_object_get(props, "speed_mps")));
  json_t *trail = json_array_get(features, 1);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(trail, "geometry"), "type")), "LineString");
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(trail, "geometry"), "coordinates")), 2u);
  json_decref(fc);
}

} // namespace
