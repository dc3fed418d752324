// The road of target reports and positions through the read loop, from a
// scripted loopback radar to the pushed audit entries.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_fixture.h"

namespace {

using pftest::CapturedEntry;
using pftest::FakeClockScope;
using pftest::LoopTest;
using pftest::rattm;
using pftest::nmea_sentence;

using Classifiers = std::vector<std::pair<std::string, std::string>>;

std::string six(double value)
{
  char text[64];
  snprintf(text, sizeof(text), "%.6f", value);
  return text;
}

// Builds the full classifier list in push order. The order matters because tests compare the list
// as a vector and also pick entries by index: 2 holds the two times, 3 the latitude, 4 the
// longitude and 5 the track number. inited and created are milliseconds since the epoch.
Classifiers expected_classifiers(const std::string &inited, const std::string &created, const std::string &lat,
                                 const std::string &lon, const std::string &track)
{
  return {
      {"EVENT-SOURCE", "{\"value\":\"sensor\"}"},
      {"EVENT-DESTINATION", "{\"value\":\"1\"}"},
      {"GEO-target", "{\"value\":\"target\",\"inited_at\":\"" + inited + "\",\"created\":\"" + created + "\"}"},
      {"GEO-lat", "{\"value\":\"" + lat + "\"}"},
      {"GEO-lng", "{\"value\":\"" + lon + "\"}"},
      {"GEO-Pathfinder-trackid", "{\"value\":\"" + track + "\"}"},
      {"message", "{\"text\":\"\"}"},
  };
}

TEST_F(LoopTest, RoadOfOneReport)
{
  // The clock is fixed before the sensor and the loop exist, so the times in the event are known
  // beforehand. 1766000000 s and 123456 us become 1766000000123 in the classifiers, the last 456
  // us being cut, while the entry's own time keeps its microseconds. On a new track inited_at and
  // created are equal.
  FakeClockScope clock(1766000000, 123456);
  const std::string line = pftest::nmea_sentence(pftest::kRattm7);
  start_peer_lines({line});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}, {"ASSOCIATED_DEVICES", "[\"cam-a\", \"cam-b\"]"}});

  EXPECT_EQ(run_to_end(), 0);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 1u) << "input: " << line << log_.dump();
  const CapturedEntry &e = entries[0];
  pathfinder_track *track = find_track(7);
  ASSERT_NE(track, nullptr);
  const std::string uuid = pftest::uuid_text(track->uuid);
  EXPECT_EQ(track->last_seen, 1766000000);
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);

  EXPECT_EQ(e.device, "00a1") << pftest::describe(e);
  EXPECT_EQ(e.type, 3) << pftest::describe(e);
  EXPECT_EQ(e.subtype, 81) << pftest::describe(e);
  EXPECT_EQ(e.id, uuid) << pftest::describe(e);
  EXPECT_EQ(e.id.size(), 36u) << pftest::describe(e);
  EXPECT_EQ(e.time.tv_sec, 1766000000) << pftest::describe(e);
  EXPECT_EQ(e.time.tv_usec, 123456) << pftest::describe(e);
  EXPECT_EQ(e.classifiers,
            expected_classifiers("1766000000123", "1766000000123", "44.999998", "10.023528", "7"))
      << pftest::describe(e);
  EXPECT_EQ(e.witnesses, (std::vector<std::string>{"cam-a", "cam-b"})) << pftest::describe(e);
  EXPECT_EQ(e.snapshots, (std::vector<std::pair<std::string, int>>{{"cam-a", 0}, {"cam-b", 0}}))
      << pftest::describe(e);
  // Witness and snapshot alternate for each device, in the attribute's order; the separate lists
  // above could not show that.
  EXPECT_EQ(e.trace, "W:cam-a S:cam-a:0 W:cam-b S:cam-b:0") << pftest::describe(e);

  // The only warning is the end of the connection.
  auto warnings = driver_messages(4);
  ASSERT_EQ(warnings.size(), 1u) << log_.dump();
  EXPECT_EQ(warnings[0].rfind("Failed to read from socket: ", 0), 0u) << log_.dump();
  EXPECT_EQ(sensor()->fd, -1);
}

