// TCP keepalive: a peer that vanishes without a FIN or RST ends the
// connection within the keepalive bound. The test takes the loopback link
// down under open connections, in a network namespace of its own (a child
// process; a user namespace too when not run as root), so nothing outside
// the test is touched.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "namespaces.h"

#include "io/keepalive.h"
#include "quar/iostream.h"
#include "quar/memory.h"
#include "quar/netsock.h"

namespace {

using Clock = std::chrono::steady_clock;

using quartest::enter_namespaces;
using quartest::set_loopback;

// A client connection through quar_connect with the given keepalive.
quar_iostream *connect_with(const quar_io::KeepaliveSettings &settings, const std::string &endpoint)
{
  // The settings reach the connection through shared state, not an argument, so they have to be in
  // place before quar_connect runs. They stay set afterwards, so a second connection must set its
  // own.
  quar_io::keepalive_set(settings);
  quar_sockaddr *addrs = nullptr;
  if (quar_sockaddr_resolve(&addrs, endpoint.c_str(), 0, 0) < 1)
    return nullptr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd >= 0 && quar_connect(fd, addrs) != 0) {
    close(fd);
    fd = -1;
  }
  __quar_free(addrs, QUAR_LOCATION);
  return fd < 0 ? nullptr : quar_iostream_from_fd(&fd);
}

// The scenario, inside the namespace: one connection with keepalive 1,1,2
// (dead within 3 s), one without; a line on each; the link goes down; the
// first must fail within the bound while the second stays silently open.
std::string scenario()
{
  if (!set_loopback(true))
    return std::string("FAIL loopback up: ") + std::strerror(errno);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 in addr lets the kernel choose a free one; getsockname then writes the chosen port back
  // into addr, from where endpoint takes it.
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return std::string("FAIL listen: ") + std::strerror(errno);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  quar_io::KeepaliveSettings fast;
  fast.idle_s = 1;
  fast.interval_s = 1;
  fast.count = 2;
  quar_io::KeepaliveSettings none;
  none.on = false;
  // One thread can play both ends because the kernel completes the handshake from the listen
  // queue, before accept is called. Accepting right after each connect pairs watched_peer with
  // watched.
  quar_iostream *watched = connect_with(fast, endpoint);
  int watched_peer = accept(listener, nullptr, nullptr);
  quar_iostream *unwatched = connect_with(none, endpoint);
  int unwatched_peer = accept(listener, nullptr, nullptr);
  if (!watched || !unwatched || watched_peer < 0 || unwatched_peer < 0)
    return std::string("FAIL connect: ") + std::strerror(errno);
  char line[64];
  // The line proves that both connections carry data before the link goes. The client ends send
  // nothing themselves, so no unacknowledged data of theirs can cause a time-out later; keepalive
  // probes are what is left to notice the loss.
  for (auto [stream, peer] : {std::pair{watched, watched_peer}, std::pair{unwatched, unwatched_peer}}) {
    if (write(peer, "hello\n", 6) != 6 || quar_iostream_wait_for_input(stream, 2000) != 1 ||
        quar_iostream_gets(stream, line, sizeof line) != 6)
      return "FAIL first line";
  }

  if (!set_loopback(false))
    return std::string("FAIL loopback down: ") + std::strerror(errno);
  const auto down = Clock::now();
  int result = 0, error = 0;
  // Each wait lasts at most 100 ms and gives 0 while nothing happens. The 15 s cap turns an
  // unnoticed loss into a result of 0 in the report instead of a hang.
  while (result == 0 && Clock::now() - down < std::chrono::seconds(15)) {
    errno = 0;
    result = quar_iostream_wait_for_input(watched, 100);
    error = errno;
  }
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down).count();
  int still = quar_iostream_wait_for_input(unwatched, 500);
  char report[256];
  // The parent's sscanf reads this layout back, so the two must change together. A good run gives
  // something like "watched -1 ETIMEDOUT 3050", then "unwatched 0"; the "-" keeps the error field
  // non-empty so that four fields are still found.
  std::snprintf(report, sizeof report, "watched %d %s %lld\nunwatched %d\n", result,
                result == -1 ? strerrorname_np(error) : "-", ms, still);
  return report;
}

