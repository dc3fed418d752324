// A target's queue while its TAK server cannot be reached: bounded, the
// oldest positions dropped first and counted, alarms kept; once the server
// listens, what is left arrives in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "cot/cot_target.h"

namespace {

// Makes a loopback TCP socket that is bound but not yet listening, so connections to its port are
// refused until the caller calls listen. With port 0 the kernel picks a free port, and getsockname
// writes its number back through the reference; a second call with that number binds the same port
// again. The caller closes the returned descriptor.
int listen_socket(int &port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return -1;
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

std::shared_ptr<const std::string> event(const std::string &name) { return std::make_shared<const std::string>("<" + name + "/>"); }

TEST(CotTarget, AFullQueueDropsTheOldestPositionsFirstAndKeepsAlarms)
{
  // A port that nothing listens on yet.
  int port = 0;
  int fd = listen_socket(port);
  ASSERT_GE(fd, 0);
  ::close(fd);

  quar_cot::TargetOptions options;
  std::string why;
  ASSERT_TRUE(quar_cot::cot_address_parse("tcp://127.0.0.1:" + std::to_string(port), options.address, why));
  // Seven events meet a limit of four: p1, alarm, p2 and p3 fill the queue, then p4 pushes out p1,
  // p5 pushes out p2 and p6 pushes out p3. That leaves alarm, p4, p5, p6 and a dropped count of 3.
  options.queue_limit = 4;
  quar_cot::CotTarget target(options);
  ASSERT_TRUE(target.start(why)) << why;
  // The second argument tells whether the event may be dropped: true for positions, false for the
  // alarm.
  target.send(event("p1"), true);
  target.send(event("alarm"), false);
  for (const char *p : {"p2", "p3", "p4", "p5", "p6"})
    target.send(event(p), true);
  quar_cot::TargetStatus s = target.status();
  EXPECT_EQ(s.queued, 4u);
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.sent, 0u);

  // The server comes: the alarm and the newest positions arrive, in order.
  fd = listen_socket(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 40000), 1) << "no connection after the pause";
  const int peer = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string got;
  const std::string want = "<alarm/><p4/><p5/><p6/>";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // TCP keeps no event boundaries, so the 23 expected bytes may come in several reads and are
  // gathered until complete or the deadline passes.
  while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd q{peer, POLLIN, 0};
    if (::poll(&q, 1, 1000) == 1) {
      char buf[256];
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, want);
  // The bytes can be read here before the target has counted them as sent, so the counter gets up
  // to 5 seconds to reach 4.
  for (int i = 0; i < 100 && target.status().sent < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s = target.status();
  EXPECT_EQ(s.sent, 4u);
  EXPECT_EQ(s.state, "connected");
  target.stop();
  ::close(peer);
  ::close(fd);
}

} // namespace