TEST_F(LoopTest, SecondReportKeepsIdentityTime)
{
  // Two reports of one track: the same identity and "inited_at"; "created"
  // follows the clock. The second report comes a second later, after the
  // test has moved the clock.
  FakeClockScope clock(1766000000, 5000);
  start_peer({{rattm(3), 0}, {rattm(3), 1000}});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  {
    pftest::LoopRun run(sensor());
    // The first entry must be captured before the clock moves, or it too would carry the later
    // time; the real pause of 1000 ms before the second report leaves room for that. 5000 us count
    // as 5 ms, so the second created is 1766000000005 + 7000 = 1766000007005.
    ASSERT_TRUE(audit_.wait_for(1, 3000)) << log_.dump();
    pftest::fake_clock_advance(7);
    run.finish(5000);
  }
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 2u) << log_.dump();
  EXPECT_EQ(entries[0].id, entries[1].id);
  for (const auto &e : entries)
    EXPECT_NE(e.classifiers[2].second.find("\"inited_at\":\"1766000000005\""), std::string::npos)
        << pftest::describe(e);
  EXPECT_NE(entries[0].classifiers[2].second.find("\"created\":\"1766000000005\""), std::string::npos)
      << pftest::describe(entries[0]);
  EXPECT_NE(entries[1].classifiers[2].second.find("\"created\":\"1766000007005\""), std::string::npos)
      << pftest::describe(entries[1]);
}

struct PositionCase {
  const char *name;
  std::string line;
  bool validation_warning;
};

class LoopPositionTest : public LoopTest, public ::testing::WithParamInterface<PositionCase> {};

// The sensor starts without a position, so the event for number 4 can exist only if the RAGLL line
// before it set one. The expected values come from the driver's own parser and
// pathfinder_target_position, fed with the report's range of 1.0 nautical miles and bearing of 90
// degrees. The same parser on the same text allows an exact comparison of doubles.
TEST_P(LoopPositionTest, RagllSetsPositionForEvents)
{
  const PositionCase &c = GetParam();
  FakeClockScope clock(1766000000, 0);
  start_peer_lines({c.line, rattm(4)});
  make_sensor();

  EXPECT_EQ(run_to_end(), 0) << "input: " << c.line;
  nmea_RAGLL_message parsed;
  std::memset(&parsed, 0, sizeof(parsed));
  ASSERT_EQ(nmea_RAGLL_parse(c.line.c_str(), &parsed), 0) << "input: " << c.line;
  EXPECT_EQ(sensor()->radar_lat, parsed.lat) << "input: " << c.line;
  EXPECT_EQ(sensor()->radar_lon, parsed.lon) << "input: " << c.line;

  double lat, lon;
  pathfinder_target_position(parsed.lat, parsed.lon, 1.0, 'N', 90.0, &lat, &lon);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 1u) << "input: " << c.line << "\n" << log_.dump();
  EXPECT_EQ(entries[0].classifiers[3].second, "{\"value\":\"" + six(lat) + "\"}") << "input: " << c.line;
  EXPECT_EQ(entries[0].classifiers[4].second, "{\"value\":\"" + six(lon) + "\"}") << "input: " << c.line;

  std::vector<std::string> expected;
  // Validation only warns: the line with the bad checksum is still parsed and its position used.
  if (c.validation_warning)
    expected.push_back("Could not validate NMEA msg: " + c.line + "\n");
  auto warnings = driver_messages(4);
  ASSERT_FALSE(warnings.empty());
  warnings.pop_back(); // the end of the connection
  EXPECT_EQ(warnings, expected) << "input: " << c.line << "\n" << log_.dump();
}

