// Radar faults through the real quar program: a radar that closes mid-line,
// sends garbage, NUL bytes, over-long lines or wrong checksums, goes silent,
// or refuses connections for a while.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_peer.h"
#include "nmea_sentence.h"
#include "quar_run.h"
#include "sentences.h"

using namespace sim_test;
using quar_test::LoopbackPeer;
using quar_test::PeerChunk;
using quar_test::PeerEnd;
using quar_test::PeerScript;

namespace {

using quartest::nmea_sentence;

std::string report(int track) { return nmea_sentence("RATTM," + std::to_string(track) + ",1,90,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A"); }

std::string radar(int port) { return radar_section("radar-1", port, "GEO_POSITION = [45.0, 10.0]\nASSOCIATED_DEVICES = [\"cam-1\"]"); }

PeerScript script(std::vector<std::string> chunks, PeerEnd end, int delay_ms = 20)
{
  PeerScript s;
  for (std::string &c : chunks)
    s.chunks.push_back({std::move(c), delay_ms});
  s.end = end;
  return s;
}

// Track numbers of the events in the file, in order.
std::vector<long> event_tracks(const std::string &path)
{
  std::vector<long> tracks;
  for (const Json &e : read_audit(path).events)
    tracks.push_back(std::stol(classifier_value(e.get(), "GEO-Pathfinder-trackid")));
  return tracks;
}

std::string shown(const std::vector<long> &tracks)
{
  std::string text;
  for (long t : tracks)
    text += std::to_string(t) + " ";
  return text;
}

// Every log line is one line: radar bytes never split or forge one.
void expect_log_lines_whole(const std::string &log)
{
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    EXPECT_EQ(line.rfind("[20", 0), 0u) << "log line not opened by a time stamp: " << line;
}

void stop_quar(QuarRun &quar, const TempDir &dir)
{
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(3000, elapsed));
  EXPECT_LT(elapsed, 1000) << "SIGTERM took " << elapsed << " ms";
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status() << "\n"
                                           << read_file(dir.file("quar.stderr"));
}

struct StreamCase {
  const char *name;
  std::vector<std::string> first_connection; // then the radar closes
  std::vector<long> tracks;                  // events expected from it, in order
  std::vector<std::string> log_texts;        // warnings expected in the host log
};

// Each stream is sent on the first connection, which the radar then closes;
// the second connection (after the host's pause) sends report 500 and stays
// open, so events must flow again after the fault.
TEST(E2eFaults, BrokenStreams)
{
  const std::string nul_line = std::string("\x01\xfe\x00garbage\x1b[2J\r\n", 16);
  const std::string nul_first = std::string("\0", 1) + report(90);
  const std::string overlong = "$RAXXX," + std::string(300, 'A') + "\r\n";
  const StreamCase cases[] = {
      {"closes mid-line", {report(1), "$RATTM,2,1,90,T,10.5,27"}, {1}, {"Could not parse RATTM msg: $RATTM,2,1,90,T,10.5,27"}},
      {"garbage with NUL and escape bytes", {nul_line, report(3)}, {3},
       {"Could not validate NMEA msg: \\x01\\xfe\\x00garbage\\x1b[2J\\r\\n\n"}},
      {"NUL before a sentence", {nul_first, report(4)}, {4}, {"Could not validate NMEA msg: \\x00$RATTM,90,1,90,T,"}},
      {"line longer than 254 bytes", {overlong, report(5)}, {5}, {"Could not validate NMEA msg: $RAXXX,AAAA"}},
      {"wrong checksum: warned, handled all the same",
       {pathfinder_sim::with_wrong_checksum(report(6)), report(7)},
       {6, 7},
       {"Could not validate NMEA msg: $RATTM,6,"}},
      {"report that does not parse", {nmea_sentence("RATTM,8,1,90,R,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A"), report(9)}, {9},
       {"Could not parse RATTM msg: $RATTM,8,"}},
  };
  for (const StreamCase &c : cases) {
    SCOPED_TRACE(std::string("case: ") + c.name);
    TempDir dir;
    LoopbackPeer peer(script(c.first_connection, PeerEnd::close));
    peer.set_script(1, script({report(500)}, PeerEnd::hold));
    ASSERT_TRUE(peer.ok()) << peer.error();
    QuarRun quar(dir, radar(peer.port()));
    ASSERT_TRUE(wait_for_lines(quar.events_path, c.tracks.size() + 1, 8000))
        << read_file(quar.events_path) << read_file(quar.log_path);
    wait_until_quiet(quar.events_path, 300, 2000);
    stop_quar(quar, dir);
    std::vector<long> expected = c.tracks;
    expected.push_back(500);
    EXPECT_EQ(event_tracks(quar.events_path), expected) << "got: " << shown(event_tracks(quar.events_path));
    std::string log = read_file(quar.log_path);
    for (const std::string &text : c.log_texts)
      EXPECT_NE(log.find(text), std::string::npos) << "missing '" << text << "' in:\n" << log;
    EXPECT_NE(log.find("Failed to read from socket"), std::string::npos) << log;
    expect_log_lines_whole(log);
    EXPECT_GE(peer.accepted(), 2u);
  }
}

