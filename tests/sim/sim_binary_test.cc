// Runs of the real pathfinder-sim binary on 127.0.0.1, read by test clients.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "nmea.h"
#include "shown.h"

using sim_test::ChildProcess;
using sim_test::LoopbackClient;

namespace {

using quartest::shown;

// Tests here start the simulator as a child process on a port the system picks, take the port from
// the first line it prints, and connect loopback clients to it. What the clients receive, what the
// process prints and how it exits are then compared with fixed expectations. Sim consumes that
// first line while it is being constructed, so later reads of the output begin after it. Its port
// stays 0 if no line arrives within 5 seconds, which is why tests check it before they connect.
struct Sim {
  // args is taken by value because the lambda puts the program and its listen address in front of
  // the test's own options before the process starts.
  explicit Sim(std::vector<std::string> args)
      : process([&] {
          args.insert(args.begin(), {SIM_BINARY, "--listen", "127.0.0.1:0"});
          return args;
        }())
  {
    if (auto line = process.read_line(5000))
      port = sim_test::listening_port(*line);
  }
  ChildProcess process;
  int port = 0;
};

// The length is passed along, so a line with a NUL byte inside is judged as a whole. The 1 asks
// for the checksum to be verified too.
bool valid(const std::string &line) { return nmea_validate(line.data(), line.size(), 1) == 0; }


TEST(SimBinary, FloodSendsPositionThenEveryReportValid)
{
  Sim sim({"--flood", "1000", "--targets", "3", "--duration", "30"});
  ASSERT_GT(sim.port, 0) << "no listening line";
  bool eof = false;
  std::string data;
  {
    LoopbackClient client(sim.port);
    ASSERT_TRUE(client.connected());
    // eof tells a close by the simulator from a read that ran into the 10 second limit. The client
    // itself is gone at the end of this block, before the summary line is waited for.
    data = client.read_all(10000, eof);
  }
  EXPECT_TRUE(eof) << "the flood must end with a close; got " << data.size() << " bytes";
  std::vector<std::string> lines = sim_test::split_lines(data);
  // One position line plus the 1000 reports.
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0].rfind("$RAGLL,", 0), 0u) << "first line: " << lines[0];
  nmea_RAGLL_message position{};
  EXPECT_EQ(nmea_RAGLL_parse(lines[0].c_str(), &position), 0) << "line: " << lines[0];
  // 1e-4 degrees is about 11 m of latitude, which leaves room for the rounding of minutes in the
  // sentence.
  EXPECT_NEAR(position.lat, 48.137, 1e-4);
  EXPECT_NEAR(position.lon, 11.575, 1e-4);
  size_t reports = 0;
  for (const std::string &line : lines) {
    EXPECT_TRUE(valid(line)) << "line: " << shown(line);
    if (line.rfind("$RATTM,", 0) == 0) {
      nmea_RATTM_message m{};
      EXPECT_EQ(nmea_RATTM_parse(line.c_str(), &m), 0) << "line: " << line;
      EXPECT_TRUE(m.track_id >= 1 && m.track_id <= 3) << "line: " << line;
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1000u);
  // The connect line and the summary both start with "client 0 ", so the first read has to take
  // the connect line out of the way for the second to get the summary.
  auto summary = sim.process.read_line_starting("client 0 ", 5000);
  ASSERT_TRUE(summary) << "no connect line";
  summary = sim.process.read_line_starting("client 0 ", 5000);
  ASSERT_TRUE(summary) << "no summary line";
  EXPECT_NE(summary->find("lines 1001 ragll 1 rattm 1000 lost 0"), std::string::npos) << *summary;
}

