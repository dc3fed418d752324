// Address resolution, text forms and connect.
#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstring>
#include <netinet/in.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "io/connect_cancel.h"
#include "live_counts.h"
#include "loopback_peer.h"
#include "quar/memory.h"
#include "quar/netsock.h"

namespace {

// Checks how address text becomes socket addresses and back, and how quar_connect ends: connected,
// refused, timed out, interrupted or cancelled. A table of inputs runs through one resolving loop,
// with expect_family 0 for no result and -1 for either family. Apart from the null-address case,
// the connect tests resolve a loopback address, make a socket, connect and free the address array.
// FullListener supplies a port that gives no answer, while the loopback helpers supply ports that
// accept or refuse. A signal handler and a stop flag are installed around single calls and taken
// back afterwards.
struct ResolveCase {
  const char *text;
  int flags;
  int family;
  int expect_family;         // 0: nothing resolves
  int expect_port;
  const char *expect_first;  // quar_sockaddr_to_str of the first address, or nullptr to skip
};

// Only numeric addresses, "localhost" (from the hosts file) and names that
// never reach a name server appear here: tests stay on loopback.
const ResolveCase kResolveCases[] = {
    {"127.0.0.1:80", 0, 0, AF_INET, 80, "127.0.0.1:80"},
    {"127.0.0.1:20020", 0, AF_INET, AF_INET, 20020, "127.0.0.1:20020"},
    {"127.0.0.1:65535", 0, 0, AF_INET, 65535, "127.0.0.1:65535"},
    {"127.0.0.1:0", 0, 0, AF_INET, 0, "127.0.0.1:0"},
    {"127.0.0.1:", 0, 0, AF_INET, 0, "127.0.0.1:0"},          // empty port reads as 0
    {"127.0.0.1", 0, 0, AF_INET, 0, "127.0.0.1:0"},           // no colon: port 0
    {"127.1.2.3:7", 0, 0, AF_INET, 7, "127.1.2.3:7"},
    {"::1:20020", 0, 0, AF_INET6, 20020, "[::1]:20020"},      // the port follows the last colon
    {"::1:20020", 0, AF_INET6, AF_INET6, 20020, "[::1]:20020"},
    {"[::1]:20020", 0, 0, AF_INET6, 20020, "[::1]:20020"},
    {"[::1]", 0, 0, AF_INET6, 0, "[::1]:0"},
    {"localhost:1", 0, 0, -1, 1, nullptr},                     // some loopback address, port 1
    {"localhost:1", 0, AF_INET, AF_INET, 1, "127.0.0.1:1"},
    {"127.0.0.1:abc", QUAR_PARSE_PORT_IGNORE, 0, AF_INET, 0, "127.0.0.1:0"},
    {"[::1]:99999", QUAR_PARSE_PORT_IGNORE, 0, AF_INET6, 0, "[::1]:0"},
    // Nothing resolves.
    {"nonexistent.invalid:1", 0, 0, 0, 0, nullptr},
    {"radar.INVALID.:1", 0, 0, 0, 0, nullptr},
    {"invalid:1", 0, 0, 0, 0, nullptr},
    {":1", 0, 0, 0, 0, nullptr},                                // empty host: no wildcard address
    {":", 0, 0, 0, 0, nullptr},
    {"", 0, 0, 0, 0, nullptr},
    {"[]:1", 0, 0, 0, 0, nullptr},
    {"[::1", 0, 0, 0, 0, nullptr},
    {"[::1]x", 0, 0, 0, 0, nullptr},
    {"[::1]:x", 0, 0, 0, 0, nullptr},
    {"::1", 0, 0, 0, 0, nullptr},                               // host ":" and port 1
    {"127.0.0.1:65536", 0, 0, 0, 0, nullptr},
    {"127.0.0.1:12ab", 0, 0, 0, 0, nullptr},
    {"127.0.0.1:-1", 0, 0, 0, 0, nullptr},
    {"127.0.0.1: 80", 0, 0, 0, 0, nullptr},
    {"::1:1", 0, AF_INET, 0, 0, nullptr},                       // family filters
    {"127.0.0.1:1", 0, AF_INET6, 0, 0, nullptr},
    {"127.0.0.1:1", 0, 12345, 0, 0, nullptr},                   // unknown family
};

TEST(SockaddrResolve, Cases)
{
  // Taken before the first row, so that the check after the loop covers what the resolves of all
  // rows allocated and freed.
  quartest::LiveCounts counts;
  for (const auto &c : kResolveCases) {
    SCOPED_TRACE(std::string("input: \"") + c.text + "\" flags " + std::to_string(c.flags) + " family " +
                 std::to_string(c.family));
    // A non-null start value shows that a failed resolve writes nullptr itself; starting from
    // nullptr would let a call that leaves addrs alone pass.
    quar_sockaddr *addrs = reinterpret_cast<quar_sockaddr *>(0x1);
    int n = quar_sockaddr_resolve(&addrs, c.text, c.flags, c.family);
    if (c.expect_family == 0) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(addrs, nullptr);
      continue;
    }
    // localhost may give several addresses, so the count has just a lower limit and the port is
    // checked on all of them.
    ASSERT_GE(n, 1);
    ASSERT_NE(addrs, nullptr);
    for (int i = 0; i < n; ++i) {
      // -1 marks the row whose family depends on the hosts file; there the remaining checks hold
      // the address to its own family.
      if (c.expect_family > 0) {
        EXPECT_EQ(addrs[i].ss.ss_family, c.expect_family) << "address " << i;
      }
      EXPECT_EQ(quar_sockaddr_port(&addrs[i]), c.expect_port) << "address " << i;
      EXPECT_EQ(quar_sockaddr_is_ipv6(&addrs[i]) != 0, addrs[i].ss.ss_family == AF_INET6) << "address " << i;
      EXPECT_EQ(addrs[i].len, addrs[i].ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    if (c.expect_first) {
      char buf[64];
      EXPECT_STREQ(quar_sockaddr_to_str(&addrs[0], buf, sizeof(buf)), c.expect_first);
    }
    __quar_free(addrs, QUAR_LOCATION);
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(SockaddrResolve, NullArguments)
{
  quar_sockaddr *addrs = nullptr;
  EXPECT_EQ(quar_sockaddr_resolve(&addrs, nullptr, 0, 0), 0);
  EXPECT_EQ(addrs, nullptr);
  EXPECT_EQ(quar_sockaddr_resolve(nullptr, "127.0.0.1:1", 0, 0), 0);
  EXPECT_EQ(quar_sockaddr_is_ipv6(nullptr), 0);
  EXPECT_EQ(quar_sockaddr_port(nullptr), 0);
}

TEST(SockaddrToStr, CutsToTheBufferAndTerminates)
{
  quar_sockaddr *addrs = nullptr;
  ASSERT_EQ(quar_sockaddr_resolve(&addrs, "127.0.0.1:20020", 0, 0), 1);
  struct Case {
    size_t size;
    const char *expect;
  } cases[] = {{1, ""}, {5, "127."}, {16, "127.0.0.1:20020"}, {32, "127.0.0.1:20020"}};
  for (const auto &c : cases) {
    char buf[64];
    // The fill makes a stray write visible: the byte right behind the allowed size must still be
    // 'X'.
    std::memset(buf, 'X', sizeof(buf));
    EXPECT_STREQ(quar_sockaddr_to_str(addrs, buf, c.size), c.expect) << "size: " << c.size;
    EXPECT_EQ(buf[c.size], 'X') << "wrote past size " << c.size;
  }
  char buf[8] = "keep";
  EXPECT_EQ(quar_sockaddr_to_str(addrs, buf, 0), buf);
  EXPECT_STREQ(buf, "keep") << "size 0 must write nothing";
  __quar_free(addrs, QUAR_LOCATION);
}

// A TCP socket connected to text with quar_connect, or -1 with errno.
int connect_text(const std::string &text)
{
  quar_sockaddr *addrs = nullptr;
  // -2 keeps a text that does not resolve apart from a failed connect, so tests that expect -1
  // cannot pass on it.
  if (quar_sockaddr_resolve(&addrs, text.c_str(), 0, 0) < 1)
    return -2;
  int fd = socket(quar_sockaddr_is_ipv6(addrs) ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int result = fd < 0 ? -1 : quar_connect(fd, addrs);
  // Freeing and closing may change errno, so the connect's value is kept here and put back before
  // the return.
  int error = errno;
  __quar_free(addrs, QUAR_LOCATION);
  if (result != 0 && fd >= 0) {
    close(fd);
    fd = -1;
  }
  errno = error;
  return fd;
}

TEST(QuarConnect, ReachesListenersOfBothFamilies)
{
  for (bool ipv6 : {false, true}) {
    quar_test::LoopbackPeer peer({}, ipv6);
    ASSERT_TRUE(peer.ok()) << peer.error();
    SCOPED_TRACE("endpoint: " + peer.endpoint());
    int fd = connect_text(peer.endpoint());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The kernel completes a connect from the listen queue, so the peer may not have accepted yet
    // when quar_connect returns; hence the wait of up to 2 s.
    EXPECT_TRUE(peer.wait_accepted(1, 2000));
    close(fd);
  }
  quar_test::LoopbackPeer peer6({}, true);
  ASSERT_TRUE(peer6.ok()) << peer6.error();
  int fd = connect_text("[::1]:" + std::to_string(peer6.port()));
  ASSERT_GE(fd, 0) << "endpoint: " << peer6.endpoint() << ": " << std::strerror(errno);
  EXPECT_TRUE(peer6.wait_accepted(1, 2000));
  close(fd);
}

TEST(QuarConnect, RefusedGivesMinusOneAndErrno)
{
  for (bool ipv6 : {false, true}) {
    uint16_t port = quar_test::unused_loopback_port(ipv6);
    ASSERT_NE(port, 0);
    std::string text = std::string(ipv6 ? "::1:" : "127.0.0.1:") + std::to_string(port);
    // Cleared so that a leftover ECONNREFUSED from the first family cannot pass for the second.
    errno = 0;
    int fd = connect_text(text);
    EXPECT_EQ(fd, -1) << "input: " << text;
    EXPECT_EQ(errno, ECONNREFUSED) << "input: " << text << ": " << std::strerror(errno);
  }
}

TEST(QuarConnect, RefusedAfterTheListenerCloses)
{
  quar_test::LoopbackPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  peer.refuse();
  errno = 0;
  EXPECT_EQ(connect_text(peer.endpoint()), -1) << "input: " << peer.endpoint();
  EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
  EXPECT_EQ(peer.accepted(), 0u);
}

TEST(QuarConnect, NullAddressIsEinval)
{
  // A valid socket, so that EINVAL can be put down to the address.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(quar_connect(fd, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  close(fd);
}

// A listener whose accept queue is full: further connects get no answer
// (their SYNs are dropped) until a queued connection is taken.
class FullListener {
 public:
  // With a backlog of 0 Linux queues a single finished connection, so four attempts are more than
  // enough to fill it. port_ is set after all calls have succeeded and otherwise stays 0, which
  // the tests check before use.
  FullListener()
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 || listen(fd_, 0) != 0)
      return;
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, as a blocking connect would stall the constructor once the queue is full.
      // The result is ignored because a connect under way is reported as -1 with EINPROGRESS.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the handshakes settle
  }
  ~FullListener()
  {
    for (int c : fillers_)
      close(c);
    if (fd_ >= 0)
      close(fd_);
  }
  uint16_t port() const { return port_; }
  // Gives up the filling connections (so that they stop retrying) and takes
  // what is queued, making room for a new one.
  void drain()
  {
    for (int c : fillers_)
      close(c);
    // Emptied so that neither the destructor nor a later drain closes the same numbers again, by
    // which time they may belong to other descriptors.
    fillers_.clear();
    for (;;) {
      // SOCK_NONBLOCK here affects the accepted socket, not the wait. The loop ends on an empty
      // queue if set_nonblocking_accept was called first; otherwise accept4 blocks.
      int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0)
        break;
      close(c);
    }
  }
  void set_nonblocking_accept() { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

int blocking_socket_with_send_timeout(int ms)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Splits milliseconds into seconds and microseconds: 200 gives 0 and 200000, 5000 gives 5 and 0.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // On Linux the send time-out also limits a blocking connect, which is then reported as
  // EINPROGRESS; the tests expect quar_connect to turn that into ETIMEDOUT.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

TEST(QuarConnect, SendTimeoutRunningOutIsEtimedout)
{
  FullListener listener;
  ASSERT_NE(listener.port(), 0);
  quar_sockaddr *addrs = nullptr;
  const std::string text = "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_EQ(quar_sockaddr_resolve(&addrs, text.c_str(), 0, 0), 1);
  int fd = blocking_socket_with_send_timeout(200);
  errno = 0;
  EXPECT_EQ(quar_connect(fd, addrs), -1) << "input: " << text;
  EXPECT_EQ(errno, ETIMEDOUT) << "input: " << text << ": " << std::strerror(errno);
  close(fd);
  // A socket that does not block still reports a connect in progress.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  errno = 0;
  int result = quar_connect(fd, addrs);
  // A result of 0 is accepted too, since a non-blocking connect may finish within the call.
  EXPECT_TRUE(result == 0 || errno == EINPROGRESS) << "input: " << text << ": " << std::strerror(errno);
  close(fd);
  __quar_free(addrs, QUAR_LOCATION);
}

std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

// A signal that interrupts connect does not end it: quar_connect waits for
// the connection that goes on in the background.
TEST(QuarConnect, InterruptedBySignalStillConnects)
{
  FullListener listener;
  ASSERT_NE(listener.port(), 0);
  listener.set_nonblocking_accept();
  quar_sockaddr *addrs = nullptr;
  const std::string text = "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_EQ(quar_sockaddr_resolve(&addrs, text.c_str(), 0, 0), 1);

  struct sigaction action {}, previous{};
  action.sa_handler = count_signal;  // no SA_RESTART: connect sees EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_signals = 0;
  // Taken on the test's own thread, so that pthread_kill in the helper interrupts the connect and
  // not the helper.
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread helper([&] {
    // The listener stays full until after the signal: 100 ms for the connect to block, the signal,
    // then 100 ms more. Draining sooner could let the connect finish uninterrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Draining repeats because the blocked handshake goes on when the kernel resends its SYN,
    // about a second after the first, and the queue must have room at that moment. The 5 s send
    // time-out leaves time for it.
    while (!done.load()) {  // room for the retried handshake
      listener.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int fd = blocking_socket_with_send_timeout(5000);
  errno = 0;
  int result = quar_connect(fd, addrs);
  int error = errno;
  // The helper loops until this is set, so it has to come before the join.
  done = true;
  helper.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(g_signals.load(), 1);
  EXPECT_EQ(result, 0) << "input: " << text << ": " << std::strerror(error);
  close(fd);
  __quar_free(addrs, QUAR_LOCATION);
}

// A device thread binds its runtime's stop flag: a connect that gets no
// answer then ends as soon as the flag is set (ECANCELED), instead of
// waiting for the whole send time-out; everything else is as without it.
TEST(QuarConnect, BoundStopFlagEndsAConnectThatGetsNoAnswer)
{
  enum class Peer { full, listening, closed };
  struct Case {
    const char *name;
    Peer peer;
    int set_after_ms;  // -1: never; 0: before the call
    int send_timeout_ms;
    int result;
    int error;  // errno when result is -1
    // For the two rows with a flag set, the limit is well under their 5000 ms send time-out, so
    // staying below it shows that the flag ended the wait.
    std::chrono::milliseconds below;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"no answer, flag set meanwhile", Peer::full, 200, 5000, -1, ECANCELED, milliseconds(1500)},
      {"no answer, flag set before", Peer::full, 0, 5000, -1, ECANCELED, milliseconds(1000)},
      {"no answer, flag never set", Peer::full, -1, 300, -1, ETIMEDOUT, milliseconds(2500)},
      {"listener answers", Peer::listening, -1, 5000, 0, 0, milliseconds(2500)},
      {"nobody listens", Peer::closed, -1, 5000, -1, ECONNREFUSED, milliseconds(2500)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("case: ") + c.name);
    std::unique_ptr<FullListener> full;
    std::unique_ptr<quar_test::LoopbackPeer> peer;
    uint16_t port = 0;
    if (c.peer == Peer::full) {
      full = std::make_unique<FullListener>();
      port = full->port();
    } else if (c.peer == Peer::listening) {
      peer = std::make_unique<quar_test::LoopbackPeer>(quar_test::PeerScript{}, false);
      ASSERT_TRUE(peer->ok()) << peer->error();
      port = peer->port();
    } else {
      port = quar_test::unused_loopback_port(false);
    }
    ASSERT_NE(port, 0);
    const std::string text = "127.0.0.1:" + std::to_string(port);
    quar_sockaddr *addrs = nullptr;
    ASSERT_EQ(quar_sockaddr_resolve(&addrs, text.c_str(), 0, 0), 1) << "input: " << text;

    // 0 starts with the flag already true, a positive delay leaves the setting to the thread
    // below, and -1 does neither.
    std::atomic<bool> stop{c.set_after_ms == 0};
    std::thread setter;
    if (c.set_after_ms > 0)
      setter = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(c.set_after_ms));
        stop = true;
      });
    int fd = blocking_socket_with_send_timeout(c.send_timeout_ms);
    // Bound just for the one call: stop is local to this row, so the binding must be gone before
    // it goes out of scope.
    quar_io::connect_cancel_bind(&stop);
    auto started = std::chrono::steady_clock::now();
    errno = 0;
    int result = quar_connect(fd, addrs);
    int error = errno;
    auto took = std::chrono::steady_clock::now() - started;
    quar_io::connect_cancel_bind(nullptr);
    if (setter.joinable())
      setter.join();
    EXPECT_EQ(result, c.result) << "input: " << text << ": " << std::strerror(error);
    // errno means nothing after success, so it is compared for the failing rows alone.
    if (c.result != 0) {
      EXPECT_EQ(error, c.error) << "input: " << text << ": " << std::strerror(error);
    }
    EXPECT_LT(took, c.below) << "input: " << text;
    // The socket blocks again afterwards, as the caller made it.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "input: " << text;
    close(fd);
    __quar_free(addrs, QUAR_LOCATION);
  }
}

} // namespace
