// quar-events: an audit file as TSV, CSV, a GeoJSON FeatureCollection or
// GeoJSON Text Sequences; filters by device and time; lines that are not
// entries skipped and counted; --follow across growth, a torn last line
// and a rotation.
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using quartest::TempDir;

// Runs the quar-events binary on small audit logs and checks its exit status, its output and its
// messages. entry builds one log line, and kLog is a shared log of three entries and two lines
// that are none. Where the program runs to its end, a test calls run and takes the text apart with
// lines or jansson. The follow test changes the file while the program is alive, so it drives a
// ChildProcess instead. Each test has its own TempDir, and the one log they share is constant.
std::string entry(const std::string &time, const std::string &device, int track, double lat, double lon,
                  const std::string &witnesses = "\"cam-a\",\"cam-b\"", const std::string &id = "")
{
  char buf[1024];
  // snprintf cuts at 1023 characters without a failure, so a very long device or witness list
  // would give a line that is no longer JSON. Nothing is escaped: witnesses must come as finished
  // JSON members, quotes included.
  std::snprintf(buf, sizeof buf,
                "{\"time\":\"%s\",\"device\":\"%s\",\"type\":3,\"subtype\":81,\"id\":\"id-%d\","
                "\"classifiers\":{\"EVENT-SOURCE\":{\"value\":\"sensor\"},\"GEO-lat\":{\"value\":\"%.6f\"},"
                "\"GEO-lng\":{\"value\":\"%.6f\"},\"GEO-Pathfinder-trackid\":{\"value\":\"%d\"}},"
                "\"witnesses\":[%s],\"snapshots\":[]}",
                time.c_str(), device.c_str(), track, lat, lon, track, witnesses.c_str());
  std::string line = buf;
  // A given id replaces the whole quoted default: for track 7 that is 1 + 5 = 6 characters, quotes
  // included. The number in GEO-Pathfinder-trackid stays, which is how a test gets one track
  // number under two identities.
  if (!id.empty())
    line.replace(line.find("\"id-"), std::to_string(track).size() + 5, "\"" + id + "\"");
  return line;
}

// The third entry carries the awkward values: a device name beginning with = and a witness with a
// comma and quotes in it. Adding a line here changes the row, feature and skip counts that several
// tests expect.
const std::string kLog = entry("2026-12-22T15:04:05.123Z", "radar-north", 1, 48.148436, 11.59479) + "\n" +
                         "not json at all\n" +
                         entry("2026-12-22T15:04:06.000Z", "radar-south", 2, -33.75, 151.2) + "\n" +
                         entry("2026-12-22T15:04:07.500Z", "=cmd|' /C calc'!A0", 3, 0.5, -0.125,
                               "\"cam, \\\"quoted\\\"\"") +
                         "\n" + "{\"time\":\"bad\",\"device\":\"x\"}\n";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The arguments reach a shell as they are, so a caller can pass "< file" to feed standard input.
// Each run overwrites the files out and err in dir, so a test must not use those names for its own
// files. There is no time limit: a program that does not end blocks the test.
Outcome run(const TempDir &dir, const std::string &args)
{
  Outcome r;
  const std::string cmd = std::string(QUAR_EVENTS_BINARY) + " " + args + " > " + dir.file("out") + " 2> " +
                          dir.file("err");
  r.status = WEXITSTATUS(std::system(cmd.c_str()));
  r.out = quartest::read_file(dir.file("out"));
  r.err = quartest::read_file(dir.file("err"));
  return r;
}

// A separator ends a piece, so "a\nb\n" and "a\nb" both give a and b, and empty text gives
// nothing. Empty pieces in between are kept, which keeps the column numbers right when a row is
// split at tabs.
std::vector<std::string> lines(const std::string &text, const char *sep = "\n")
{
  std::vector<std::string> out;
  size_t start = 0, at;
  while ((at = text.find(sep, start)) != std::string::npos) {
    out.push_back(text.substr(start, at - start));
    start = at + std::strlen(sep);
  }
  if (start < text.size())
    out.push_back(text.substr(start));
  return out;
}