TEST(SimBinary, EachClientGetsItsOwnStream)
{
  Sim sim({"--targets", "2", "--interval", "50", "--duration", "30"});
  ASSERT_GT(sim.port, 0);
  LoopbackClient first(sim.port);
  ASSERT_TRUE(first.connected());
  // Waiting for this line before the second client connects fixes the numbering: first is client
  // 0, second the one after it.
  ASSERT_TRUE(sim.process.read_line_starting("client 0 ", 5000));
  LoopbackClient second(sim.port);
  ASSERT_TRUE(second.connected());
  // Track numbers of the second client start 10000 higher, so reports of the two streams cannot be
  // confused.
  for (auto [client, base] : {std::pair{&first, 0L}, std::pair{&second, 10000L}}) {
    // Seven lines are the position and three rounds of two targets.
    std::vector<std::string> lines = sim_test::split_lines(client->read_lines(7, 5000));
    ASSERT_EQ(lines.size(), 7u) << "client base " << base;
    EXPECT_EQ(lines[0].rfind("$RAGLL,", 0), 0u) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
      nmea_RATTM_message m{};
      ASSERT_EQ(nmea_RATTM_parse(lines[i].c_str(), &m), 0) << "line: " << lines[i];
      EXPECT_TRUE(valid(lines[i])) << "line: " << lines[i];
      EXPECT_EQ(m.track_id, base + 1 + static_cast<long>((i - 1) % 2)) << "line: " << lines[i];
    }
  }
}