// 4807.038,N means 48 degrees and 7.038 minutes, or 48 + 7.038 / 60 = 48.1173 degrees. Status V,
// which marks the data as not valid, does not keep the position from being used.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoopPositionTest,
    ::testing::Values(PositionCase{"north_east", nmea_sentence(pftest::kRagll), false},
                      PositionCase{"status_V", nmea_sentence("RAGLL,4807.038,N,01131.000,E,123519,V,N"), false},
                      PositionCase{"south_west", nmea_sentence("RAGLL,3354.000,S,15112.000,W,010203,A,A"), false},
                      PositionCase{"bad_checksum", pftest::nmea_sentence_bad_checksum(pftest::kRagll), true}),
    [](const ::testing::TestParamInfo<PositionCase> &param_info) { return std::string(param_info.param.name); });

// The first reports for 8 and 9 come before a position is known: both enter the table, neither
// makes an event, and each logs one skip. After the RAGLL line the second report for 8 makes the
// only event without adding a track. option_debug is set because the skip message is logged at
// level 0.
TEST_F(LoopTest, NoEventWhilePositionUnsetButTableUpdated)
{
  option_debug = 4;
  start_peer_lines({rattm(8), rattm(9), nmea_sentence(pftest::kRagll), rattm(8)});
  make_sensor();
  EXPECT_EQ(run_to_end(), 0);
  EXPECT_EQ(track_count(), 2u);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 1u) << "only the report after the position: " << log_.dump();
  EXPECT_EQ(entries[0].classifiers[5].second, "{\"value\":\"8\"}");
  size_t skipped = 0;
  for (const auto &line : log_.lines())
    if (line.message == "Radar does not have geo position. Skipping events creation\n") {
      skipped++;
      EXPECT_EQ(line.level, 0);
      EXPECT_EQ(line.function, "pathfinder_create_event");
    }
  EXPECT_EQ(skipped, 2u) << log_.dump();
}

// Traced by line: 5 makes a track and an event; 5 with status L removes that track without an
// event; 6 with status L is unknown, so it makes a track and an event like a normal report; 5
// again finds no track and gets a new one. That gives three events and leaves 6 and 5 in the
// table.
TEST_F(LoopTest, LostKnownAndUnknownNumbers)
{
  start_peer_lines({rattm(5), rattm(5, 'L'), rattm(6, 'L'), rattm(5)});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  EXPECT_EQ(run_to_end(), 0);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 3u) << log_.dump();
  EXPECT_EQ(entries[0].classifiers[5].second, "{\"value\":\"5\"}");
  EXPECT_EQ(entries[1].classifiers[5].second, "{\"value\":\"6\"}") << "a lost report of an unknown number";
  EXPECT_EQ(entries[2].classifiers[5].second, "{\"value\":\"5\"}");
  EXPECT_NE(entries[0].id, entries[2].id) << "a number that came back has a new identity";
  EXPECT_EQ(track_count(), 2u);
}

TEST_F(LoopTest, UnparsableLinesWarnAndChangeNothing)
{
  // All three sentences are built with a correct checksum, so validation passes and it is the
  // parser that refuses them. The third has R instead of T after the bearing, which makes the
  // bearing relative and not true.
  const std::string bad_ttm = nmea_sentence("RATTM,seven,1.0,90.0,T,5.0,180.0,T,0.5,10.0,N,,T,,123519.00,A");
  const std::string bad_gll = nmea_sentence("RAGLL,north,N,east,E,123519,A,A");
  const std::string relative = nmea_sentence("RATTM,07,1.0,90.0,R,5.0,180.0,T,0.5,10.0,N,,T,,123519.00,A");
  start_peer_lines({bad_ttm, bad_gll, relative});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  EXPECT_EQ(run_to_end(), 0);
  EXPECT_EQ(audit_.size(), 0u);
  EXPECT_EQ(track_count(), 0u);
  EXPECT_EQ(sensor()->radar_lat, 45.0);
  EXPECT_EQ(sensor()->radar_lon, 10.0);
  auto warnings = driver_messages(4);
  ASSERT_EQ(warnings.size(), 4u) << log_.dump();
  EXPECT_EQ(warnings[0], "Could not parse RATTM msg: " + bad_ttm + "\n");
  EXPECT_EQ(warnings[1], "Could not parse RAGLL msg: " + bad_gll + "\n");
  EXPECT_EQ(warnings[2], "Could not parse RATTM msg: " + relative + "\n");
}

