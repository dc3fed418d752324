// The quar program inside namespaces of the test's own: a radar whose link
// goes down without a word is noticed through keepalive, and a radar named
// by a host name whose name server never answers does not hold the stop.
// Each case runs in a child process that enters a new network namespace
// (and a mount namespace for its own resolv.conf; a user namespace too when
// not run as root), so nothing outside the test is touched.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "namespaces.h"

#include "child_process.h"
#include "loopback_peer.h"
#include "nmea_sentence.h"
#include "quar_run.h"
#include "sentences.h"

using namespace sim_test;

namespace {

using quartest::enter_namespaces;
using quartest::set_loopback;

// Runs body in a child process inside new namespaces (flags: CLONE_NEW*)
// with loopback up; returns what body returned, "SKIP ..." when namespaces
// cannot be had here.
std::string in_namespaces(int flags, const std::function<std::string()> &body)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return "FAIL pipe";
  pid_t pid = fork();
  if (pid < 0)
    return "FAIL fork";
  if (pid == 0) {
    close(fds[0]);
    std::string report = enter_namespaces(flags);
    if (!report.empty())
      report = "SKIP " + report;
    else if (!set_loopback(true))
      report = "FAIL loopback up";
    else
      report = body();
    ssize_t ignored = write(fds[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char chunk[512];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
    report.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return report;
}

std::string report_line(int track)
{
  return quartest::nmea_sentence("RATTM," + std::to_string(track) + ",1,90,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A");
}

// "KEY=VALUE" of a report line, or "" when absent.
std::string field(const std::string &report, const std::string &key)
{
  size_t at = report.find(key + "=");
  if (at == std::string::npos)
    return "";
  size_t end = report.find('\n', at);
  return report.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

TEST(E2eNetns, RadarWhoseLinkGoesDownIsNoticedThroughKeepalive)
{
  std::string report = in_namespaces(CLONE_NEWNET, [] {
    TempDir dir;
    quar_test::LoopbackPeer peer(quar_test::PeerScript{{{report_line(1)}}, quar_test::PeerEnd::hold});
    if (!peer.ok())
      return "FAIL peer: " + peer.error();
    QuarRun quar(dir,
                 radar_section("radar-1", peer.port(), "GEO_POSITION = [45.0, 10.0]"),
                 {"--tcp-keepalive", "1,1,2"});
    if (!wait_for_lines(quar.events_path, 1, 8000))
      return "FAIL no event:\n" + read_file(quar.log_path);
    if (!set_loopback(false))
      return std::string("FAIL loopback down");
    long long down = now_ms();
    bool noticed = wait_for_text(quar.log_path, "Failed to read from socket: Connection timed out", 12000);
    long long ms = now_ms() - down;
    long long stop_ms = 0;
    quar.terminate(5000, stop_ms);
    return "noticed=" + std::string(noticed ? "yes" : "no") + "\nms=" + std::to_string(ms) + "\nlog=\n" +
           read_file(quar.log_path);
  });
  if (report.rfind("SKIP ", 0) == 0)
    GTEST_SKIP() << report;
  ASSERT_EQ(report.rfind("FAIL", 0), std::string::npos) << report;
  EXPECT_EQ(field(report, "noticed"), "yes") << report;
  long long ms = std::atoll(field(report, "ms").c_str());
  EXPECT_GE(ms, 1500) << report;
  EXPECT_LE(ms, 8000) << "1 s idle + 2 probes 1 s apart:\n" << report;
}

TEST(E2eNetns, NameServerThatNeverAnswersDoesNotHoldTheStop)
{
  std::string report = in_namespaces(CLONE_NEWNET | CLONE_NEWNS, [] {
    TempDir dir;
    // This process's own /etc/resolv.conf: a name server on loopback that
    // takes every query and never answers, waited for 20 s a query.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("SKIP private mounts: ") + std::strerror(errno);
    write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
    if (mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      return std::string("SKIP bind mount over /etc/resolv.conf: ") + std::strerror(errno);
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
      return std::string("FAIL silent name server: ") + std::strerror(errno);

    std::string devices = "[radar-1]\ninterface = Pathfinder\nDEVIP = radar-north.example\nHTTP_PORT = 20020\n";
    QuarRun quar(dir, devices);
    if (!wait_for_text(quar.log_path, "Device 'radar-1' started", 5000))
      return "FAIL not started:\n" + read_file(quar.log_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const bool resolving = read_file(quar.log_path).find("Unable to resolve") == std::string::npos;
    long long ms = 0;
    bool exited = quar.terminate(15000, ms);
    close(silent);
    return "resolving=" + std::string(resolving ? "yes" : "no") + "\nexited=" + (exited ? "yes" : "no") +
           "\nstatus=" + std::to_string(quar.process.status()) + "\nms=" + std::to_string(ms) + "\nlog=\n" +
           read_file(quar.log_path);
  });
  if (report.rfind("SKIP ", 0) == 0)
    GTEST_SKIP() << report;
  ASSERT_EQ(report.rfind("FAIL", 0), std::string::npos) << report;
  EXPECT_EQ(field(report, "resolving"), "yes") << "the lookup should still be waiting at the stop:\n" << report;
  EXPECT_EQ(field(report, "exited"), "yes") << report;
  EXPECT_EQ(field(report, "status"), "0") << "exit status 0 (wait status 0):\n" << report;
  EXPECT_LT(std::atoll(field(report, "ms").c_str()), 1500) << report;
}

} // namespace