TEST(SimBinary, ReplaySendsTheFileLinesThenCloses)
{
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/sim_replay_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/replay.nmea";
  {
    std::ofstream out(path, std::ios::binary);
    // The four lines end in CRLF, LF, LF and nothing. The replay must send each with CRLF and
    // leave its text alone, even where it is no valid sentence. The block closes the file, and so
    // flushes it, before the simulator opens it.
    out << "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n"
        << "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02\n"
        << "not nmea at all\n"
        << "$RAXYZ,last line without newline";
  }
  {
    Sim sim({"--replay", path, "--interval", "20", "--duration", "30"});
    ASSERT_GT(sim.port, 0);
    LoopbackClient client(sim.port);
    bool eof = false;
    std::string data = client.read_all(5000, eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(data,
              "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n"
              "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02\r\n"
              "not nmea at all\r\n"
              "$RAXYZ,last line without newline\r\n");
  }
  // The file goes first, as rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

// One run with fault options and the line counts it must give. The last three numbers are counted
// among the invalid lines only.
struct FaultCase {
  const char *name;
  std::vector<std::string> args;
  size_t lines;        // lines expected before the close
  size_t invalid;      // lines failing validation
  size_t bad_checksum; // of those, lines that pass without checksum check
  size_t with_nul;     // lines holding a NUL byte
  size_t overlong;     // lines longer than 254 bytes
};

TEST(SimBinary, FaultOptions)
{
  const FaultCase cases[] = {
      {"bad checksum every 10th", {"--flood", "99", "--bad-checksum-every", "10"}, 100, 10, 10, 0, 0},
      {"garbage every 10th", {"--flood", "89", "--garbage-every", "10"}, 99, 9, 0, 5, 4},
      {"close after 25", {"--flood", "1000", "--close-after", "25"}, 25, 0, 0, 0, 0},
      {"all at once", {"--flood", "50", "--garbage-every", "5", "--bad-checksum-every", "3", "--close-after", "40"},
       40, 8 + 11, 11, 4, 4},
  };
  for (const FaultCase &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--duration", "30"});
    Sim sim(args);
    ASSERT_GT(sim.port, 0) << "case: " << c.name;
    LoopbackClient client(sim.port);
    bool eof = false;
    std::vector<std::string> lines = sim_test::split_lines(client.read_all(10000, eof));
    EXPECT_TRUE(eof) << "case: " << c.name;
    EXPECT_EQ(lines.size(), c.lines) << "case: " << c.name;
    size_t invalid = 0, bad_checksum = 0, with_nul = 0, overlong = 0;
    for (const std::string &line : lines) {
      if (valid(line))
        continue;
      ++invalid;
      // Checked again without the checksum: a line that passes now had nothing else wrong with it,
      // which separates it from garbage.
      if (nmea_validate(line.data(), line.size(), 0) == 0)
        ++bad_checksum;
      if (line.find('\0') != std::string::npos)
        ++with_nul;
      if (line.size() > 254)
        ++overlong;
    }
    EXPECT_EQ(invalid, c.invalid) << "case: " << c.name;
    EXPECT_EQ(bad_checksum, c.bad_checksum) << "case: " << c.name;
    EXPECT_EQ(with_nul, c.with_nul) << "case: " << c.name;
    EXPECT_EQ(overlong, c.overlong) << "case: " << c.name;
  }
}

TEST(SimBinary, SigtermEndsItPromptlyWithClientsConnected)
{
  // No duration is given, so the test relies on the signal to end the process.
  Sim sim({"--targets", "1", "--interval", "1000"});
  ASSERT_GT(sim.port, 0);
  LoopbackClient client(sim.port);
  // Makes sure the client has been taken on before the signal is sent; otherwise the test might
  // stop a simulator with no clients.
  ASSERT_TRUE(sim.process.read_line_starting("client 0 ", 5000));
  long long start = sim_test::now_ms();
  sim.process.signal(SIGTERM);
  // The wait is longer than the one second demanded below, so a slow exit is reported as slow and
  // not as a hang.
  ASSERT_TRUE(sim.process.wait_exit(3000));
  EXPECT_LT(sim_test::now_ms() - start, 1000);
  // Status 0 also shows that the signal was handled: a process killed by SIGTERM has no exit
  // status.
  EXPECT_TRUE(sim.process.exited_with(0)) << "wait status " << sim.process.status();
}

TEST(SimBinary, BadUsageAndBusyPortFail)
{
  {
    ChildProcess bad({SIM_BINARY, "--targets", "many"}, "/dev/null");
    ASSERT_TRUE(bad.wait_exit(5000));
    EXPECT_TRUE(bad.exited_with(1)) << "wait status " << bad.status();
  }
  // Holds the port until the end of the test, so the second simulator finds it taken.
  Sim first({"--duration", "30"});
  ASSERT_GT(first.port, 0);
  ChildProcess second({SIM_BINARY, "--listen", "127.0.0.1:" + std::to_string(first.port)}, "/dev/null");
  ASSERT_TRUE(second.wait_exit(5000));
  EXPECT_TRUE(second.exited_with(1)) << "port " << first.port << " wait status " << second.status();
}

// A scenario that cannot be played stops the simulator before it listens,
// with status 1 and one line naming the file, the target and the field.
TEST(SimBinary, BadScenarioStopsItWithTheReason)
{
  quartest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string target = R"({"name": "tree", "waypoints": [[48.138, 11.574]]})";
  // This file is valid and sets a radar position, so its case can fail only through the clash with
  // --position.
  quartest::write_file(dir.file("good.json"), R"({"radar": {"position": [48.137, 11.575]}, "targets": [)" + target + "]}");
  quartest::write_file(dir.file("bad.json"), R"({"targets": [)" + target + R"(, {"name": "car", "speed_mps": -3, "waypoints": [[48.1, 11.5]]}]})");
  // message is the entire expected error output with its newline, so any further line fails the
  // case.
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--scenario", dir.file("bad.json")},
       "pathfinder-sim: " + dir.file("bad.json") +
           ": target 2 'car': speed_mps: -3 is out of range (metres per second, above 0 and at most 500)\n"},
      {{"--scenario", dir.file("missing.json")},
       "pathfinder-sim: cannot read " + dir.file("missing.json") + ": No such file or directory\n"},
      {{"--scenario", dir.path()}, "pathfinder-sim: cannot read " + dir.path() + ": Is a directory\n"},
      {{"--scenario", dir.file("good.json"), "--position", "48.1,11.5"},
       "pathfinder-sim: --position and the radar position of " + dir.file("good.json") + " exclude each other\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{SIM_BINARY, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess sim(argv, dir.file("stderr"));
    auto line = sim.read_line(5000);
    // *line is evaluated only when the check fails, and then line holds a value.
    EXPECT_FALSE(line) << "it listened: " << *line;
    // The process has to be gone before its error file is read, or the text might still be
    // incomplete.
    ASSERT_TRUE(sim.wait_exit(5000));
    EXPECT_TRUE(sim.exited_with(1)) << "wait status " << sim.status();
    EXPECT_EQ(quartest::read_file(dir.file("stderr")), c.message);
  }
}

} // namespace