TEST(KeepaliveNetns, VanishedPeerEndsTheConnectionWithinTheBound)
{
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string why = enter_namespaces(CLONE_NEWNET);
    std::string report = why.empty() ? scenario() : "SKIP " + why;
    ssize_t ignored = write(fds[1], report.data(), report.size());
    (void)ignored;
    // _exit leaves without running the exit handlers and static destructors that the child
    // inherited from the test program. The status is 0 even for a failed scenario, as the verdict
    // travels in the report text.
    _exit(0);
  }
  // With the parent's own write end open, the read loop below would wait forever, as end of file
  // comes when the last writer has closed.
  close(fds[1]);
  std::string report;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
    report.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (report.rfind("SKIP ", 0) == 0)
    GTEST_SKIP() << "no network namespace here: " << report.substr(5);
  ASSERT_EQ(report.rfind("FAIL", 0), std::string::npos) << report;

  int result = 0, still = 0;
  char error[64] = "";
  long long ms = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "watched %d %63s %lld\nunwatched %d", &result, error, &ms, &still), 4) << report;
  EXPECT_EQ(result, -1) << "the vanished peer went unnoticed:\n" << report;
  EXPECT_STREQ(error, "ETIMEDOUT") << report;
  // 1 s idle + 2 probes 1 s apart: about 3 s; not at once, and not much later.
  EXPECT_GE(ms, 2000) << report;
  EXPECT_LE(ms, 8000) << report;
  EXPECT_EQ(still, 0) << "without keepalive the connection stays open (the fault this guards against):\n" << report;
}

TEST(Keepalive, ParsesSettingsAndAppliesThemToTcpOnly)
{
  // idle, interval and count are compared just where ok and on are both true, so those in the
  // "off" row go unchecked. The rows meet the limits from both sides: 32767 and 127 pass, 32768
  // and 128 do not.
  struct Case {
    const char *text;
    bool ok, on;
    int idle, interval, count;
  } cases[] = {
      {"30,5,6", true, true, 30, 5, 6},     {"1,1,1", true, true, 1, 1, 1},
      {"off", true, false, 30, 5, 6},       {"32767,32767,127", true, true, 32767, 32767, 127},
      {"0,5,6", false, false, 0, 0, 0},                     {"30,5", false, false, 0, 0, 0},
      {"30,5,6,7", false, false, 0, 0, 0},                  {"30,,6", false, false, 0, 0, 0},
      {"a,b,c", false, false, 0, 0, 0},                     {"30,5,128", false, false, 0, 0, 0},
      {"32768,5,6", false, false, 0, 0, 0},                 {"", false, false, 0, 0, 0},
      {" 30,5,6", false, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    quar_io::KeepaliveSettings s;
    // A value no row expects: "30,5,128" starts with a valid 30, so a parser that stored numbers
    // before checking them all would leave 30 here instead of -1.
    s.idle_s = -1;
    EXPECT_EQ(quar_io::keepalive_parse(c.text, s), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(s.idle_s, -1) << "left alone on failure: " << c.text;
      continue;
    }
    EXPECT_EQ(s.on, c.on) << c.text;
    if (c.on) {
      EXPECT_EQ(s.idle_s, c.idle) << c.text;
      EXPECT_EQ(s.interval_s, c.interval) << c.text;
      EXPECT_EQ(s.count, c.count) << c.text;
    }
  }

  // The settings outlive this test, so the earlier ones are put back once the sockets are checked.
  const quar_io::KeepaliveSettings saved = quar_io::keepalive_get();
  quar_io::KeepaliveSettings s;
  s.idle_s = 7;
  s.interval_s = 3;
  s.count = 4;
  quar_io::keepalive_set(s);
  int tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(quar_io::keepalive_apply(tcp), 0);
  ASSERT_EQ(quar_io::keepalive_apply(udp), 0);
  auto get = [](int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, level, name, &value, &len);
    return value;
  };
  EXPECT_EQ(get(tcp, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(tcp, IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(get(tcp, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(get(tcp, IPPROTO_TCP, TCP_KEEPCNT), 4);
  // TCP_USER_TIMEOUT is in milliseconds, unlike the idle and interval options in seconds: 7 + 3 *
  // 4 = 19 s gives 19000.
  EXPECT_EQ(get(tcp, IPPROTO_TCP, TCP_USER_TIMEOUT), (7 + 3 * 4) * 1000);
  EXPECT_EQ(get(udp, SOL_SOCKET, SO_KEEPALIVE), 0) << "not TCP: left alone";
  close(tcp);
  close(udp);
  quar_io::keepalive_set(saved);

  // The defaults: a dead peer found within a minute.
  const quar_io::KeepaliveSettings d;
  EXPECT_TRUE(d.on);
  EXPECT_LE(d.idle_s + d.interval_s * d.count, 60);
}

} // namespace
