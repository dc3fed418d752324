// Peers that hold quar's HTTP server: a request whose headers drip in, many
// connections from one address, a flood of such connections; framing that
// is ambiguous; the event stream's client limit; a stop with streams
// parked. Every request carries the access token.
#include <sys/resource.h>

#include <thread>

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace {

using namespace http_test;
using sim_test::now_ms;

// quar with its HTTP server on loopback, the token required, and a radar
// that is never there (so no entry ever reaches a stream).
struct Server {
  explicit Server(const std::vector<std::string> &extra = {})
  {
    quartest::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-away", free_port()));
    std::vector<std::string> args{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"),
                                  "-a", dir.file("events.jsonl"), "-l", dir.file("quar.log"),
                                  "--control", dir.file("control"), "--http", "127.0.0.1:0",
                                  "--http-token-file", token.file()};
    args.insert(args.end(), extra.begin(), extra.end());
    quar = std::make_unique<sim_test::ChildProcess>(args, dir.file("quar.stderr"), false);
    url = wait_for_url(dir.file("quar.log"), 10000);
    port = url_port(url);
  }
  ~Server()
  {
    if (quar) {
      quar->signal(SIGTERM);
      quar->wait_exit(10000);
    }
  }
  std::string log() const { return quartest::read_file(dir.file("quar.log")); }
  std::string get(const std::string &path) const
  {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + token.header() + "\r\n\r\n";
  }

  Token token;
  TempDir dir;
  std::unique_ptr<sim_test::ChildProcess> quar;
  std::string url;
  int port = 0;
};

void raise_descriptors(rlim_t wanted)
{
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Fds {
  std::vector<int> fds;
  ~Fds()
  {
    for (int fd : fds)
      close(fd);
  }
};

TEST(HttpSlowSenders, HeadersThatDripInAreCutAtTheirDeadline)
{
  Server s({"--http-header-timeout", "2"});
  ASSERT_FALSE(s.url.empty()) << s.log();
  // A header line every 500 ms: each well within the idle time-out, the
  // whole never done (it would take 20 s).
  int fd = connect_raw(s.port);
  ASSERT_GE(fd, 0);
  const long long start = now_ms();
  ASSERT_TRUE(send_text(fd, "GET /api/tracks HTTP/1.1\r\nHost: x\r\n"));
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    read_raw(fd, "never", 500, &closed);
    if (!closed && !send_text(fd, "X-Drip-" + std::to_string(i) + ": 1\r\n"))
      closed = true;
  }
  const long long held = now_ms() - start;
  close(fd);
  EXPECT_TRUE(closed) << "a request whose headers never end held its connection for " << held << " ms";
  EXPECT_LT(held, 15000);
  // Said once in the log, and a client that sends its request at once is served.
  EXPECT_TRUE(sim_test::wait_for_text(s.dir.file("quar.log"), "request headers took longer than 2000 ms", 5000))
      << s.log();
  EXPECT_EQ(request(s.url + "api/tracks", {s.token.header()}).status, 200);
  EXPECT_NE(request(s.url + "metrics", {s.token.header()}).body.find("quar_http_header_timeouts_total 1\n"),
            std::string::npos);
  // A client that asks, is answered and then keeps its connection idle is
  // closed at the same deadline, not after the 30 s idle time-out.
  int kept = connect_raw(s.port);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(send_text(kept, s.get("/api/tracks")));
  const std::string reply = read_raw(kept, "\r\n\r\n", 5000);
  EXPECT_EQ(raw_status(reply), 200) << reply;
  bool kept_closed = false;
  read_raw(kept, "", 10000, &kept_closed);
  EXPECT_TRUE(kept_closed);
  close(kept);
}

TEST(HttpSlowSenders, OneAddressHoldsNoMoreThanItsShare)
{
  Server s({"--http-max-connections-per-address", "8"});
  ASSERT_FALSE(s.url.empty()) << s.log();
  Fds held;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_raw_from(s.port, "127.0.0.5");
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
  }
  // The ninth from that address is closed at once; the eight stay open.
  int ninth = connect_raw_from(s.port, "127.0.0.5");
  ASSERT_GE(ninth, 0);
  bool closed = false;
  send_text(ninth, s.get("/api/tracks"));
  const std::string reply = read_raw(ninth, "\r\n\r\n", 5000, &closed);
  close(ninth);
  EXPECT_TRUE(closed && raw_status(reply) == 0) << "the ninth connection from one address was served: " << reply;
  for (size_t i = 0; i < held.fds.size(); ++i) {
    bool gone = false;
    read_raw(held.fds[i], "never", 10, &gone);
    EXPECT_FALSE(gone) << "connection " << i;
  }
  // Another address is served.
  int other = connect_raw_from(s.port, "127.0.0.6");
  ASSERT_GE(other, 0);
  ASSERT_TRUE(send_text(other, s.get("/api/tracks")));
  EXPECT_EQ(raw_status(read_raw(other, "\r\n\r\n", 5000)), 200);
  close(other);
  // And the first address again once one of its connections has gone.
  close(held.fds.back());
  held.fds.pop_back();
  bool served = false;
  for (long long until = now_ms() + 5000; !served && now_ms() < until;) {
    int again = connect_raw_from(s.port, "127.0.0.5");
    ASSERT_GE(again, 0);
    served = send_text(again, s.get("/api/tracks")) && raw_status(read_raw(again, "\r\n\r\n", 2000)) == 200;
    close(again);
    if (!served)
      usleep(100000);
  }
  EXPECT_TRUE(served);
}

