// Track reports that came from another quar over the bus: read from the
// audit line as the site wrote it, kept with their site (two sites' radars
// of one name apart), shown with it in the GeoJSON, and fed through a
// picture's feed that does not observe this quar's own entries.
#include <jansson.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audit/audit_observer.h"
#include "core/utc_time.h"
#include "http/http_render.h"
#include "picture/picture_feed.h"
#include "picture/track_picture.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "temp_dir.h"

namespace {

using quar_picture::RemoteReport;
using quar_picture::TrackPicture;

// A whole second, so the offsets added below account for the entire millisecond part.
constexpr int64_t t0 = 1798000000000;

// The audit line of an entry made as the radar driver makes it.
std::string audit_line(const char *id, int64_t ms, double lat, double lon, bool position = true)
{
  // ms is split for timeval: t0 + 250 becomes 1798000000 s and 250000 us.
  quar_auditentry *e = quar_auditentry_alloc2("radar-1", 3, 81, id, timeval{static_cast<time_t>(ms / 1000),
                                                                            static_cast<suseconds_t>(ms % 1000 * 1000)});
  if (position) {
    quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
    quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  }
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%s\"}", "12");
  quar_auditentry_add_witness(e, "cam-1");
  // The line is held in a string of its own before the reference to the entry is dropped.
  std::string line = quar_audit::PushedEntry(e).json_line();
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return line;
}

// The site is not written into the audit line; it is passed beside it and ends up in the report. A
// line that can't be read is recorded as a test failure, and r is returned all the same.
RemoteReport remote(const std::string &site, const char *id, int64_t ms, double lat, double lon)
{
  RemoteReport r;
  EXPECT_TRUE(quar_picture::remote_report_of(audit_line(id, ms, lat, lon), site, &r));
  return r;
}

TEST(RemoteReport, ReadFromTheSitesAuditLine)
{
  RemoteReport r;
  ASSERT_TRUE(quar_picture::remote_report_of(audit_line("trk-1", t0 + 250, 48.1390, 11.5740), "north", &r));
  EXPECT_EQ(r.site, "north");
  EXPECT_EQ(r.id, "trk-1");
  EXPECT_EQ(r.device, "radar-1");
  EXPECT_EQ(r.number, "12");
  EXPECT_EQ(r.ms, t0 + 250);
  // The audit line carries coordinates with six decimals, so these values come back within 1e-9;
  // one with more decimals might not.
  EXPECT_NEAR(r.lat, 48.1390, 1e-9);
  EXPECT_NEAR(r.lon, 11.5740, 1e-9);
  ASSERT_EQ(r.witnesses.size(), 1u);
  EXPECT_EQ(r.witnesses[0], "cam-1");
  // Not track reports.
  const std::string not_reports[] = {audit_line("trk-2", t0, 0, 0, false), audit_line("trk-3", t0, 91, 11), "not json",
                                     R"({"time":"2026-12-22T15:04:05.123Z","device":"radar-1","classifiers":{}})"};
  // The refused lines are an entry without a position, one with latitude 91, which is beyond the
  // pole, text that is no JSON, and a line with neither id nor position.
  for (const std::string &line : not_reports)
    EXPECT_FALSE(quar_picture::remote_report_of(line, "north", &r)) << line;
}

TEST(RemoteReport, KeptWithTheirSiteAndShownWithIt)
{
  TrackPicture picture(5, 60000);
  // Three reports make two tracks: both for trk-n go into one, whose trail then has two points.
  std::vector<RemoteReport> batch{remote("north", "trk-n", t0, 48.1, 11.5), remote("south", "trk-s", t0 + 10, 48.2, 11.6),
                                  remote("north", "trk-n", t0 + 1000, 48.1001, 11.5001)};
  picture.take_remote(batch);
  auto tracks = picture.tracks(t0 + 2000);
  ASSERT_EQ(tracks.size(), 2u);
  for (const auto &t : tracks) {
    EXPECT_EQ(t.site, t.id == "trk-n" ? "north" : "south") << t.id;
    EXPECT_EQ(t.device, "radar-1");
  }
  EXPECT_EQ(picture.track("trk-n", t0 + 2000)->trail.size(), 2u);
  // The two sites' radar-1 are two radars.
  size_t north = 0, south = 0;
  // A track keeps the device name radar-1 as its site wrote it, while the radar's id has the site
  // in front. Had the two been merged under plain radar-1, both sums would stay 0. The two reports
  // of trk-n count as one live track.
  for (const auto &r : picture.radars(t0 + 2000)) {
    north += r.position.id == "north/radar-1" ? r.live_tracks : 0;
    south += r.position.id == "south/radar-1" ? r.live_tracks : 0;
  }
  EXPECT_EQ(north, 1u);
  EXPECT_EQ(south, 1u);
  // The GeoJSON: the site on the track and on its trail.
  const std::string text = quar_http::render_tracks(tracks, true, t0 + 2000, 60000);
  json_error_t error;
  json_t *doc = json_loads(text.c_str(), 0, &error);
  ASSERT_TRUE(doc) << text;
  size_t i, tagged = 0;
  json_t *f;
  // The array loop and json_object_get only lend their references, so doc alone is released at the
  // end; site points into doc and is valid until then.
  json_array_foreach(json_object_get(doc, "features"), i, f)
  {
    json_t *p = json_object_get(f, "properties");
    const char *site = json_string_value(json_object_get(p, "site"));
    ASSERT_TRUE(site) << text;
    EXPECT_STREQ(site, std::string(json_string_value(json_object_get(p, "track"))) == "trk-n" ? "north" : "south");
    ++tagged;
  }
  // trk-s has a single position and so adds a point but no trail.
  EXPECT_EQ(tagged, 3u);  // two points, one trail
  json_decref(doc);
}

TEST(RemoteReport, AFeedThatDoesNotObserveTakesOnlyWhatIsPushedToIt)
{
  quartest::TempDir dir;
  ASSERT_EQ(quar_auditlog_open(dir.file("audit.jsonl").c_str()), 0);
  auto picture = std::make_shared<TrackPicture>(5, 60000);
  quar_picture::PictureFeed feed(picture, 64);
  ASSERT_TRUE(feed.start(false));
  // This quar's own entry: not in the picture.
  quar_auditentry *e = quar_auditentry_alloc2("radar-own", 3, 81, "own-1",
                                              timeval{static_cast<time_t>(quar_core::wall_clock_ms() / 1000), 0});
  // With a position and a current time this entry would make a track if the feed saw it, so its
  // absence below comes from start(false).
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.1);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", 11.5);
  ASSERT_EQ(quar_auditlog_push(e), 0);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  ASSERT_TRUE(feed.push_remote(remote("north", "trk-n", quar_core::wall_clock_ms(), 48.1, 11.5)));
  // Waits at most 1000 times 5 ms, or 5 s, for the remote report. The 50 ms after it give an own
  // entry that did get through time to show up before the tracks are counted.
  for (int i = 0; i < 1000 && picture->size() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  feed.stop();
  auto tracks = picture->tracks(quar_core::wall_clock_ms());
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].id, "trk-n");
  EXPECT_EQ(tracks[0].site, "north");
  EXPECT_EQ(feed.counts().taken, 1u);
  quar_auditlog_close();
}

} // namespace