// The simulator's faults through quar: garbage lines (random bytes with NUL,
// lines longer than 254 bytes), wrong checksums, connections closed after a
// number of lines. Every report with status T still makes exactly one event,
// counted per connection and target number.
TEST(E2eFaults, SimulatorFaultsLoseNoReport)
{
  struct {
    const char *name;
    std::vector<std::string> args;
    const char *log_text;
  } cases[] = {
      {"garbage every 7th line", {"--garbage-every", "7"}, "Could not validate NMEA msg: "},
      {"wrong checksum every 5th line", {"--bad-checksum-every", "5"}, "Could not validate NMEA msg: $RATTM,"},
      {"closed after 150 lines, with garbage", {"--close-after", "150", "--garbage-every", "9"}, "Failed to read from socket"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("case: ") + c.name);
    TempDir dir;
    std::vector<std::string> args{SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "400", "--targets", "4",
                                  "--duration", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess sim(args);
    auto first = sim.read_line(5000);
    ASSERT_TRUE(first);
    int port = listening_port(*first);
    ASSERT_GT(port, 0) << *first;
    QuarRun quar(dir, radar(port));
    std::map<long, long> expected;
    long total = 0;
    while (auto l = sim.read_line(15000)) {
      ClientSummary summary;
      if (parse_summary(*l, summary))
        for (const auto &[track, count] : summary.tracking) {
          expected[track] += count;
          total += count;
        }
      if (*l == "stopped")
        break;
    }
    ASSERT_TRUE(sim.wait_exit(5000));
    ASSERT_GT(total, 100);
    wait_for_lines(quar.events_path, static_cast<size_t>(total), 10000);
    wait_until_quiet(quar.events_path, 300, 3000);
    stop_quar(quar, dir);
    std::map<long, long> got;
    for (long t : event_tracks(quar.events_path))
      ++got[t];
    EXPECT_EQ(got, expected);
    std::string log = read_file(quar.log_path);
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log.substr(0, 3000);
    expect_log_lines_whole(log);
  }
}

// A radar that goes quiet does not hold up SIGTERM: neither after a whole
// line nor in the middle of one, where the reader must not sit on the half
// line for the socket's 5 s receive time-out.
struct QuietCase {
  const char *name;
  std::vector<std::string> chunks; // sent 20 ms apart, then the connection is held open
};

class QuietRadar : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietRadar, StillStopsWithinASecond)
{
  TempDir dir;
  LoopbackPeer peer(script(GetParam().chunks, PeerEnd::hold));
  ASSERT_TRUE(peer.ok());
  QuarRun quar(dir, radar(peer.port()));
  ASSERT_TRUE(wait_for_lines(quar.events_path, 1, 8000)) << read_file(quar.log_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop_quar(quar, dir);
  EXPECT_EQ(event_tracks(quar.events_path), std::vector<long>{1});
}

INSTANTIATE_TEST_SUITE_P(E2eFaults, QuietRadar,
                         ::testing::Values(QuietCase{"AfterAWholeLine", {report(1)}},
                                           QuietCase{"InsideALine", {report(1), "$RATTM,2,1,9"}}),
                         [](const ::testing::TestParamInfo<QuietCase> &case_info) { return std::string(case_info.param.name); });

// The rest of a line longer than the reader takes (253 bytes) is no sentence
// of its own, even when it looks like one.
TEST(E2eFaults, TailOfAnOverlongLineIsNoReport)
{
  TempDir dir;
  std::string head = "$RAXXX," + std::string(253 - 7, 'A');
  LoopbackPeer peer(script({head + report(66), report(67)}, PeerEnd::hold));
  ASSERT_TRUE(peer.ok());
  QuarRun quar(dir, radar(peer.port()));
  ASSERT_TRUE(wait_for_text(quar.events_path, "\"GEO-Pathfinder-trackid\":{\"value\":\"67\"}", 8000))
      << read_file(quar.events_path) << read_file(quar.log_path);
  wait_until_quiet(quar.events_path, 300, 2000);
  stop_quar(quar, dir);
  EXPECT_EQ(event_tracks(quar.events_path), std::vector<long>{67}) << "got: " << shown(event_tracks(quar.events_path));
}

// Log time stamp "[YYYY-MM-DDTHH:MM:SS.mmmZ]" in milliseconds of the day.
long long log_ms(const std::string &line)
{
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "[%*d-%*d-%*dT%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
    return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// No radar at first: the host retries after 1 s, then 2 s, ...; once the
// radar is there, events flow.
TEST(E2eFaults, RefusedConnectionsAreRetriedWithGrowingPause)
{
  TempDir dir;
  uint16_t port = quar_test::unused_loopback_port();
  ASSERT_NE(port, 0);
  QuarRun quar(dir, radar(port));
  // Three refused attempts: at 0 s, after the 1 s pause, after the 2 s pause.
  long long deadline = now_ms() + 8000;
  std::vector<long long> attempts;
  while (now_ms() < deadline) {
    attempts.clear();
    std::istringstream in(read_file(quar.log_path));
    std::string line;
    while (std::getline(in, line))
      if (line.find("Unable to connect to 127.0.0.1:" + std::to_string(port)) != std::string::npos)
        attempts.push_back(log_ms(line));
    if (attempts.size() >= 3)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(attempts.size(), 3u) << read_file(quar.log_path);
  long long first_pause = attempts[1] - attempts[0], second_pause = attempts[2] - attempts[1];
  EXPECT_GE(first_pause, 900) << read_file(quar.log_path);
  EXPECT_LE(first_pause, 1600) << read_file(quar.log_path);
  EXPECT_GE(second_pause, 1900) << read_file(quar.log_path);
  EXPECT_LE(second_pause, 2600) << read_file(quar.log_path);

  // Now the radar comes up on that port; the next attempt (after 4 s) connects.
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:" + std::to_string(port), "--targets", "2", "--interval",
                    "200", "--duration", "30"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first && listening_port(*first) == port) << (first ? *first : "no output");
  EXPECT_TRUE(wait_for_lines(quar.events_path, 4, 8000)) << read_file(quar.log_path);
  stop_quar(quar, dir);
}

// A radar that sends nothing but garbage cannot flood the host log: one
// place logs at most 10 lines a second for it, then counts the rest; the
// first lines keep their exact text, and --log-rate 0 lets every line through.
TEST(E2eFaults, GarbageFloodIsRateLimitedInTheHostLog)
{
  std::string garbage;
  for (int i = 0; i < 2000; ++i)
    garbage += "$RAGARBAGE," + std::to_string(i) + "*00\r\n";
  struct {
    std::vector<std::string> extra;
    size_t most, least;
  } cases[] = {{{}, 40, 10}, {{"--log-rate", "0"}, 2000, 2000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "default limit" : "no limit");
    TempDir dir;
    LoopbackPeer peer(script({garbage, report(1)}, PeerEnd::hold, 0));
    ASSERT_TRUE(peer.ok()) << peer.error();
    QuarRun quar(dir, radar(peer.port()), c.extra);
    ASSERT_TRUE(wait_for_lines(quar.events_path, 1, 8000)) << read_file(quar.log_path).substr(0, 3000);
    stop_quar(quar, dir);
    std::string log = read_file(quar.log_path);
    size_t lines = 0, pos = 0;
    while ((pos = log.find("Could not validate NMEA msg: $RAGARBAGE,", pos)) != std::string::npos) {
      ++lines;
      ++pos;
    }
    EXPECT_LE(lines, c.most) << log.substr(0, 3000);
    EXPECT_GE(lines, c.least) << log.substr(0, 3000);
    EXPECT_NE(log.find("Could not validate NMEA msg: $RAGARBAGE,0*00\\r\\n\n"), std::string::npos) << log.substr(0, 3000);
    if (c.extra.empty()) {
      // Every line left out is counted (at the latest at shutdown).
      unsigned long counted = 0;
      std::istringstream in(log);
      std::string line;
      while (std::getline(in, line)) {
        size_t at = line.find("pathfinder_sensor_loop: ");
        if (at != std::string::npos && line.find(" similar messages suppressed") != std::string::npos)
          counted += std::stoul(line.substr(at + 24));
      }
      EXPECT_EQ(lines + counted, 2000u) << log.substr(0, 3000);
    }
    expect_log_lines_whole(log);
  }
}

} // namespace