TEST(QuarEvents, TsvAndCsvRowsWithFiltersAndEscapes)
{
  TempDir dir;
  quartest::write_file(dir.file("audit.jsonl"), kLog);
  Outcome tsv = run(dir, dir.file("audit.jsonl"));
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  auto rows = lines(tsv.out);
  ASSERT_EQ(rows.size(), 4u) << tsv.out;
  EXPECT_EQ(rows[0], "time\tdevice\ttrack\tid\tlat\tlon\twitnesses");
  // entry writes the longitude as 11.590000-style text with six decimals, here 11.594790, and the
  // row must show it without the trailing zero.
  EXPECT_EQ(rows[1], "2026-12-22T15:04:05.123Z\tradar-north\t1\tid-1\t48.148436\t11.59479\tcam-a,cam-b");
  EXPECT_EQ(rows[2], "2026-12-22T15:04:06.000Z\tradar-south\t2\tid-2\t-33.75\t151.2\tcam-a,cam-b");
  EXPECT_NE(tsv.err.find("2 line(s) that are not audit entries skipped"), std::string::npos) << tsv.err;

  Outcome csv = run(dir, "-o csv " + dir.file("audit.jsonl"));
  ASSERT_EQ(csv.status, 0);
  // CSV rows end in CR LF; split at LF alone, each last column would keep a CR.
  rows = lines(csv.out, "\r\n");
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0], "time,device,track,id,lat,lon,witnesses");
  // A device name a spreadsheet would run as a formula is defused; quotes doubled.
  EXPECT_EQ(rows[3], "2026-12-22T15:04:07.500Z,'=cmd|' /C calc'!A0,3,id-3,0.5,-0.125,\"cam, \"\"quoted\"\"\"");

  // The lower bound is inclusive and the upper one exclusive: 15:04:06Z keeps id-2, stamped
  // 15:04:06.000, under --since and drops it under --until. With both bounds, .124 is just past
  // id-1 at .123, and 07.5 is id-3's own time, so id-2 alone is left. 1797951846000 is 15:04:06Z
  // again, in milliseconds since 1970.
  struct Filter {
    std::string args;
    std::vector<std::string> ids;
  } filters[] = {
      {"--device radar-south", {"id-2"}},
      {"-d radar-north -d radar-south", {"id-1", "id-2"}},
      {"--since 2026-12-22T15:04:06Z", {"id-2", "id-3"}},
      {"--until 2026-12-22T15:04:06Z", {"id-1"}},
      {"--since 2026-12-22T15:04:05.124Z --until 2026-12-22T15:04:07.5Z", {"id-2"}},
      {"--since 1797951846000", {"id-2", "id-3"}},
      {"--since 2026-12-23", {}},
  };
  for (const Filter &f : filters) {
    Outcome r = run(dir, f.args + " " + dir.file("audit.jsonl"));
    ASSERT_EQ(r.status, 0) << f.args << ": " << r.err;
    std::vector<std::string> ids;
    auto out = lines(r.out);
    // Row 0 is the header, and the id is column 3 counted from 0.
    for (size_t i = 1; i < out.size(); ++i)
      ids.push_back(lines(out[i], "\t")[3]);
    EXPECT_EQ(ids, f.ids) << f.args;
  }
}

TEST(QuarEvents, GeoJsonFeatureCollectionAndTextSequences)
{
  TempDir dir;
  quartest::write_file(dir.file("audit.jsonl"), kLog);
  Outcome fc = run(dir, "--format geojson " + dir.file("audit.jsonl"));
  ASSERT_EQ(fc.status, 0) << fc.err;
  json_error_t error;
  // json_loads gives a new reference, while json_object_get and json_array_get only borrow from
  // it, so the one json_decref on root releases all that is read here.
  json_t *root = json_loads(fc.out.c_str(), 0, &error);
  ASSERT_TRUE(root) << error.text << "\n" << fc.out;
  EXPECT_STREQ(json_string_value(json_object_get(root, "type")), "FeatureCollection");
  json_t *features = json_object_get(root, "features");
  ASSERT_EQ(json_array_size(features), 3u);
  json_t *first = json_array_get(features, 0);
  json_t *c = json_object_get(json_object_get(first, "geometry"), "coordinates");
  EXPECT_DOUBLE_EQ(json_number_value(json_array_get(c, 0)), 11.59479);  // longitude first
  EXPECT_DOUBLE_EQ(json_number_value(json_array_get(c, 1)), 48.148436);
  json_t *props = json_object_get(first, "properties");
  EXPECT_STREQ(json_string_value(json_object_get(props, "track_id")), "id-1");
  EXPECT_EQ(json_integer_value(json_object_get(props, "time_ms")), 1797951845123LL);
  EXPECT_EQ(json_array_size(json_object_get(props, "witnesses")), 2u);
  json_decref(root);

  // RFC 8142: each text is RS, one JSON text, LF.
  Outcome seq = run(dir, "-o geojsonseq " + dir.file("audit.jsonl"));
  ASSERT_EQ(seq.status, 0);
  // Splitting at LF gives three pieces only if no JSON text has a line break inside it.
  auto texts = lines(seq.out);
  ASSERT_EQ(texts.size(), 3u);
  for (const std::string &t : texts) {
    ASSERT_EQ(t[0], '\x1e');
    json_t *f = json_loads(t.c_str() + 1, 0, &error);
    ASSERT_TRUE(f) << t;
    EXPECT_STREQ(json_string_value(json_object_get(f, "type")), "Feature");
    json_decref(f);
  }
  // Nothing in, an empty collection out.
  quartest::write_file(dir.file("empty.jsonl"), "");
  EXPECT_EQ(run(dir, "-o geojson " + dir.file("empty.jsonl")).out, "{\"type\":\"FeatureCollection\",\"features\":[\n]}\n");
}

