// The zones file: a sound file read whole with every setting; each kind of
// mistake named with its feature and what would be right; warnings that do
// not stop a file; the file itself unreadable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zones/zone_file.h"

namespace {

using quar_zones::Kind;
using quar_zones::KnownNames;
using quar_zones::parse_zone_text;
using quar_zones::Severity;
using quar_zones::ZoneFile;

// Hands GeoJSON texts to parse_zone_text and paths to read_zone_file, then checks the zones,
// errors and warnings in the ZoneFile that comes back. An error makes ok() false and leaves no
// zones, while a warning leaves the file usable. The texts are either written out whole or made by
// one, which wraps a set of properties and a geometry, by default this closed square, in a
// collection. Messages are compared by a telling part, so their wording is part of what the tests
// hold fixed.
const std::string kSquare = R"({"type":"Polygon","coordinates":[[[11.0,48.0],[11.1,48.0],[11.1,48.1],[11.0,48.1],[11.0,48.0]]]})";

// A collection of one feature with these properties and geometry.
std::string one(const std::string &properties, const std::string &geometry = kSquare)
{
  // Both arguments are pasted in as JSON text, unchecked and unescaped. That lets a case pass a
  // duplicate key, or "null" as the geometry, to reach the parser as written.
  return R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)" + properties +
         R"(,"geometry":)" + geometry + "}]}";
}

TEST(ZoneFile, ASoundFileGivesEveryZoneWithItsSettings)
{
  // KnownNames is given the addresses of these lists, so they are kept as named variables that
  // live through the parse.
  const std::vector<std::string> devices = {"radar-north", "radar-south"}, cameras = {"cam-gate"};
  // Beyond the settings, the text holds things that must pass without a warning: the extra
  // properties fid and fill, a third number in the positions of the second part of trees.east, and
  // a hole of only four positions, the fewest a closed ring can have.
  const std::string text = R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{"name":"gate","kind":"alarm","severity":"critical","devices":["radar-north"],
      "cameras":["cam-gate"],"min_sightings":5,"min_dwell_s":2.5,"min_speed_mps":0.3,"max_speed_mps":40,
      "min_displacement_m":3,"fid":7,"fill":"#ff0000",
      "armed":{"time_zone":"Europe/Berlin","windows":[{"days":["mon","fri"],"from":"18:00","to":"07:00"},
                                                     {"days":"weekend","from":"00:00","to":"24:00"}]}},
     "geometry":{"type":"Polygon","coordinates":[[[11.0,48.0],[11.2,48.0],[11.2,48.2],[11.0,48.2],[11.0,48.0]],
                                                  [[11.05,48.05],[11.1,48.05],[11.1,48.1],[11.05,48.05]]]}},
    {"type":"Feature","properties":{"name":"trees.east","kind":"exclusion"},
     "geometry":{"type":"MultiPolygon","coordinates":[[[[12,49],[12.1,49],[12.1,49.1],[12,49]]],
                                                      [[[13,49,100],[13.1,49,100],[13.1,49.1,100],[13,49,100]]]]}},
    {"type":"Feature","properties":{"name":"road_1","kind":"watch","armed":false},"geometry":)" + kSquare + R"(}]})";
  ZoneFile f = parse_zone_text(text, "zones.geojson", KnownNames{&devices, &cameras});
  ASSERT_TRUE(f.ok()) << f.errors[0];
  // The text after << is evaluated only when the check fails, so warnings[0] is not touched while
  // the list is empty. The same holds for errors[0] in the line above.
  EXPECT_TRUE(f.warnings.empty()) << f.warnings[0];
  ASSERT_EQ(f.zones.size(), 3u);
  const auto &gate = f.zones[0];
  EXPECT_EQ(gate.name, "gate");
  EXPECT_EQ(gate.kind, Kind::alarm);
  EXPECT_EQ(gate.severity, Severity::critical);
  EXPECT_EQ(gate.devices, std::vector<std::string>{"radar-north"});
  EXPECT_EQ(gate.cameras, std::vector<std::string>{"cam-gate"});
  EXPECT_EQ(gate.min_sightings, 5u);
  EXPECT_DOUBLE_EQ(gate.min_dwell_s, 2.5);
  EXPECT_DOUBLE_EQ(gate.min_speed_mps, 0.3);
  // The limit is optional and is read through * below, so its presence is asserted first. The
  // schedule is treated in the same way.
  ASSERT_TRUE(gate.max_speed_mps);
  EXPECT_DOUBLE_EQ(*gate.max_speed_mps, 40);
  EXPECT_DOUBLE_EQ(gate.min_displacement_m, 3);
  ASSERT_TRUE(gate.schedule);
  EXPECT_EQ(gate.schedule->time_zone, "Europe/Berlin");
  ASSERT_EQ(gate.schedule->windows.size(), 2u);
  // One bit for each day with Monday as bit 0: mon and fri are bits 0 and 4, 0x01 + 0x10 = 0x11.
  // The word "weekend" gives bits 5 and 6, 0x20 + 0x40 = 0x60.
  EXPECT_EQ(gate.schedule->windows[0].days, 0x11u);
  // Times are minutes after midnight, so 18:00 is 1080 and 07:00 is 420. An end before its start
  // is no mistake: the window stays a single one, with both times as given, and is not split at
  // midnight.
  EXPECT_EQ(gate.schedule->windows[0].from_minute, 18 * 60);
  EXPECT_EQ(gate.schedule->windows[0].to_minute, 7 * 60);
  EXPECT_EQ(gate.schedule->windows[1].days, 0x60u);
  ASSERT_EQ(gate.polygons.size(), 1u);
  ASSERT_EQ(gate.polygons[0].size(), 2u);  // a shell and a hole
  // Features count from 1, as in the messages, while the zones vector counts from 0.
  EXPECT_EQ(gate.feature, 1u);
  EXPECT_EQ(f.zones[1].kind, Kind::exclusion);
  // Both parts of a MultiPolygon stay in one zone, as two polygons.
  EXPECT_EQ(f.zones[1].polygons.size(), 2u);
  EXPECT_EQ(f.zones[1].min_sightings, 3u);  // the default: one blip is no target
  EXPECT_EQ(f.zones[2].kind, Kind::watch);
  EXPECT_FALSE(f.zones[2].armed);
  // trees.east says nothing about "armed", and a zone is armed unless told otherwise.
  EXPECT_TRUE(f.zones[1].armed);
}

