// pathfinder_connect against loopback listeners, closed ports and names
// that do not resolve.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "driver_test_helpers.h"
#include "live_counts.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "pathfinder.h"

namespace {

// The family and the peer port of a connected socket.
struct PeerInfo {
  int family = -1;
  int port = -1;
};

PeerInfo peer_of(int fd)
{
  PeerInfo info;
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
    return info;
  info.family = ss.ss_family;
  if (ss.ss_family == AF_INET)
    info.port = ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
  else if (ss.ss_family == AF_INET6)
    info.port = ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
  return info;
}

struct timeval socket_timeout(int fd, int option)
{
  struct timeval tv = {-1, -1};
  socklen_t len = sizeof(tv);
  getsockopt(fd, SOL_SOCKET, option, &tv, &len);
  return tv;
}

struct ListenerCase {
  bool ipv6;
  int family;
};

TEST(Connect, ReachesLoopbackListener)
{
  const ListenerCase cases[] = {{false, AF_INET}, {true, AF_INET6}};
  for (const auto &c : cases) {
    quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold}, c.ipv6);
    ASSERT_TRUE(peer.ok()) << peer.error();
    quartest::LiveCounts counts;
    quartest::LogCapture log;
    int fd = pathfinder_connect(peer.host(), peer.port());
    ASSERT_GE(fd, 0) << "host: " << peer.host() << " port " << peer.port() << "\n" << log.dump();
    PeerInfo info = peer_of(fd);
    EXPECT_EQ(info.family, c.family) << "host: " << peer.host();
    EXPECT_EQ(info.port, peer.port()) << "host: " << peer.host();
    struct timeval snd = socket_timeout(fd, SO_SNDTIMEO);
    struct timeval rcv = socket_timeout(fd, SO_RCVTIMEO);
    EXPECT_EQ(snd.tv_sec, 5) << "host: " << peer.host();
    EXPECT_EQ(snd.tv_usec, 0) << "host: " << peer.host();
    EXPECT_EQ(rcv.tv_sec, 5) << "host: " << peer.host();
    EXPECT_EQ(rcv.tv_usec, 0) << "host: " << peer.host();
    EXPECT_TRUE(peer.wait_accepted(1, 2000)) << "host: " << peer.host();
    close(fd);
    EXPECT_TRUE(log.lines().empty()) << "host: " << peer.host() << "\n" << log.dump();
    EXPECT_NO_LEAKS(counts) << "host: " << peer.host();
  }
}

struct FailureCase {
  const char *name;
  std::string host;
  uint16_t port;
  std::string message; // the one line logged
};

TEST(Connect, FailuresLogOnceAndLeaveNothing)
{
  const uint16_t closed4 = quar_test::unused_loopback_port(false);
  const uint16_t closed6 = quar_test::unused_loopback_port(true);
  // A label longer than 63 bytes cannot be put into a DNS query, so the name
  // fails to resolve without any packet leaving the machine.
  const std::string unresolvable = std::string(70, 'x') + ".invalid";
  const FailureCase cases[] = {
      {"closed IPv4 port", "127.0.0.1", closed4,
       "Unable to connect to 127.0.0.1:" + std::to_string(closed4) + ": Connection refused\n"},
      {"closed IPv6 port", "::1", closed6,
       "Unable to connect to ::1:" + std::to_string(closed6) + ": Connection refused\n"},
      {"unresolvable name", unresolvable, 80, "Unable to resolve address " + unresolvable + ":80\n"},
  };
  for (const auto &c : cases) {
    quartest::LiveCounts counts;
    quartest::LogCapture log;
    int before = pftest::open_descriptor_count();
    EXPECT_EQ(pathfinder_connect(c.host.c_str(), c.port), -1) << "input: " << c.name << " " << c.host;
    EXPECT_EQ(pftest::open_descriptor_count(), before) << "input: " << c.name << " " << c.host;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "input: " << c.name << "\n" << log.dump();
    EXPECT_EQ(lines[0].level, 4) << "input: " << c.name;
    EXPECT_EQ(lines[0].message, c.message) << "input: " << c.name;
    EXPECT_EQ(lines[0].file, "mod_sensor_pathfinder.cc") << "input: " << c.name;
    EXPECT_EQ(lines[0].function, "pathfinder_connect") << "input: " << c.name;
    EXPECT_NO_LEAKS(counts) << "input: " << c.name;
  }
}

TEST(Connect, AddressTextThatDoesNotFitIsRefused)
{
  // The address text has 255 characters at most. A longer one would lose
  // its port (or part of it) and reach another endpoint, so it is refused
  // with the resolve message showing the cut text, and nothing is resolved.
  struct Case {
    std::string host;
    uint16_t port;
    bool refused;
  };
  const Case cases[] = {
      {std::string(300, 'a'), 1, true},
      {std::string(250, 'b'), 20020, true},  // "bbb...:2002" would be a different port
      {std::string(249, 'c'), 20020, false}, // exactly 255 characters: fits, resolution fails normally
  };
  for (const auto &c : cases) {
    quartest::LogCapture log;
    quartest::LiveCounts counts;
    EXPECT_EQ(pathfinder_connect(c.host.c_str(), c.port), -1) << "host length " << c.host.size();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "host length " << c.host.size() << "\n" << log.dump();
    std::string full = c.host + ":" + std::to_string(c.port);
    std::string shown = full.substr(0, 255);
    EXPECT_EQ(lines[0].message, "Unable to resolve address " + shown + "\n") << "host length " << c.host.size();
    EXPECT_EQ(shown.size() < full.size(), c.refused) << "host length " << c.host.size();
    EXPECT_NO_LEAKS(counts) << "host length " << c.host.size();
  }
}

TEST(Connect, SocketThatCannotBeMadeLogsAndFreesAddresses)
{
  // No descriptor is left for the socket: the lowest free descriptor number
  // becomes the limit, so socket() fails with EMFILE after the address has
  // resolved (a numeric address needs no descriptor to resolve).
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  quartest::LiveCounts counts;
  quartest::LogCapture log;
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int fd = pathfinder_connect("127.0.0.1", peer.port());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (fd >= 0)
    close(fd);
  const std::string endpoint = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(fd, -1) << "input: " << endpoint;
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << "input: " << endpoint << "\n" << log.dump();
  EXPECT_EQ(lines[0].level, 4) << "input: " << endpoint;
  EXPECT_EQ(lines[0].message, "Unable to allocate socket for " + endpoint + ": " + strerror(EMFILE) + "\n")
      << "input: " << endpoint;
  EXPECT_EQ(lines[0].function, "pathfinder_connect") << "input: " << endpoint;
  EXPECT_EQ(peer.accepted(), 0u) << "input: " << endpoint;
  EXPECT_NO_LEAKS(counts) << "the address list is freed, input: " << endpoint;
}

} // namespace