// A document of quar-events's GeoJSON output, parsed; fails the test when it
// is not JSON.
json_t *parsed(const std::string &text)
{
  json_error_t error;
  json_t *root = json_loads(text.c_str(), 0, &error);
  // ASSERT_TRUE needs a function that returns void, so a failed parse is recorded here and null
  // goes back. Callers assert the result before they use it, and they own the reference and must
  // json_decref it.
  EXPECT_TRUE(root) << error.text << "\n" << text;
  return root;
}

TEST(QuarEvents, TrackNumbersAreIntegersInGeoJson)
{
  TempDir dir;
  // Track 0 shows that zero is a number and not an absent one. The value "12a" would pass for 12
  // if only its leading digits were read. Its entry has no position and still counts as a feature,
  // which makes five with the three of kLog.
  quartest::write_file(dir.file("audit.jsonl"),
                       kLog + entry("2026-12-22T15:04:08.000Z", "r", 0, 1, 2) + "\n" +
                           "{\"time\":\"2026-12-22T15:04:09Z\",\"device\":\"r\",\"id\":\"x\","
                           "\"classifiers\":{\"GEO-Pathfinder-trackid\":{\"value\":\"12a\"}}}\n");
  json_t *root = parsed(run(dir, "-o geojson " + dir.file("audit.jsonl")).out);
  ASSERT_TRUE(root);
  json_t *features = json_object_get(root, "features");
  ASSERT_EQ(json_array_size(features), 5u);
  const long long want[] = {1, 2, 3, 0};
  for (size_t i = 0; i < 4; ++i) {
    json_t *n = json_object_get(json_object_get(json_array_get(features, i), "properties"), "track_number");
    ASSERT_TRUE(json_is_integer(n)) << i;
    EXPECT_EQ(json_integer_value(n), want[i]);
  }
  // Not a number: null, not a text that looks like one.
  EXPECT_TRUE(json_is_null(json_object_get(json_object_get(json_array_get(features, 4), "properties"), "track_number")));
  json_decref(root);
}