TEST(ZoneFile, EachMistakeIsNamedWithItsFeatureAndWhatWouldBeRight)
{
  const std::vector<std::string> devices = {"radar-north"}, cameras = {"cam-gate"};
  const KnownNames known{&devices, &cameras};
  // A bow tie: the edge from [11.0, 48.0] to [11.1, 48.1] crosses the one from [11.1, 48.0] to
  // [11.0, 48.1] halfway, at [11.05, 48.05], the point the message has to name.
  const std::string selfcross =
      R"({"type":"Polygon","coordinates":[[[11.0,48.0],[11.1,48.1],[11.1,48.0],[11.0,48.1],[11.0,48.0]]]})";
  // Each text holds one mistake, and message is a part of the error it must give. Features,
  // schedule windows, polygons and positions are counted from 1 in them. The first text is 28
  // characters long and breaks off there, hence column 28. A latitude of 91 brings the hint that
  // the two numbers may be swapped, while a longitude of 181 is only called out of range. A name
  // used twice is reported at the later feature.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"{\"type\":\"FeatureCollection\",", "z.geojson: line 1 column 28: not JSON"},
      {R"({"type":"Feature"})", "z.geojson: not a GeoJSON FeatureCollection"},
      {R"({"type":"FeatureCollection","features":{}})", "z.geojson: 'features' is not an array"},
      {R"({"type":"FeatureCollection","features":[7]})", "z.geojson: feature 1: not a GeoJSON Feature"},
      {one(R"({"kind":"alarm"})"), "z.geojson: feature 1: no \"name\" (a unique name"},
      {one(R"({"name":"a b","kind":"alarm"})"), "z.geojson: feature 1 'a b': the name is not one word"},
      {one(R"({"name":"gate","kind":"alarm","name":"x"})"), "not JSON: duplicate object key near '\"name\"'"},
      {one(R"({"name":"gate"})"), "z.geojson: feature 1 'gate': no \"kind\" (alarm, exclusion or watch)"},
      {one(R"({"name":"gate","kind":"intrusion"})"),
       "z.geojson: feature 1 'gate': unknown kind 'intrusion' (alarm, exclusion or watch)"},
      {one(R"({"name":"gate","kind":"alarm","severity":"urgent"})"),
       "feature 1 'gate': unknown severity 'urgent' (low, medium, high or critical)"},
      {one(R"({"name":"gate","kind":"alarm","devices":["radar-nord"]})"),
       "feature 1 'gate': unknown device 'radar-nord' (declared: radar-north)"},
      {one(R"({"name":"gate","kind":"alarm","cameras":["cam-1"]})"),
       "feature 1 'gate': unknown camera 'cam-1' (declared: cam-gate)"},
      {one(R"({"name":"gate","kind":"alarm","devices":"radar-north"})"), "\"devices\" is not a list"},
      {one(R"({"name":"gate","kind":"alarm","min_sightings":0})"), "\"min_sightings\" 0 is out of range"},
      {one(R"({"name":"gate","kind":"alarm","min_sightings":2.5})"), "\"min_sightings\" 2.5 is not a whole number"},
      {one(R"({"name":"gate","kind":"alarm","min_dwell_s":"5"})"), "\"min_dwell_s\" is not a number (seconds from 0)"},
      {one(R"({"name":"gate","kind":"alarm","min_speed_mps":5,"max_speed_mps":2})"),
       "\"max_speed_mps\" 2 is below \"min_speed_mps\" 5"},
      {one(R"({"name":"gate","kind":"alarm","armed":"yes"})"), "\"armed\" is neither true, false nor a schedule"},
      {one(R"({"name":"gate","kind":"alarm","armed":{"time_zone":"Mars/Olympus","windows":[{"days":"daily","from":"00:00","to":"24:00"}]}})"),
       "the schedule's time zone 'Mars/Olympus' is not in the time zone database"},
      {one(R"({"name":"gate","kind":"alarm","armed":{"time_zone":"../../etc/passwd","windows":[{"days":"daily","from":"00:00","to":"24:00"}]}})"),
       "the schedule's time zone '../../etc/passwd' is not in the time zone database"},
      {one(R"({"name":"gate","kind":"alarm","armed":{"time_zone":"UTC","windows":[]}})"), "the schedule has no \"windows\""},
      {one(R"({"name":"gate","kind":"alarm","armed":{"time_zone":"UTC","windows":[{"days":["moon"],"from":"00:00","to":"01:00"}]}})"),
       "schedule window 1: unknown day 'moon'"},
      {one(R"({"name":"gate","kind":"alarm","armed":{"time_zone":"UTC","windows":[{"days":"daily","from":"25:00","to":"01:00"}]}})"),
       "schedule window 1: \"from\" is not a time of day"},
      {one(R"({"name":"gate","kind":"alarm","armed":{"time_zone":"UTC","windows":[{"days":"daily","from":"08:00","to":"08:00"}]}})"),
       "\"from\" and \"to\" are the same time"},
      {one(R"({"name":"gate","kind":"alarm"})", R"({"type":"Point","coordinates":[11,48]})"),
       "feature 1 'gate': the geometry is a Point (a zone is a Polygon or a MultiPolygon)"},
      {one(R"({"name":"gate","kind":"alarm"})", "null"), "the geometry is missing"},
      {one(R"({"name":"gate","kind":"alarm"})", R"({"type":"Polygon","coordinates":[[[11,48],[11.1,48],[11.1,48.1],[11,48.1]]]})"),
       "outer ring is not closed (its last position must repeat its first, [11, 48])"},
      {one(R"({"name":"gate","kind":"alarm"})", R"({"type":"Polygon","coordinates":[[[11,48],[11.1,48],[11,48]]]})"),
       "outer ring has 3 positions (a ring needs at least four"},
      {one(R"({"name":"gate","kind":"alarm"})", R"({"type":"Polygon","coordinates":[[[11,48],[11.1,48],["x",48.1],[11,48]]]})"),
       "outer ring, position 3 is not a position ([longitude, latitude]"},
      {one(R"({"name":"gate","kind":"alarm"})", R"({"type":"Polygon","coordinates":[[[48,11],[48.1,11],[48.1,91],[48,11]]]})"),
       "outer ring, position 3 [48.1, 91] has a latitude beyond 90 degrees: longitude and latitude swapped?"},
      {one(R"({"name":"gate","kind":"alarm"})", R"({"type":"Polygon","coordinates":[[[11,48],[181,48],[181,48.1],[11,48]]]})"),
       "outer ring, position 2 [181, 48] is out of range (longitude -180 to 180, latitude -90 to 90)"},
      {one(R"({"name":"gate","kind":"alarm"})", selfcross), "the area is not valid: Self-intersection at [11.05, 48.05]"},
      {one(R"({"name":"gate","kind":"alarm"})",
           R"({"type":"Polygon","coordinates":[[[11,48],[11.1,48],[11.1,48.1],[11,48.1],[11,48]],[[12,48],[12.1,48],[12.1,48.1],[12,48]]]})"),
       "the area is not valid: Hole lies outside shell"},
      {one(R"({"name":"gate","kind":"alarm"})", R"({"type":"MultiPolygon","coordinates":[[[[11,48],[11.1,48],[11.1,48.1],[11,48]]],[[[11,48],[11.1,48]]]]})"),
       "polygon 2, outer ring has 2 positions"},
      {R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"gate","kind":"alarm"},"geometry":)" +
           kSquare + R"(},{"type":"Feature","properties":{"name":"gate","kind":"watch"},"geometry":)" + kSquare + "}]}",
       "z.geojson: feature 2 'gate': the name is used by an earlier feature"},
  };
  for (const Case &c : cases) {
    ZoneFile f = parse_zone_text(c.text, "z.geojson", known);
    ASSERT_FALSE(f.ok()) << c.text;
    // A file is taken whole or not at all. In the last case the first feature is sound by itself,
    // and still no zone comes back.
    EXPECT_TRUE(f.zones.empty()) << c.text;
    bool found = false;
    // Any of the errors may hold the wanted text, so a further error beside it does not fail the
    // case.
    for (const std::string &e : f.errors)
      found = found || e.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << "wanted: " << c.message << "\ngot: " << f.errors[0];
  }
}