TEST(HttpSlowSenders, AFloodOfUnfinishedRequestsLeavesRoomForClientsThatFinishTheirs)
{
  raise_descriptors(1024);
  // 64 connections at most; the header deadline far off, so only the share
  // kept for finished requests can let a client in.
  Server s({"--http-max-connections", "64", "--http-header-timeout", "600"});
  ASSERT_FALSE(s.url.empty()) << s.log();
  // Every connection the server takes, from eight addresses, each with half
  // a request; more keep coming while the client asks.
  Fds attackers;
  std::atomic<bool> stop{false};
  auto attack = [&](int count, int first) {
    for (int i = 0; i < count && !stop.load(); ++i) {
      const std::string source = "127.0.2." + std::to_string(1 + (first + i) % 8);
      int fd = connect_raw_from(s.port, source.c_str());
      if (fd < 0)
        continue;
      send_text(fd, "GET /api/tracks HTTP/1.1\r\nHost: x\r\n");
      attackers.fds.push_back(fd);
    }
  };
  attack(100, 0);
  ASSERT_GE(attackers.fds.size(), 64u);
  std::thread more([&] {
    for (int round = 0; round < 20 && !stop.load(); ++round) {
      attack(8, round);
      usleep(100000);
    }
  });
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    Reply r = request(s.url + "api/tracks", {s.token.header()}, "GET", "", 5000);
    served += r.status == 200;
  }
  stop = true;
  more.join();
  EXPECT_EQ(served, 10) << "of 10 requests while unfinished ones filled the server";
  EXPECT_TRUE(sim_test::wait_for_text(s.dir.file("quar.log"), "to make room for new clients", 5000)) << s.log();
  const std::string metrics = request(s.url + "metrics", {s.token.header()}).body;
  EXPECT_EQ(metrics.find("quar_http_connections_evicted_total 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("quar_http_connections_evicted_total "), std::string::npos) << metrics;
}

TEST(HttpFraming, ContentLengthsThatDisagreeAreRefusedAndTheConnectionClosed)
{
  Server s;
  ASSERT_FALSE(s.url.empty()) << s.log();
  struct Case {
    const char *name;
    std::string lengths;  // the Content-Length lines
    int status;
    bool closed;
  } cases[] = {
      {"two fields that differ", "Content-Length: 0\r\nContent-Length: 5\r\n", 400, true},
      {"two that differ, the other way round", "Content-Length: 5\r\nContent-Length: 0\r\n", 400, true},
      {"a list that differs", "Content-Length: 0, 5\r\n", 400, true},
      {"a list with an empty member", "Content-Length: 0,\r\n", 400, true},
      {"the same twice", "Content-Length: 0\r\nContent-Length: 0\r\n", 200, false},
      {"a list of the same (the library takes none)", "Content-Length: 0, 0\r\n", 400, true},
      {"one", "Content-Length: 0\r\n", 200, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, "GET /api/tracks HTTP/1.1\r\nHost: x\r\n" + s.token.header() + "\r\n" + c.lengths +
                                  "\r\nhello"));
    bool closed = false;
    const std::string reply = read_raw(fd, c.closed ? "" : "\r\n\r\n", 5000, &closed);
    close(fd);
    EXPECT_EQ(raw_status(reply), c.status) << reply;
    if (c.closed) {
      EXPECT_TRUE(closed) << "the connection stayed open after an ambiguous request";
      EXPECT_NE(reply.find("Content-Length"), std::string::npos) << reply;
    }
  }
}