// Lines are dropped in two ways: a well-formed sentence of another talker or type goes without a
// word, while a line with something before the dollar sign, or one cut short, is warned about. A
// report behind a leading x or space must not be found by searching for it.
TEST_F(LoopTest, OtherTalkersAndLatePrefixesAreDropped)
{
  struct Line {
    std::string text;
    bool invalid; // framing refused by validation
  };
  const Line lines[] = {
      {nmea_sentence("GPGLL,4807.038,N,01131.000,E,123519,A,A"), false},
      {nmea_sentence("IITTM,07,1.0,90.0,T,5.0,180.0,T,0.5,10.0,N,,T,,123519.00,A"), false},
      {nmea_sentence("RATLL,01,4807.038,N,01131.000,E,T1,123519,T,"), false},
      {"x" + nmea_sentence(pftest::kRattm7), true},
      {" " + nmea_sentence(pftest::kRagll), true},
      {"$RATT\r\n", true},
      {"\r\n", true},
  };
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (const auto &l : lines) {
    texts.push_back(l.text);
    if (l.invalid)
      expected.push_back("Could not validate NMEA msg: " + l.text + "\n");
  }
  start_peer_lines(texts);
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  EXPECT_EQ(run_to_end(), 0);
  EXPECT_EQ(audit_.size(), 0u);
  EXPECT_EQ(track_count(), 0u);
  EXPECT_EQ(sensor()->radar_lat, 45.0);
  auto warnings = driver_messages(4);
  ASSERT_FALSE(warnings.empty());
  warnings.pop_back();
  EXPECT_EQ(warnings, expected) << log_.dump();
  EXPECT_TRUE(driver_messages(0).empty()) << log_.dump();
}

TEST_F(LoopTest, LinesSplitAcrossSegmentsAndLongLines)
{
  // A sentence that arrives in pieces is one line; a line longer than the
  // read size is cut into reads of at most 253 bytes, none of which parses.
  const std::string line = rattm(12);
  const std::string longline = "$RATTM," + std::string(400, '1') + "\r\n";
  // The first sentence goes out as 10 bytes and, 30 ms later, the rest. The long line has 7 + 400
  // + 2 = 409 bytes, more than one read holds. Number 13 shows that reading recovers at the next
  // line.
  start_peer({{line.substr(0, 10), 0}, {line.substr(10), 30}, {longline, 0}, {rattm(13), 0}});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  EXPECT_EQ(run_to_end(), 0);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 2u) << log_.dump();
  EXPECT_EQ(entries[0].classifiers[5].second, "{\"value\":\"12\"}");
  EXPECT_EQ(entries[1].classifiers[5].second, "{\"value\":\"13\"}");
  for (const auto &message : driver_messages(4)) {
    if (message.rfind("Could not", 0) == 0) {
      // A message is the prefix, at most 253 bytes of the read and one line feed, hence the + 1.
      EXPECT_LE(message.size(), std::string("Could not validate NMEA msg: ").size() + 253 + 1) << message;
    }
  }
}

TEST_F(LoopTest, TailOfAnOverlongLineIsNoReport)
{
  // The first read of a long line takes 253 bytes; what follows up to the
  // line feed belongs to the same line, even when it reads like a report.
  const std::string head = "$RAXXX," + std::string(253 - 7, 'A');
  const std::string twice = head + std::string(253, 'B') + rattm(21);
  start_peer({{head + rattm(20), 0}, {twice, 0}, {rattm(22), 0}});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  EXPECT_EQ(run_to_end(), 0);
  auto entries = audit_.entries();
  ASSERT_EQ(entries.size(), 1u) << log_.dump();
  EXPECT_EQ(entries[0].classifiers[5].second, "{\"value\":\"22\"}") << log_.dump();
  // Only each line's first read is validated.
  size_t warnings = 0;
  for (const auto &message : driver_messages(4))
    if (message.rfind("Could not validate NMEA msg: $RAXXX", 0) == 0)
      warnings++;
  EXPECT_EQ(warnings, 2u) << log_.dump();
}