TEST(QuarEvents, OneLineStringPerTrack)
{
  TempDir dir;
  // Track 7 of radar-a twice under two identities (a reused number), its
  // first identity's reports out of time order; track 7 of radar-b apart;
  // track 9 seen at one place; one report without a position.
  std::string log = entry("2026-12-22T10:00:02Z", "radar-a", 7, 48.2, 11.2, "\"cam-1\"") + "\n" +
                    entry("2026-12-22T10:00:00Z", "radar-a", 7, 48.0, 11.0, "\"cam-2\"") + "\n" +
                    entry("2026-12-22T10:00:01Z", "radar-b", 7, -1.0, -2.0) + "\n" +
                    entry("2026-12-22T10:00:03Z", "radar-a", 9, 10.0, 20.0) + "\n" +
                    entry("2026-12-22T10:00:04Z", "radar-a", 7, 48.3, 11.3, "\"cam-1\"") + "\n" +
                    entry("2026-12-22T16:00:00Z", "radar-a", 7, 50.0, 12.0, "\"cam-1\"", "id-7b") + "\n";
  quartest::write_file(dir.file("audit.jsonl"), log + "{\"time\":\"2026-12-22T10:00:05Z\",\"device\":\"radar-a\",\"id\":\"id-7\","
                                                      "\"classifiers\":{\"GEO-Pathfinder-trackid\":{\"value\":\"7\"}}}\n");
  Outcome out = run(dir, "-o tracks " + dir.file("audit.jsonl"));
  ASSERT_EQ(out.status, 0) << out.err;
  json_t *root = parsed(out.out);
  ASSERT_TRUE(root);
  EXPECT_STREQ(json_string_value(json_object_get(root, "type")), "FeatureCollection");
  json_t *features = json_object_get(root, "features");
  // Device and id together tell tracks apart: radar-a and radar-b both have an id-7, and number 7
  // of radar-a comes back as id-7b.
  ASSERT_EQ(json_array_size(features), 4u) << out.out;
  // For radar-a's id-7 the log gives longitudes 11.2, 11.0 and 11.3, which sorted by time become
  // 11.0, 11.2, 11.3. Its fourth report, at 10:00:05, has no position: it counts in reports and
  // moves last_time but adds no coordinate. cam-1 is named twice and counted once, so with cam-2
  // there are two witnesses.
  struct Want {
    const char *device, *id, *geometry;
    std::vector<std::pair<double, double>> coordinates;
    long long reports;
    const char *first, *last;
    size_t witnesses;
  } want[] = {
      {"radar-a", "id-7", "LineString", {{11.0, 48.0}, {11.2, 48.2}, {11.3, 48.3}}, 4, "2026-12-22T10:00:00Z",
       "2026-12-22T10:00:05Z", 2},
      {"radar-b", "id-7", "Point", {{-2.0, -1.0}}, 1, "2026-12-22T10:00:01Z", "2026-12-22T10:00:01Z", 2},
      {"radar-a", "id-9", "Point", {{20.0, 10.0}}, 1, "2026-12-22T10:00:03Z", "2026-12-22T10:00:03Z", 2},
      {"radar-a", "id-7b", "Point", {{12.0, 50.0}}, 1, "2026-12-22T16:00:00Z", "2026-12-22T16:00:00Z", 1},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    json_t *f = json_array_get(features, i);
    json_t *props = json_object_get(f, "properties");
    EXPECT_STREQ(json_string_value(json_object_get(props, "device")), want[i].device);
    EXPECT_STREQ(json_string_value(json_object_get(props, "track_id")), want[i].id);
    EXPECT_TRUE(json_is_integer(json_object_get(props, "track_number")));
    EXPECT_EQ(json_integer_value(json_object_get(props, "reports")), want[i].reports);
    EXPECT_STREQ(json_string_value(json_object_get(props, "first_time")), want[i].first);
    EXPECT_STREQ(json_string_value(json_object_get(props, "last_time")), want[i].last);
    EXPECT_EQ(json_array_size(json_object_get(props, "witnesses")), want[i].witnesses);
    json_t *g = json_object_get(f, "geometry");
    EXPECT_STREQ(json_string_value(json_object_get(g, "type")), want[i].geometry);
    json_t *c = json_object_get(g, "coordinates");
    // A Point holds one bare pair and a LineString a list of pairs; wrapping the bare pair lets
    // one loop read both. c is only borrowed up to here. "O" makes the new array hold its own
    // reference to the pair, and json_incref adds one in the other branch, so the json_decref
    // after the loop balances either way.
    if (want[i].coordinates.size() == 1)
      c = json_pack("[O]", c);
    else
      json_incref(c);
    ASSERT_EQ(json_array_size(c), want[i].coordinates.size());
    for (size_t k = 0; k < want[i].coordinates.size(); ++k) {
      EXPECT_DOUBLE_EQ(json_number_value(json_array_get(json_array_get(c, k), 0)), want[i].coordinates[k].first);
      EXPECT_DOUBLE_EQ(json_number_value(json_array_get(json_array_get(c, k), 1)), want[i].coordinates[k].second);
    }
    json_decref(c);
  }
  json_decref(root);
  EXPECT_EQ(run(dir, "--follow -o tracks x").status, 1);
}

