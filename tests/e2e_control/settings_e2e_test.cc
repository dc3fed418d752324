// The settings file (--conf) of a running quar: its keys in force as the
// long options would be, the command line over them, quar -x finding the
// control socket the file names, and a file with a mistake starting nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control_test_util.h"

namespace {

using control_test::eventually;
using control_test::Sim;
using sim_test::ChildProcess;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;
using sim_test::wait_for_text;

// The port of "HTTP server on http://127.0.0.1:PORT" in the log; 0 until then.
int http_port(const std::string &log)
{
  const std::string head = "HTTP server on http://127.0.0.1:";
  size_t at = log.find(head);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + head.size());
}

// The status line of a GET / on 127.0.0.1:port; "" when nothing answers.
std::string http_status_line(int port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n;
      while (reply.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

TEST(SettingsFile, ItsKeysRunTheServiceAndTheCommandLineWins)
{
  TempDir dir;
  Sim sim({"--targets", "1", "--interval", "100"});
  ASSERT_NE(sim.port, 0);
  sim_test::write_file(dir.file("devices.ini"), radar_section("radar-conf", sim.port, "GEO_POSITION = [48.1, 11.5]\n"));
  const std::string conf = dir.file("quar.conf");
  sim_test::write_file(conf, "; as a service would have it\n[program]\nconfig = " + dir.file("devices.ini") +
                                 "\nlog = " + dir.file("quar.log") + "\ncontrol = " + dir.file("control-file") +
                                 "\n[audit]\naudit = " + dir.file("events.jsonl") +
                                 "\n[http]\nhttp = 127.0.0.1:0\nhttp-open-loopback = yes\nhttp-trail = 5\n");

  // The file alone: every key in force (the devices, both logs, the
  // control socket and the HTTP server it names).
  {
    ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--conf", conf}, dir.file("stderr-1"), false);
    ASSERT_TRUE(wait_for_text(dir.file("quar.log"), "radar-conf: connected to", 10000))
        << read_file(dir.file("quar.log")) << read_file(dir.file("stderr-1"));
    ASSERT_TRUE(sim_test::wait_for_lines(dir.file("events.jsonl"), 1, 10000));
    const int port = http_port(read_file(dir.file("quar.log")));
    ASSERT_GT(port, 0) << read_file(dir.file("quar.log"));
    // An HTTP server answers there (whatever access it asks for).
    EXPECT_EQ(http_status_line(port).rfind("HTTP/1.", 0), 0u);
    // quar -x reads the same file for the socket's place.
    quartest::ProcessSpec attach;
    attach.args = {QUAR_BINARY, "--conf", conf, "-x", "device show radar-conf"};
    quartest::ProcessResult shown = quartest::run_process(attach);
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("radar-conf"), std::string::npos) << shown.out;
    quar.signal(SIGTERM);
    ASSERT_TRUE(quar.wait_exit(10000));
    EXPECT_TRUE(quar.exited_with(0)) << read_file(dir.file("stderr-1"));
  }

  // The command line over the file: another control socket and no HTTP
  // port of the file's.
  {
    ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--conf", conf, "--control", dir.file("control-line"),
                       "--http", "127.0.0.1:0", "-l", dir.file("quar-2.log")},
                      dir.file("stderr-2"), false);
    ASSERT_TRUE(wait_for_text(dir.file("quar-2.log"), "radar-conf: connected to", 10000))
        << read_file(dir.file("quar-2.log")) << read_file(dir.file("stderr-2"));
    EXPECT_TRUE(eventually([&] { return ::access(dir.file("control-line").c_str(), F_OK) == 0; }, 5000));
    EXPECT_NE(::access(dir.file("control-file").c_str(), F_OK), 0) << "the file's socket is not used";
    EXPECT_NE(read_file(dir.file("quar-2.log")).find("Control socket at '" + dir.file("control-line") + "'"),
              std::string::npos);
    quar.signal(SIGTERM);
    ASSERT_TRUE(quar.wait_exit(10000));
    EXPECT_TRUE(quar.exited_with(0)) << read_file(dir.file("stderr-2"));
  }
}

TEST(SettingsFile, AMistakeStartsNothing)
{
  TempDir dir;
  Sim sim({"--targets", "1", "--interval", "100"});
  ASSERT_NE(sim.port, 0);
  sim_test::write_file(dir.file("devices.ini"), radar_section("radar-conf", sim.port));
  const std::string conf = dir.file("quar.conf");
  sim_test::write_file(conf, "[program]\nlog-rate = 5\nlog-rat = 6\n[http]\nhttp-trail = 1\n");
  quartest::ProcessSpec how;
  how.args = {QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--conf", conf, "-c", dir.file("devices.ini"), "-a",
              dir.file("events.jsonl"), "--duration", "5"};
  quartest::ProcessResult r = quartest::run_process(how);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "quar: " + conf + ":3: unknown key 'log-rat' (did you mean 'log-rate'?)\n"
                   "quar: " + conf + ":5: key 'http-trail': '1' is not a number of positions from 2 to 1000\n"
                   "quar: the settings file '" + conf + "' has mistakes; check it with quar --check\n");
  EXPECT_NE(::access(dir.file("events.jsonl").c_str(), F_OK), 0) << "nothing started";
}

// A check leaves the settings file's host log alone (it is the service's:
// one made by root's check would be one the service cannot open), and
// writes to a log the command line names, by its long or its short option.
TEST(SettingsFile, ACheckLeavesTheFilesLogAloneAndUsesTheCommandLines)
{
  TempDir dir;
  sim_test::write_file(dir.file("devices.ini"), radar_section("radar-conf", 20020));
  const std::string conf = dir.file("quar.conf");
  sim_test::write_file(conf, "[program]\nlog = " + dir.file("service.log") + "\n");
  struct Case {
    std::vector<std::string> log_option;
    bool command_line_log_made;
  } cases[] = {{{}, false}, {{"-l", dir.file("mine.log")}, true}, {{"--log", dir.file("mine.log")}, true},
               {{"--log=" + dir.file("mine.log")}, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.log_option));
    ::unlink(dir.file("mine.log").c_str());
    quartest::ProcessSpec how;
    how.args = {QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--conf", conf, "--check", "-c", dir.file("devices.ini")};
    how.args.insert(how.args.end(), c.log_option.begin(), c.log_option.end());
    quartest::ProcessResult r = quartest::run_process(how);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(::access(dir.file("service.log").c_str(), F_OK), -1) << "the check made the settings file's log";
    EXPECT_EQ(::access(dir.file("mine.log").c_str(), F_OK) == 0, c.command_line_log_made);
  }
}

} // namespace
