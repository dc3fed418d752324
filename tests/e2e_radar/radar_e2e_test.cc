// quar with the radar module, end to end: a devices file of several radars
// against scripted loopback radars (position from the file, position from
// $RAGLL, associated devices that are not an array, no address), and a
// simulator run whose every report must come out as exactly one event.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_peer.h"
#include "nmea_sentence.h"
#include "quar_run.h"
#include "sentences.h"

using namespace sim_test;
using quar_test::LoopbackPeer;
using quar_test::PeerEnd;
using quar_test::PeerScript;

namespace {

using quartest::nmea_sentence;

// A peer that sends the lines, 30 ms apart, then keeps the connection open.
PeerScript lines_then_hold(const std::vector<std::string> &lines)
{
  PeerScript script;
  for (const std::string &line : lines)
    script.chunks.push_back({line, 30});
  script.end = PeerEnd::hold;
  return script;
}

// "2026-12-22T15:04:05.123Z" for a count of milliseconds since 1970.
std::string iso_utc(long long ms)
{
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[24];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(text) + millis;
}

struct Expected {
  std::string device;
  std::string track;
  std::string lat, lng;
  std::vector<std::string> witnesses;
};

// Everything an event line holds, field by field.
void check_event(const json_t *event, const std::string &line, const Expected &e)
{
  SCOPED_TRACE("event: " + line);
  EXPECT_EQ(json_text(event, "device"), e.device);
  EXPECT_EQ(json_integer_value(json_object_get(event, "type")), 3);
  EXPECT_EQ(json_integer_value(json_object_get(event, "subtype")), 81);
  std::string id = json_text(event, "id");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '1') << "a time-based identity";
  EXPECT_EQ(classifier_value(event, "EVENT-SOURCE"), "sensor");
  EXPECT_EQ(classifier_value(event, "EVENT-DESTINATION"), "1");
  EXPECT_EQ(classifier_value(event, "GEO-target"), "target");
  std::string inited = classifier_value(event, "GEO-target", "inited_at");
  std::string created = classifier_value(event, "GEO-target", "created");
  ASSERT_EQ(inited.size(), 13u);
  ASSERT_EQ(created.size(), 13u);
  EXPECT_LE(inited, created);
  EXPECT_EQ(json_text(event, "time"), iso_utc(std::stoll(created)));
  EXPECT_EQ(classifier_value(event, "GEO-lat"), e.lat);
  EXPECT_EQ(classifier_value(event, "GEO-lng"), e.lng);
  EXPECT_EQ(classifier_value(event, "GEO-Pathfinder-trackid"), e.track);
  EXPECT_EQ(classifier_value(event, "message", "text"), "");
  EXPECT_EQ(json_object_size(json_object_get(event, "classifiers")), 7u);
  // The classifiers in the order they were added.
  const char *order[] = {"\"EVENT-SOURCE\"", "\"EVENT-DESTINATION\"", "\"GEO-target\"", "\"GEO-lat\"",
                         "\"GEO-lng\"", "\"GEO-Pathfinder-trackid\"", "\"message\""};
  size_t at = 0;
  for (const char *key : order) {
    size_t found = line.find(key, at);
    EXPECT_NE(found, std::string::npos) << key << " missing or out of order";
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(string_array(event, "witnesses"), e.witnesses);
  const json_t *snapshots = json_object_get(event, "snapshots");
  ASSERT_TRUE(json_is_array(snapshots));
  ASSERT_EQ(json_array_size(snapshots), e.witnesses.size());
  for (size_t i = 0; i < e.witnesses.size(); ++i) {
    const json_t *s = json_array_get(snapshots, i);
    EXPECT_EQ(json_text(s, "device"), e.witnesses[i]);
    EXPECT_EQ(json_integer_value(json_object_get(s, "retry")), 0);
  }
}

TEST(E2eRadar, SeveralRadarsThroughTheProgram)
{
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string report11 = nmea_sentence("RATTM,11,1,90,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A");
  const std::string lost11 = nmea_sentence("RATTM,11,1,90,T,10.5,270.0,T,0.50,3.2,N,,L,,123457.00,A");
  // Position from the devices file, two witnesses; the track is lost and comes back.
  LoopbackPeer geo(lines_then_hold({report11, report11, lost11, report11}));
  // Position from the radar: a report before it makes no event.
  LoopbackPeer gll(lines_then_hold({nmea_sentence("RATTM,5,2.5,0,T,3,0,T,0,0,K,,T,,101500.00,A"),
                                    nmea_sentence("RAGLL,4500.000,N,01000.000,E,101500.00,A,A"),
                                    nmea_sentence("RATTM,5,2.5,0,T,3,0,T,0,0,K,,T,,101501.00,A")}));
  // Associated devices that are not an array: the event is dropped with a warning.
  LoopbackPeer bad(lines_then_hold({nmea_sentence("RATTM,3,3,225,T,5,0,T,0,0,N,,T,,101500.00,A")}));
  // No associated devices: no witnesses.
  LoopbackPeer plain(lines_then_hold({nmea_sentence("RATTM,7,10,315,T,5,0,T,0,0,N,,T,,101500.00,A")}));
  for (LoopbackPeer *p : {&geo, &gll, &bad, &plain})
    ASSERT_TRUE(p->ok()) << p->error();

  std::string devices =
      radar_section("radar-geo", geo.port(),
                    "GEO_POSITION = [45.0, 10.0]\nASSOCIATED_DEVICES = [\"cam-a\", \"cam-b\"]") +
      radar_section("radar-gll", gll.port(), "ASSOCIATED_DEVICES = [\"cam-c\"]") +
      radar_section("radar-bad", bad.port(), "GEO_POSITION = [10.0, 20.0]\nASSOCIATED_DEVICES = {\"cam\": 1}") +
      radar_section("radar-plain", plain.port(), "GEO_POSITION = [52.0, -1.5]") +
      "[radar-noaddress]\ninterface = Pathfinder\nHTTP_PORT = 1\n";
  QuarRun quar(dir, devices);
  ASSERT_TRUE(quar.process.started());

  const size_t expected_events = 3 + 1 + 1;
  ASSERT_TRUE(wait_for_lines(quar.events_path, expected_events, 10000))
      << "events so far:\n" << read_file(quar.events_path) << "log:\n" << read_file(quar.log_path);
  ASSERT_TRUE(wait_for_text(quar.log_path, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '{\"cam\": 1}'", 5000))
      << read_file(quar.log_path);
  ASSERT_TRUE(wait_for_text(quar.log_path, "No 'DEVIP' attribute", 5000)) << read_file(quar.log_path);
  // Nothing more may come: give late events a moment to show up.
  wait_until_quiet(quar.events_path, 500, 3000);

  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(3000, elapsed));
  EXPECT_LT(elapsed, 1000) << "SIGTERM took " << elapsed << " ms";
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status() << "\n"
                                           << read_file(dir.file("quar.stderr"));

  AuditEvents audit = read_audit(quar.events_path);
  EXPECT_TRUE(audit.bad_lines.empty()) << "not JSON: " << (audit.bad_lines.empty() ? "" : audit.bad_lines[0]);
  ASSERT_EQ(audit.events.size(), expected_events) << read_file(quar.events_path);
  std::map<std::string, std::vector<size_t>> by_device;
  for (size_t i = 0; i < audit.events.size(); ++i)
    by_device[json_text(audit.events[i].get(), "device")].push_back(i);
  ASSERT_EQ(by_device["radar-geo"].size(), 3u);
  ASSERT_EQ(by_device["radar-gll"].size(), 1u);
  ASSERT_EQ(by_device["radar-plain"].size(), 1u);
  EXPECT_EQ(by_device.count("radar-bad"), 0u);
  EXPECT_EQ(by_device.count("radar-noaddress"), 0u);

  auto event = [&](const std::string &device, size_t n) { return audit.events[by_device[device][n]].get(); };
  auto line = [&](const std::string &device, size_t n) { return audit.lines[by_device[device][n]]; };
  for (size_t n = 0; n < 3; ++n)
    check_event(event("radar-geo", n), line("radar-geo", n),
                {"radar-geo", "11", "44.999998", "10.023528", {"cam-a", "cam-b"}});
  check_event(event("radar-gll", 0), line("radar-gll", 0), {"radar-gll", "5", "45.022458", "10.000000", {"cam-c"}});
  check_event(event("radar-plain", 0), line("radar-plain", 0), {"radar-plain", "7", "52.117485", "-1.691582", {}});

  // One identity per track until it is lost; a new one after.
  EXPECT_EQ(json_text(event("radar-geo", 0), "id"), json_text(event("radar-geo", 1), "id"));
  EXPECT_EQ(classifier_value(event("radar-geo", 0), "GEO-target", "inited_at"),
            classifier_value(event("radar-geo", 1), "GEO-target", "inited_at"));
  EXPECT_NE(json_text(event("radar-geo", 1), "id"), json_text(event("radar-geo", 2), "id"));
  EXPECT_LE(classifier_value(event("radar-geo", 1), "GEO-target", "created"),
            classifier_value(event("radar-geo", 2), "GEO-target", "inited_at"));
  // The report before the radar's position made the track but no event.
  EXPECT_LT(classifier_value(event("radar-gll", 0), "GEO-target", "inited_at"),
            classifier_value(event("radar-gll", 0), "GEO-target", "created"));
}

// The simulator's reports through quar: per target number exactly as many
// events as the simulator sent reports that should make one.
TEST(E2eRadar, SimulatorReportsBecomeEventsOneForOne)
{
  TempDir dir;
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "4", "--interval", "100", "--duration", "3"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  int port = listening_port(*first);
  ASSERT_GT(port, 0) << *first;
  QuarRun quar(dir, radar_section("radar-sim", port, "ASSOCIATED_DEVICES = [\"cam-1\"]"));

  ClientSummary summary;
  bool have = false;
  while (auto l = sim.read_line(10000)) {
    if (parse_summary(*l, summary) && summary.client == 0) {
      have = true;
      break;
    }
  }
  ASSERT_TRUE(have) << "no summary of client 0 from the simulator";
  ASSERT_TRUE(sim.wait_exit(5000));
  long expected = 0;
  for (const auto &[track, count] : summary.tracking)
    expected += count;
  ASSERT_GT(expected, 50);
  wait_for_lines(quar.events_path, static_cast<size_t>(expected), 10000);
  wait_until_quiet(quar.events_path, 300, 3000);
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(3000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status();

  AuditEvents audit = read_audit(quar.events_path);
  std::map<long, long> got;
  for (const Json &e : audit.events) {
    EXPECT_EQ(json_text(e.get(), "device"), "radar-sim");
    got[std::stol(classifier_value(e.get(), "GEO-Pathfinder-trackid"))]++;
  }
  EXPECT_EQ(got, summary.tracking) << "events per track differ from the reports sent";
  EXPECT_EQ(read_file(quar.log_path).find("Could not"), std::string::npos) << read_file(quar.log_path);
}

} // namespace