TEST(QuarEvents, ReadsCompressedLogs)
{
  TempDir dir;
  const std::string plain = dir.file("audit.jsonl");
  quartest::write_file(plain, kLog);
  const Outcome want = run(dir, plain);
  ASSERT_EQ(want.status, 0);
  // One gzip member, and two one after another (logs joined with cat).
  const std::string half = kLog.substr(0, kLog.find("not json"));
  quartest::write_file(dir.file("a"), half);
  quartest::write_file(dir.file("b"), kLog.substr(half.size()));
  ASSERT_EQ(std::system(("gzip -c " + plain + " > " + plain + ".1.gz && gzip -c " + dir.file("a") + " > " +
                         dir.file("two.gz") + " && gzip -c " + dir.file("b") + " >> " + dir.file("two.gz"))
                            .c_str()),
            0);
  for (const std::string &file : {plain + ".1.gz", dir.file("two.gz")}) {
    Outcome got = run(dir, file);
    EXPECT_EQ(got.status, 0) << file << ": " << got.err;
    EXPECT_EQ(got.out, want.out) << file;
    EXPECT_EQ(got.err, want.err) << file;
    // And from standard input.
    got = run(dir, "< " + file);
    EXPECT_EQ(got.out, want.out) << file;
  }
  // Cut short: what was read is written, and the damage is an error.
  const std::string whole = quartest::read_file(plain + ".1.gz");
  // A gzip member ends with 8 bytes of checksum and length, so taking off 12 also removes the last
  // 4 bytes of compressed data.
  quartest::write_file(dir.file("cut.gz"), whole.substr(0, whole.size() - 12));
  Outcome cut = run(dir, dir.file("cut.gz"));
  EXPECT_EQ(cut.status, 2) << cut.err;
  EXPECT_NE(cut.err.find("cannot read"), std::string::npos) << cut.err;
  EXPECT_EQ(lines(cut.out).size(), 4u) << cut.out;
  // A compressed file is not followed.
  Outcome follow = run(dir, "--follow " + plain + ".1.gz");
  EXPECT_NE(follow.status, 0);
  EXPECT_NE(follow.err.find("compressed"), std::string::npos) << follow.err;
}

TEST(QuarEvents, BadUsageAndUnreadableFiles)
{
  TempDir dir;
  EXPECT_EQ(run(dir, "-o kml x").status, 1);
  EXPECT_EQ(run(dir, "--since yesterday x").status, 1);
  // A FeatureCollection is one JSON text that ends in "]}", and a follow, which runs until it is
  // stopped, has no point at which to write that.
  EXPECT_EQ(run(dir, "--follow -o geojson x").status, 1);
  EXPECT_EQ(run(dir, "--bogus").status, 1);
  Outcome missing = run(dir, dir.file("missing.jsonl"));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
  EXPECT_EQ(run(dir, "--help").status, 0);
}

TEST(QuarEvents, FollowsGrowthATornLineAndARotation)
{
  TempDir dir;
  const std::string path = dir.file("audit.jsonl");
  quartest::write_file(path, entry("2026-12-22T15:04:05.000Z", "r", 1, 1, 2) + "\n");
  sim_test::ChildProcess follow({QUAR_EVENTS_BINARY, "--follow", path});
  auto header = follow.read_line(5000);
  ASSERT_TRUE(header);
  auto first = follow.read_line(5000);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\tid-1\t"), std::string::npos) << *first;
  // A line written in two parts is read once whole.
  const std::string second = entry("2026-12-22T15:04:06.000Z", "r", 2, 1, 2);
  {
    std::ofstream out(path, std::ios::app);
    // The first 40 characters end inside the key "device", with no line break after them.
    out << second.substr(0, 40) << std::flush;
  }
  // Half a second for the program to meet the torn part by itself. Without the pause both parts
  // could arrive in one read, and the case would go untested.
  usleep(500000);
  {
    std::ofstream out(path, std::ios::app);
    out << second.substr(40) << "\n";
  }
  auto got = follow.read_line(5000);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\tid-2\t"), std::string::npos) << *got;
  // Rotated: the old file renamed, a new one at the path.
  ASSERT_EQ(std::rename(path.c_str(), dir.file("audit.jsonl.1").c_str()), 0);
  quartest::write_file(path, entry("2026-12-22T15:04:07.000Z", "r", 3, 1, 2) + "\n");
  // The very next line must be id-3, so the header is not printed again for the new file.
  got = follow.read_line(5000);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\tid-3\t"), std::string::npos) << *got;
  follow.signal(SIGTERM);
  ASSERT_TRUE(follow.wait_exit(5000));
  EXPECT_TRUE(follow.exited_with(0));
}

} // namespace