TEST(ZoneFile, WarningsDoNotStopAFile)
{
  // "min_sighting" lacks the final s of the real setting. It is ignored with a warning, so such a
  // slip leaves the zone with the default count. The file name passed in, here "z", starts each
  // message.
  ZoneFile f = parse_zone_text(one(R"({"name":"trees","kind":"exclusion","severity":"high","min_sighting":2})"), "z");
  ASSERT_TRUE(f.ok()) << f.errors[0];
  ASSERT_EQ(f.zones.size(), 1u);
  // Exactly two, and in this order: the unknown property first, then the severity that has no use
  // in an exclusion zone.
  ASSERT_EQ(f.warnings.size(), 2u);
  EXPECT_NE(f.warnings[0].find("z: feature 1 'trees': unknown property 'min_sighting' is ignored"), std::string::npos)
      << f.warnings[0];
  EXPECT_NE(f.warnings[1].find("\"severity\" means nothing for a zone of kind exclusion"), std::string::npos)
      << f.warnings[1];
  // Names unchecked when no list is given.
  EXPECT_TRUE(parse_zone_text(one(R"({"name":"g","kind":"alarm","devices":["any"]})"), "z").ok());
}

TEST(ZoneFile, AFileThatCannotBeReadSaysWhy)
{
  quartest::TempDir dir("zones");
  // The directory and /dev/zero can both be opened, so it is the kind of file that must be
  // refused. /dev/zero has no end, and a reader that took it in whole would never finish. The
  // directory's message is compared from the colon on, since its path differs from run to run.
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir.file("missing.geojson"), "missing.geojson: cannot be read: No such file or directory"},
      {dir.path(), ": cannot be read: not a regular file"},
      {"/dev/zero", "/dev/zero: cannot be read: not a regular file"},
  };
  // Opening a FIFO to read normally waits until someone opens it to write, and nobody does here. A
  // reader that opened it plainly would hang the test, so it is kept out of the table and tried by
  // itself after the loop.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const Case &c : cases) {
    ZoneFile f = quar_zones::read_zone_file(c.path);
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_NE(f.errors[0].find(c.message), std::string::npos) << f.errors[0];
  }
  // A FIFO is refused without blocking on it.
  ZoneFile fifo = quar_zones::read_zone_file(dir.file("fifo"));
  ASSERT_EQ(fifo.errors.size(), 1u);
  EXPECT_NE(fifo.errors[0].find("not a regular file"), std::string::npos);
  // The same function accepts a regular file from the same directory, so the refusals above come
  // from the paths themselves and not from reading as such.
  quartest::write_file(dir.file("z.geojson"), one(R"({"name":"gate","kind":"alarm"})"));
  EXPECT_TRUE(quar_zones::read_zone_file(dir.file("z.geojson")).ok());
}

} // namespace