// ---- associated devices -------------------------------------------------------

struct AssociatedCase {
  const char *name;
  std::optional<std::string> value; // the attribute, or absent
  bool pushed;
  std::string trace;
  std::vector<std::string> witnesses;
};

class LoopAssociatedTest : public LoopTest, public ::testing::WithParamInterface<AssociatedCase> {};

// The attribute is judged anew for each report, so two reports against a bad value give the same
// warning twice and no event. The track table does not depend on it: both tracks are there in
// either case.
TEST_P(LoopAssociatedTest, WitnessesSnapshotsOrWarning)
{
  const AssociatedCase &c = GetParam();
  std::vector<pftest::Attr> extra = {{"GEO_POSITION", "[45.0, 10.0]"}};
  if (c.value)
    extra.push_back({"ASSOCIATED_DEVICES", *c.value});
  start_peer_lines({rattm(1), rattm(2)});
  make_sensor(extra);
  EXPECT_EQ(run_to_end(), 0);
  const std::string input = c.value ? *c.value : "(absent)";
  auto entries = audit_.entries();
  auto warnings = driver_messages(4);
  ASSERT_FALSE(warnings.empty());
  warnings.pop_back(); // the end of the connection
  if (c.pushed) {
    ASSERT_EQ(entries.size(), 2u) << "input: " << input << "\n" << log_.dump();
    for (const auto &e : entries) {
      EXPECT_EQ(e.trace, c.trace) << "input: " << input;
      EXPECT_EQ(e.witnesses, c.witnesses) << "input: " << input;
      EXPECT_EQ(e.snapshots.size(), c.witnesses.size()) << "input: " << input;
      EXPECT_EQ(e.classifiers.size(), 7u) << "input: " << input;
    }
    EXPECT_TRUE(warnings.empty()) << "input: " << input << "\n" << log_.dump();
  } else {
    EXPECT_EQ(entries.size(), 0u) << "input: " << input;
    // Reads the value without asking whether it is there, so a case without one must have pushed
    // set.
    const std::string warning = "Failed to parse 'ASSOCIATED_DEVICES' attribute: '" + *c.value + "'\n";
    EXPECT_EQ(warnings, (std::vector<std::string>{warning, warning})) << "input: " << input << "\n" << log_.dump();
  }
  EXPECT_EQ(track_count(), 2u) << "input: " << input;
}

// An absent attribute and an empty array both mean no devices and still give events, but an empty
// text is not JSON and blocks them. So does valid JSON of another kind: an object, a string or a
// number. Inside an array an element that is not a string is passed over, so [7, "B"] leaves only
// B.
INSTANTIATE_TEST_SUITE_P(
    Values, LoopAssociatedTest,
    ::testing::Values(
        AssociatedCase{"absent", std::nullopt, true, "", {}},
        AssociatedCase{"empty_array", "[]", true, "", {}},
        AssociatedCase{"one", "[\"cam-a\"]", true, "W:cam-a S:cam-a:0", {"cam-a"}},
        AssociatedCase{"three", "[\"A\", \"B\", \"C\"]", true, "W:A S:A:0 W:B S:B:0 W:C S:C:0", {"A", "B", "C"}},
        AssociatedCase{"non_string_element", "[7, \"B\"]", true, "W:B S:B:0", {"B"}},
        AssociatedCase{"not_json", "cam-a, cam-b", false, "", {}},
        AssociatedCase{"empty_text", "", false, "", {}},
        AssociatedCase{"object", "{\"cam-a\": 1}", false, "", {}},
        AssociatedCase{"string", "\"cam-a\"", false, "", {}},
        AssociatedCase{"number", "5", false, "", {}},
        AssociatedCase{"control_bytes", "\x1b[31m\r\n", false, "", {}}),
    [](const ::testing::TestParamInfo<AssociatedCase> &param_info) { return std::string(param_info.param.name); });

} // namespace