// The status of an event stream asked for on fd (its headers read).
int open_stream(const Server &s, int fd)
{
  if (!send_text(fd, s.get("/api/events")))
    return 0;
  return raw_status(read_raw(fd, "\r\n\r\n", 5000));
}

TEST(HttpEventStream, SixteenClientsAreServedAndTheSeventeenthIsRefused)
{
  Server s;
  ASSERT_FALSE(s.url.empty()) << s.log();
  Fds streams;
  for (int i = 0; i < 16; ++i) {
    int fd = connect_raw(s.port);
    ASSERT_GE(fd, 0);
    streams.fds.push_back(fd);
    ASSERT_EQ(open_stream(s, fd), 200) << "stream " << i;
  }
  int extra = connect_raw(s.port);
  ASSERT_GE(extra, 0);
  ASSERT_TRUE(send_text(extra, s.get("/api/events")));
  const std::string reply = read_raw(extra, "too many", 5000);
  close(extra);
  EXPECT_EQ(raw_status(reply), 503) << reply;
  EXPECT_NE(reply.find("too many event stream clients"), std::string::npos) << reply;
  // The other endpoints are still served meanwhile.
  EXPECT_EQ(request(s.url + "api/tracks", {s.token.header()}).status, 200);
}

TEST(HttpStop, StreamsParkedOrNotReadingEndAndQuarStopsCleanly)
{
  Server s;
  ASSERT_FALSE(s.url.empty()) << s.log();
  // Readers parked for want of entries, and one that reads nothing at all.
  Fds readers;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_raw(s.port);
    ASSERT_GE(fd, 0);
    readers.fds.push_back(fd);
    ASSERT_EQ(open_stream(s, fd), 200);
  }
  int stuck = connect_raw(s.port, 4096);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(send_text(stuck, s.get("/api/events")));
  // All five on (the stream count in the metrics), then the stop.
  bool on = false;
  for (long long until = now_ms() + 5000; !on && now_ms() < until; usleep(50000))
    on = request(s.url + "metrics", {s.token.header()}).body.find("quar_http_event_clients 5") != std::string::npos;
  ASSERT_TRUE(on);
  s.quar->signal(SIGTERM);
  ASSERT_TRUE(s.quar->wait_exit(15000));
  EXPECT_TRUE(s.quar->exited_with(0)) << s.log() << quartest::read_file(s.dir.file("quar.stderr"));
  for (size_t i = 0; i < readers.fds.size(); ++i) {
    bool closed = false;
    read_raw(readers.fds[i], "", 5000, &closed);
    EXPECT_TRUE(closed) << "stream " << i << " did not end";
  }
  close(stuck);
}

} // namespace
