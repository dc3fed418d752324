// quar -x against a running quar: the running devices, their states reached
// by real fixtures (a radar down, one that is a web server, one that comes
// back, one that closes in order), several clients at once, a client that
// vanishes mid-command, a second instance, a stale socket, a peer that is
// not quar's user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "control/control_protocol.h"
#include "control_test_util.h"
#include "loopback_peer.h"
#include "nmea_sentence.h"

namespace {

using control_test::device_row;
using control_test::eventually;
using control_test::quar_x;
using control_test::record_field;
using control_test::Sim;
using control_test::state_of;
using control_test::words;
using sim_test::ChildProcess;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;
using sim_test::wait_for_text;

// Keeps the lines of log that contain part and puts back the newline getline took, so both the
// size and the number of '\n' in the result grow with each match. "a 1\nb 2\na 3\n" with part "a "
// gives "a 1\na 3\n", which counts as 2; no match gives an empty string.
std::string log_lines_with(const std::string &log, const std::string &part)
{
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find(part) != std::string::npos)
      out += line + "\n";
  return out;
}

// One simulator feeds one device, and each question is a separate quar -x process on the same
// control path. The instance is stopped near the end because the last query depends on nobody
// answering there.
TEST(ControlExec, ShowsTheRunningDevicesAndRunsCommandsThere)
{
  TempDir dir;
  Sim sim({"--targets", "3", "--interval", "100", "--position", "48.1,11.5"});
  ASSERT_NE(sim.port, 0);
  QuarRun quar(dir, radar_section("radar-sim", sim.port));
  ASSERT_TRUE(wait_for_text(quar.log_path, "radar-sim: connected to 127.0.0.1:" + std::to_string(sim.port), 10000))
      << read_file(quar.log_path);
  // The connection is logged before the first event has to exist, so this waits until the counter
  // has left 0. Without it the checks below for lines read and events pushed could run too early.
  ASSERT_TRUE(eventually([&] { return quar_x(quar.control_path, {"device show radar-sim"}).out.find(
                                          "Events pushed:   0\n") == std::string::npos; },
                         5000));

  quartest::ProcessResult show = quar_x(quar.control_path, {"device show"});
  ASSERT_EQ(show.status, 0) << show.err;
  // The row is split at blanks, so index 0 is the device's name and the size has to be checked
  // before the fixed indexes are used. A column whose text held a blank would shift those behind
  // it.
  std::vector<std::string> row = words(device_row(show.out, "radar-sim"));
  ASSERT_GE(row.size(), 10u) << show.out;
  EXPECT_EQ(row[1], "Pathfinder") << show.out;
  EXPECT_EQ(row[2], "connected") << show.out;
  EXPECT_EQ(row[3], "1") << "one run: " << show.out;
  EXPECT_NE(row[5], "0") << "lines read: " << show.out;
  EXPECT_NE(row[6], "0") << "events pushed: " << show.out;
  EXPECT_EQ(row[8], "127.0.0.1:" + std::to_string(sim.port)) << show.out;
  EXPECT_NE(show.out.find("1 devices\n"), std::string::npos) << show.out;

  quartest::ProcessResult record = quar_x(quar.control_path, {"device show radar-sim"});
  ASSERT_EQ(record.status, 0) << record.err;
  EXPECT_EQ(record_field(record.out, "Interface"), "Pathfinder") << record.out;
  // rfind with position 0 can match only at the start, so a result of 0 means the field begins
  // with this text. The time behind it differs in each run and is left out.
  EXPECT_EQ(record_field(record.out, "State").rfind("connected since ", 0), 0u) << record.out;
  EXPECT_EQ(record_field(record.out, "Endpoint"), "127.0.0.1:" + std::to_string(sim.port)) << record.out;
  EXPECT_NE(record_field(record.out, "Connected since"), "-") << record.out;
  EXPECT_NE(record_field(record.out, "Last line"), "-") << record.out;
  EXPECT_EQ(record_field(record.out, "Runs"), "1 (0 restarts)") << record.out;
  EXPECT_EQ(record_field(record.out, "Warnings"), "0") << record.out;

  quartest::ProcessResult status = quar_x(quar.control_path, {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The pid ties the answer to the started process. A quar -x that finds no instance also ends
  // with status 0, so the exit status alone would not show who answered.
  EXPECT_NE(status.out.find("pid " + std::to_string(quar.process.pid())), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Devices: 1: 1 connected\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" in the last minute, "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Audit:   "), std::string::npos) << status.out;

  // Statuses: 0 done, 1 unknown command, usage or failure; typed bytes
  // come back escaped.
  struct Case {
    // Passed to one quar -x in this order, each behind its own -x.
    std::vector<std::string> commands;
    // The exit status of the whole client process, also when it ran several commands.
    int status;
    std::string out_has;
    std::string err_has;
  };
  // In the second case the command holds a real ESC byte, while the expected text has a doubled
  // backslash and so looks for the four characters \x1b. The last case sends two commands through
  // one client and looks for the output of the second.
  const Case cases[] = {
      {{"core show help"}, 0, "device debug", ""},
      {{"no\x1b[2Jsuch"}, 1, "No such command 'no\\x1b[2Jsuch'", "--exec 'no\\x1b[2Jsuch': no such command"},
      {{"device show a b"}, 1, "Usage: device show [<device>]", "bad usage"},
      {{"device show nobody"}, 1, "No device 'nobody'", "the command failed"},
      {{"core set debug 3 no_such_module"}, 1, "No module 'no_such_module' is loaded", ""},
      {{"device debug radar-sim maybe"}, 1, "Usage: device debug", ""},
      {{"status", "device show radar-sim"}, 0, "Interface:       Pathfinder", ""},
  };
  for (const Case &c : cases) {
    quartest::ProcessResult r = quar_x(quar.control_path, c.commands);
    EXPECT_EQ(r.status, c.status) << c.commands[0] << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.commands[0] << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.commands[0] << "\n" << r.err;
    // Checked for each case, since usage and error texts repeat what was typed, and a raw ESC
    // would act on the reader's terminal.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "raw ESC echoed: " << r.out;
  }

  // Several clients at once.
  std::vector<std::future<quartest::ProcessResult>> clients;
  // launch::async gives each client a thread of its own. The default policy may put the call off
  // until get(), and the six would then run one after another. The lambda refers to quar, which is
  // declared earlier and so outlives the futures.
  for (int i = 0; i < 6; ++i)
    clients.push_back(std::async(std::launch::async, [&] { return quar_x(quar.control_path, {"device show"}); }));
  for (auto &client : clients) {
    quartest::ProcessResult r = client.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(device_row(r.out, "radar-sim"), "") << r.out;
  }

  // Data dumps of one device, switched through the driver's option.
  quartest::ProcessResult on = quar_x(quar.control_path, {"device debug radar-sim on"});
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  // The exit status shows only that the switch was accepted; a received sentence in the log shows
  // that it reached the driver.
  EXPECT_TRUE(wait_for_text(quar.log_path, "Got to TCP: '$RATTM", 5000)) << "no dumps after 'on'";
  EXPECT_EQ(record_field(quar_x(quar.control_path, {"device show radar-sim"}).out, "Data dumps"), "on");
  EXPECT_EQ(quar_x(quar.control_path, {"device debug radar-sim off"}).status, 0);
  // Gives lines that were on their way at the switch time to reach the log before the size is
  // taken. The second wait then leaves room for new dumps to show up if the switch had no effect.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The size is in bytes of matching lines, so one more dump line makes the two readings differ.
  // Other log lines may still be added in between.
  size_t dumps = log_lines_with(read_file(quar.log_path), "Got to TCP").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(log_lines_with(read_file(quar.log_path), "Got to TCP").size(), dumps) << "dumps go on after 'off'";

  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0));
  struct stat st;
  EXPECT_NE(::stat(quar.control_path.c_str(), &st), 0) << "the socket is removed at the stop";
  // The same command line as before, now with nobody at the path: it succeeds but lists no
  // devices, because the client's own process has none.
  quartest::ProcessResult after = quar_x(quar.control_path, {"device show"});
  EXPECT_EQ(after.status, 0) << "with no instance, -x runs in a process of its own: " << after.err;
  EXPECT_NE(after.out.find("0 devices"), std::string::npos) << after.out;
}

// Real fixtures for each state: a radar down (nothing listens), a radar that
// is a web server (connected, silent), a radar that comes back, and one that
// closes its connection in order.
TEST(ControlStates, RealFixturesReachEachState)
{
  TempDir dir;
  // Both ports are picked while nothing listens on them. The first stays that way for the whole
  // test, the second is handed to a simulator further down.
  const int down_port = quar_test::unused_loopback_port();
  const int back_port = quar_test::unused_loopback_port();
  ASSERT_NE(down_port, 0);
  ASSERT_NE(back_port, 0);
  // A real web server on loopback: it waits for a request that never comes.
  ChildProcess web({"/usr/bin/env", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"}, "/dev/null");
  // Port 0 lets the system choose, so the port has to be read from the server's own message. The
  // -u option keeps python from holding that line back in its output buffer.
  std::optional<std::string> serving = web.read_line_starting("Serving HTTP on ", 10000);
  if (!serving)
    GTEST_SKIP() << "python3 -m http.server did not start";
  size_t port_at = serving->find(" port ");
  ASSERT_NE(port_at, std::string::npos) << *serving;
  const int web_port = std::atoi(serving->c_str() + port_at + 6);
  // This simulator closes connections itself but goes on listening, which lets the same device
  // show both an orderly close and a new connection.
  Sim closing({"--targets", "2", "--interval", "50", "--close-after", "6", "--position", "48.1,11.5"});
  ASSERT_NE(closing.port, 0);

  // All four devices run in one instance, so each state has to be reached while the others are in
  // theirs. The silence limit of 1 is what the log later prints as "1.0 s".
  QuarRun quar(dir,
               radar_section("radar-down", down_port) + radar_section("radar-web", web_port) +
                   radar_section("radar-back", back_port) + radar_section("radar-closing", closing.port),
               {"--silent-after", "1"});

  // Down: paused with the driver's reason and the time of the next try.
  ASSERT_TRUE(eventually([&] { return state_of(quar.control_path, "radar-down") == "paused"; }, 5000))
      << quar_x(quar.control_path, {"device show"}).out;
  // One record is kept and read several times, so the fields compared below belong to the same
  // moment.
  std::string down = quar_x(quar.control_path, {"device show radar-down"}).out;
  EXPECT_EQ(record_field(down, "Paused because"),
            "Unable to connect to 127.0.0.1:" + std::to_string(down_port) + ": Connection refused")
      << down;
  EXPECT_NE(record_field(down, "Next try").find(" UTC (in "), std::string::npos) << down;
  EXPECT_EQ(record_field(down, "Endpoint"), "127.0.0.1:" + std::to_string(down_port)) << down;
  // The refused connect is logged as a warning and counts here, unlike for the healthy device of
  // the first test, where the count is 0.
  EXPECT_NE(record_field(down, "Warnings"), "0") << down;

  // The web server: connected, then silent, logged once.
  ASSERT_TRUE(eventually([&] { return state_of(quar.control_path, "radar-web") == "silent"; }, 6000))
      << quar_x(quar.control_path, {"device show radar-web"}).out;
  EXPECT_TRUE(wait_for_text(quar.log_path, "radar-web: connected to 127.0.0.1:" + std::to_string(web_port), 1000));
  EXPECT_TRUE(wait_for_text(quar.log_path, "radar-web: no data for 1.0 s", 1000)) << read_file(quar.log_path);
  // No line ever came from this peer, so the silence is measured without a last line to start
  // from. The two zeros show that the device is silent from the beginning and did not fall quiet
  // later.
  std::string web_record = quar_x(quar.control_path, {"device show radar-web"}).out;
  EXPECT_EQ(record_field(web_record, "Lines read"), "0 (0 bytes)") << web_record;
  EXPECT_EQ(record_field(web_record, "Events pushed"), "0") << web_record;

  // The radar that closes in order: logged as such by the host, then back.
  EXPECT_TRUE(wait_for_text(quar.log_path, "radar-closing: connection lost after ", 8000)) << read_file(quar.log_path);
  // The wait matches only the start of the message, so the whole line is fetched again to check
  // the reason at its end.
  std::string closing_log = log_lines_with(read_file(quar.log_path), "radar-closing: connection lost");
  EXPECT_NE(closing_log.find(" up: closed by the radar (orderly close)"), std::string::npos) << closing_log;
  // The count includes the try that succeeds: the simulator still listens after closing, so the
  // first new attempt gets through and the line says "1 try".
  EXPECT_TRUE(wait_for_text(quar.log_path, "radar-closing: connected to 127.0.0.1:" + std::to_string(closing.port) +
                                                " after 1 try, down for ",
                            8000))
      << read_file(quar.log_path);

  // The radar that comes back: down at first, connected once it listens.
  ASSERT_TRUE(eventually([&] { return state_of(quar.control_path, "radar-back") == "paused"; }, 5000));
  // Started only after the device was seen paused, so at least one try has failed. With a given
  // port, Sim does not wait for the simulator's "listening on" line; the wait below covers its
  // start as well as the pause before the next try.
  Sim back({"--targets", "2", "--interval", "100", "--position", "48.1,11.5"}, back_port);
  ASSERT_TRUE(eventually([&] { return state_of(quar.control_path, "radar-back") == "connected"; }, 12000))
      << quar_x(quar.control_path, {"device show radar-back"}).out << read_file(quar.log_path);
  std::string back_log = log_lines_with(read_file(quar.log_path), "radar-back: connected to");
  EXPECT_NE(back_log.find("radar-back: connected to 127.0.0.1:" + std::to_string(back_port) + " after "),
            std::string::npos)
      << back_log;
  // At least one refused try and the one that succeeded make two or more, hence the plural here
  // and "1 try" for the radar that closed.
  EXPECT_NE(back_log.find(" tries, down for "), std::string::npos) << back_log;

  quartest::ProcessResult status = quar_x(quar.control_path, {"status"});
  // The total is fixed, but the split by state is not: the closing radar keeps changing. Only the
  // web server's silence is certain at this point.
  EXPECT_NE(status.out.find("Devices: 4: "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" silent"), std::string::npos) << status.out;

  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  // Read after the stop, so the log is complete and the checks below also cover the lines of the
  // shutdown.
  const std::string log = read_file(quar.log_path);
  // "no data" once while silent; every line of a device's thread names it.
  const std::string no_data = log_lines_with(log, "radar-web: no data for");
  EXPECT_EQ(std::count(no_data.begin(), no_data.end(), '\n'), 1) << "logged once while silent:\n" << no_data;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // A line has to begin with the bracket and the century of its time stamp; a message broken
    // over two lines would fail here on its second part.
    EXPECT_EQ(line.rfind("[20", 0), 0u) << line;
    EXPECT_NE(line.find("Z] "), std::string::npos) << "ISO 8601 UTC time stamp: " << line;
    // The driver's message does not start with the device's name, so the thread's tag in brackets
    // is what tells a reader which radar it is about.
    if (line.find("Unable to connect to 127.0.0.1:" + std::to_string(down_port)) != std::string::npos) {
      EXPECT_NE(line.find("] [radar-down] "), std::string::npos) << line;
    }
    if (line.find("radar-web: ") != std::string::npos && line.find("NOTICE") != std::string::npos) {
      EXPECT_NE(line.find("] [radar-web] "), std::string::npos) << line;
    }
    // The reverse check: lines from starting up belong to no device and must not carry a device's
    // tag.
    if (line.find("Loaded module") != std::string::npos || line.find("Control socket at") != std::string::npos) {
      EXPECT_EQ(line.find("] [radar-"), std::string::npos) << "not a device's thread: " << line;
    }
  }
}

// A radar that pauses longer than the silence limit and then sends again:
// silent once, then connected again, each logged once.
TEST(ControlStates, ARadarThatPausesIsSilentOnceThenConnectedAgain)
{
  TempDir dir;
  // Builds a report that differs only in its track number. The test sends the same track three
  // times, so what changes between the reports is their timing.
  auto report = [](int track) {
    return quartest::nmea_sentence("RATTM," + std::to_string(track) + ",1,90,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A");
  };
  // Of the two gaps in the script, 2200 is well over the 1 s silence limit and 100 is far below
  // it, so just one pause among the three reports is long enough to be noticed.
  quar_test::LoopbackPeer peer({{{report(1)}, {report(1), 2200}, {report(1), 100}}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  QuarRun quar(dir, radar_section("radar-pause", peer.port(), "GEO_POSITION = [48.1, 11.5]\n"),
               {"--silent-after", "1"});
  ASSERT_TRUE(wait_for_text(quar.log_path, "radar-pause: no data for 1.0 s", 6000)) << read_file(quar.log_path);
  // Asked once, without a retry: the silence is logged after about 1000 ms of a 2200 ms pause,
  // which leaves about 1200 ms for this query before data comes again.
  EXPECT_EQ(state_of(quar.control_path, "radar-pause"), "silent");
  ASSERT_TRUE(wait_for_text(quar.log_path, "radar-pause: data again after ", 6000)) << read_file(quar.log_path);
  ASSERT_TRUE(eventually([&] { return state_of(quar.control_path, "radar-pause") == "connected"; }, 3000));
  std::string record;
  // The record lives outside the lambda, so a failure prints what the last try saw, and the checks
  // below use that same snapshot.
  EXPECT_TRUE(eventually([&] {
    record = quar_x(quar.control_path, {"device show radar-pause"}).out;
    return record_field(record, "Events pushed") == "3";
  }, 3000)) << record;
  // Only the start is compared, because the number of bytes follows in the brackets.
  EXPECT_EQ(record_field(record, "Lines read").rfind("3 (", 0), 0u) << record;
  EXPECT_EQ(record_field(record, "Events pushed"), "3") << record;
  // Read as soon as the third event has shown. The peer sends nothing more after it, so the
  // connection is quiet again from here on, and the counts below are meant for the one pause in
  // the script.
  const std::string log = read_file(quar.log_path);
  const std::string silent = log_lines_with(log, "radar-pause: no data for");
  const std::string again = log_lines_with(log, "radar-pause: data again after");
  EXPECT_EQ(std::count(silent.begin(), silent.end(), '\n'), 1) << silent;
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 1) << again;
  // find gives the first position of each text, so this compares their order in the log; the
  // counts above make sure that both are there.
  EXPECT_LT(log.find("radar-pause: no data for"), log.find("radar-pause: data again after"));
}

// The raw socket: a client that asks and vanishes harms nothing; a frame
// over the limit ends only that client.
TEST(ControlSocket, AClientThatVanishesMidCommandHarmsNothing)
{
  TempDir dir;
  // The peer has no lines to send and keeps the connection, so the device is there to be listed
  // and adds nothing else to the test.
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  QuarRun quar(dir, radar_section("radar-a", peer.port()));
  ASSERT_TRUE(wait_for_text(quar.log_path, "Control socket at", 5000));

  // A listener whose accept queue is full: a probe of it waits for the
  // driver's 5 s send time-out.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so bind picks a free one and getsockname writes it back into a. The
  // fillers and the probe command both take it from there.
  socklen_t length = sizeof(a);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&a), &length), 0);
  // Nothing in this test calls accept, so a connection that gets into the queue stays there. With
  // a backlog of 0 the few fillers below are enough to fill it.
  ASSERT_EQ(::listen(silent, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect to a full queue would otherwise hold up the test itself. The
    // results are ignored: some of the four get in, the others stay in progress, and both serve
    // the purpose.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    fillers.push_back(c);
  }
  // The connects above return before they are settled; this gives the queue time to fill before
  // the probe starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  quartest::ProcessSpec how;
  how.args = {QUAR_BINARY, "--control", quar.control_path, "-x",
              "sensor probe pathfinder 127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  how.limit = std::chrono::milliseconds(300); // killed mid-command
  quartest::ProcessResult killed = quartest::run_process(how);
  // Both ends are accepted: killed at the limit, or finished with status 0 before it. What counts
  // is how the instance behaves afterwards.
  EXPECT_TRUE(killed.timed_out || killed.status == 0);

  // Writes the given bytes as they are and closes without reading, so quar may find the peer gone
  // when it answers. The address is zeroed and at most its size less one is copied, which keeps
  // the path terminated.
  auto raw_client = [&](const std::string &bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, quar.control_path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << std::strerror(errno);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd); // gone before the reply
  };
  // A request is the letter R, a length in four bytes with the highest first, then the text: 0x0b
  // is 11, the length of "device show". The count 5 has to be given, since a string built without
  // it would end at the first zero byte.
  raw_client(std::string("R\0\0\0\x0b", 5) + "device show");
  // Three of the five bytes that come before the text; the close then ends the frame before its
  // length is known.
  raw_client(std::string("R\0\0", 3)); // half a frame
  // The length reads as 4294967295, and no text follows it.
  raw_client(std::string("R\xff\xff\xff\xff", 5)); // a length over the limit

  // Served at once, while the vanished client's probe still runs.
  for (int i = 0; i < 3; ++i) {
    // The bound of 2000 ms is below the driver's 5 s time-out. The probe was started well under a
    // second ago, so a query that had to queue behind it would take over 4 s and fail here.
    long long asked = sim_test::now_ms();
    quartest::ProcessResult r = quar_x(quar.control_path, {"device show radar-a"});
    EXPECT_LT(sim_test::now_ms() - asked, 2000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record_field(r.out, "Device"), "radar-a") << r.out;
  }
  long long elapsed = 0;
  // Longer than the 5000 ms of the other tests, so that a stop which has to wait out the probe's 5
  // s still fits.
  EXPECT_TRUE(quar.terminate(8000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
  // The fillers stay open until quar has ended, so the queue remains full for as long as the probe
  // may run.
  for (int c : fillers)
    ::close(c);
  ::close(silent);
}

TEST(ControlSocket, ASecondInstanceIsRefusedAStaleSocketReplaced)
{
  TempDir dir;
  Sim sim({"--targets", "1", "--interval", "200"});
  ASSERT_NE(sim.port, 0);
  const std::string devices = radar_section("radar-a", sim.port);
  // Held by pointer so that this run can be dropped in the middle of the test, while dir, declared
  // before it, keeps the directory and the socket left in it.
  auto first = std::make_unique<QuarRun>(dir, devices);
  ASSERT_TRUE(wait_for_text(first->log_path, "Control socket at '" + first->control_path + "'", 5000));
  struct stat st{};
  // lstat looks at the entry itself and would not follow a link, so the type, mode and owner
  // checked below are those of the path quar made.
  ASSERT_EQ(::lstat(first->control_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the bits for the file type. 0660 lets the owner and the group connect and
  // nobody else, which the test with another user relies on.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());

  // A second instance on the same path does not start, naming the first.
  TempDir other;
  // The second instance gets a directory, audit file and log of its own, so the control path is
  // the only thing it shares with the first and the only reason to refuse it.
  sim_test::write_file(other.file("devices.ini"), devices);
  quartest::ProcessSpec second;
  second.args = {QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", other.file("devices.ini"), "-a", other.file("a.jsonl"),
                 "-l", other.file("q.log"), "--control", first->control_path};
  quartest::ProcessResult refused = quartest::run_process(second);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("another quar answers on '" + first->control_path + "' (quar "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("pid " + std::to_string(first->process.pid())), std::string::npos) << refused.err;
  // The refusal has to come before the devices start; otherwise two instances would be connected
  // to the same radar for a moment.
  EXPECT_EQ(read_file(other.file("q.log")).find("Device 'radar-a' started"), std::string::npos)
      << "the second instance started its devices";

  // Killed: its socket stays behind, and the next instance replaces it.
  first->process.signal(SIGKILL);
  // SIGKILL cannot be caught, so quar has no chance to remove its socket. The exit is awaited
  // because the path counts as stale only once nobody answers on it.
  ASSERT_TRUE(first->process.wait_exit(5000));
  ASSERT_EQ(::lstat(first->control_path.c_str(), &st), 0) << "a killed instance leaves its socket";
  // Copied first, as the string belongs to the object that the next line destroys.
  const std::string path = first->control_path;
  first.reset();
  TempDir third_dir;
  sim_test::write_file(third_dir.file("devices.ini"), devices);
  // Started as a child that keeps running, unlike the refused instances, which run to their end,
  // because it has to answer a query afterwards.
  ChildProcess third({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", third_dir.file("devices.ini"), "-a",
                      third_dir.file("a.jsonl"), "-l", third_dir.file("q.log"), "--control", path},
                     third_dir.file("stderr"), false);
  ASSERT_TRUE(wait_for_text(third_dir.file("q.log"), "Control socket: replaced the stale socket '" + path + "'", 5000))
      << read_file(third_dir.file("q.log")) << read_file(third_dir.file("stderr"));
  quartest::ProcessResult attached = quar_x(path, {"status"});
  // The pid shows that the new process answers on the old path; a client left to itself would
  // report its own.
  EXPECT_NE(attached.out.find("pid " + std::to_string(third.pid())), std::string::npos) << attached.out;

  // A path that is not a socket is left alone.
  TempDir fourth;
  sim_test::write_file(fourth.file("control"), "not a socket\n");
  sim_test::write_file(fourth.file("devices.ini"), devices);
  second.args = {QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", fourth.file("devices.ini"), "-a", fourth.file("a.jsonl"),
                 "-l", fourth.file("q.log"), "--control", fourth.file("control")};
  quartest::ProcessResult not_socket = quartest::run_process(second);
  EXPECT_EQ(not_socket.status, 1) << not_socket.err;
  EXPECT_NE(not_socket.err.find("exists and is not a socket; left alone"), std::string::npos) << not_socket.err;
  // The content is compared too, so a file that was emptied or made anew would be noticed.
  EXPECT_EQ(read_file(fourth.file("control")), "not a socket\n");
}

// What a peer of another user gets: as root, a child that becomes nobody.
TEST(ControlSocket, APeerThatIsNotTheOwnerIsRefused)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  Sim sim({"--targets", "1", "--interval", "200"});
  QuarRun quar(dir, radar_section("radar-a", sim.port));
  ASSERT_TRUE(wait_for_text(quar.log_path, "Control socket at", 5000));
  ::chmod(dir.path().c_str(), 0755);

  // As nobody: the file's mode (0660) keeps it out; with the file opened up,
  // the credential check does.
  auto as_nobody = [&](std::string &answer) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
      return -1;
    pid_t pid = ::fork();
    // The child has copies of dir, sim and quar. It ends with _exit, which skips their
    // destructors; a normal return would let it tear down what the parent still uses, and go on
    // with the tests a second time.
    if (pid == 0) {
      ::close(pipe_fds[0]);
      std::string out;
      // The order matters: once the user is changed, the process may no longer change its groups.
      // Dropping the supplementary groups is needed as well, or one of root's could still match
      // the group of the socket.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        out = "cannot become nobody";
      } else {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, quar.control_path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
          out = std::string("connect: ") + std::strerror(errno);
        } else {
          int32_t status = 0;
          std::string body;
          // The reply is read before anything is sent, since the refusal comes on connecting and
          // does not wait for a request.
          if (quar_control::read_reply(fd, status, body, 3000))
            out = "status " + std::to_string(status) + ": " + body;
          else
            out = "no reply";
          // Even asking anyway gets nothing run.
          quar_control::send_request(fd, quar_control::kRun, "core set debug 9");
          // A reply here would mean that the command was taken up, and would add "| ran:" to the
          // answer. The log is checked for the new debug level as a second witness.
          if (quar_control::read_reply(fd, status, body, 1000))
            out += " | ran: " + body;
        }
      }
      (void)!::write(pipe_fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[1024];
    ssize_t n;
    // The parent has closed its own write end, so read returns 0 once the child is gone. With that
    // end open the loop would never finish.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      answer.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  // First with the mode quar set: nobody is neither owner nor in the group, so the system turns
  // the connect down and quar never sees this peer.
  std::string by_mode;
  as_nobody(by_mode);
  EXPECT_EQ(by_mode, "connect: Permission denied");

  // With everyone let in by the mode, the connect succeeds and only quar's own check of the peer's
  // user and group is left.
  ASSERT_EQ(::chmod(quar.control_path.c_str(), 0666), 0);
  std::string by_credentials;
  as_nobody(by_credentials);
  // Compared up to the pid, which is the child's and differs each time.
  EXPECT_EQ(by_credentials.rfind("status " + std::to_string(quar_control::kRefused) + ": refused: pid ", 0), 0u)
      << by_credentials;
  EXPECT_NE(by_credentials.find("uid 65534, gid 65534 is not quar's user or group"), std::string::npos)
      << by_credentials;
  EXPECT_EQ(by_credentials.find("| ran:"), std::string::npos) << by_credentials;
  EXPECT_TRUE(wait_for_text(quar.log_path, "Control socket: refused a peer (pid ", 2000));
  EXPECT_NE(read_file(quar.log_path).find("uid 65534, gid 65534): not quar's user or group"), std::string::npos);
  EXPECT_EQ(read_file(quar.log_path).find("Core debug level is now 9"), std::string::npos);
}

// With stderr the journal's stream (JOURNAL_STREAM names its device and
// inode), each line starts with its syslog priority; otherwise it does not.
TEST(ControlLogs, JournalStreamLinesStartWithTheirPriority)
{
  TempDir dir;
  // Nothing listens on this port, so each run is sure to log a refused connect, the warning that
  // is looked for at the end.
  const int down_port = quar_test::unused_loopback_port();
  sim_test::write_file(dir.file("devices.ini"), radar_section("radar-down", down_port));
  // The two runs follow one another and share the devices file, the audit file and the control
  // path; each has its own file for stderr.
  for (bool journal : {true, false}) {
    const std::string err = dir.file(journal ? "journal.err" : "plain.err");
    // The file has to exist before quar starts, because its device and inode go into the
    // environment. The child must then write to this same file, as a new one would have another
    // inode.
    sim_test::write_file(err, "");
    struct stat st{};
    ASSERT_EQ(::stat(err.c_str(), &st), 0);
    // The variable is set in both runs, as device:inode. Only the first names the file behind
    // stderr, so the second shows that being set is not enough and the numbers have to match.
    std::vector<std::string> env;
    if (journal)
      env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    else
      env.push_back("JOURNAL_STREAM=1:1"); // another stream: not this stderr
    // The short duration makes quar stop by itself, so the log can be read in full after the exit.
    ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a", dir.file("a.jsonl"),
                       "--control", dir.file("control"), "--duration", "0.5"},
                      err, false, env);
    ASSERT_TRUE(quar.wait_exit(10000));
    const std::string log = read_file(err);
    std::istringstream in(log);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      if (!journal) {
        EXPECT_EQ(line.rfind("[20", 0), 0u) << line;
        continue;
      }
      // Picks the priority by the level in the line: 3 for errors, 4 for warnings, 5 for notices,
      // 6 for info and 7 for the rest. The level is searched with its brackets, so the bare word
      // in a message does not count: "<4>[20...] WARNING[..." passes.
      const char *expected = line.find("] WARNING[") != std::string::npos  ? "<4>[20"
                             : line.find("] NOTICE[") != std::string::npos ? "<5>[20"
                             : line.find("] INFO[") != std::string::npos   ? "<6>[20"
                             : line.find("] ERROR[") != std::string::npos  ? "<3>[20"
                                                                           : "<7>[20";
      EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
    }
    // An empty log would pass the loop above without a single check.
    EXPECT_GE(lines, 3) << log;
    if (journal) {
      // The loop accepts a log without warnings, so the presence of one is checked separately.
      EXPECT_NE(log.find("<4>["), std::string::npos) << "the refused connect is a warning:\n" << log;
    }
  }
}

} // namespace
