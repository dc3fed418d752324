// Connections that hold the server (a thousand idle ones, a client that
// sends one byte a second) neither stop other clients being served nor
// slow the radar.
#include <fcntl.h>
#include <sys/resource.h>

#include <thread>

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace {

using namespace http_test;
using sim_test::now_ms;

TEST(HttpLimits, IdleConnectionsAndASlowClientDoNotStopOthersOrTheRadar)
{
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Picture p(3, {}, 100);  // 30 reports a second
  ASSERT_FALSE(p.url.empty()) << p.log();
  const int port = url_port(p.url);
  ASSERT_TRUE(sim_test::wait_for_lines(p.events_path(), 30, 10000));

  // The radar's pace before.
  const size_t before0 = sim_test::count_lines(p.events_path());
  usleep(2000000);
  const double rate_before = (sim_test::count_lines(p.events_path()) - before0) / 2.0;

  // From 20 addresses (50 each: within the cap per address).
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / 50);
    int fd = connect_raw_from(port, source.c_str());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // A client that sends its request one byte a second.
  int slow = connect_raw(port);
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    const std::string ask = "GET /api/tracks HTTP/1.1\r\nHost: x\r\n\r\n";
    for (size_t i = 0; i < ask.size() && !stop.load(); ++i) {
      if (write(slow, &ask[i], 1) != 1)
        break;
      for (int k = 0; k < 10 && !stop.load(); ++k)
        usleep(100000);
    }
  });

  // Others are served, quickly, while all of those are held.
  const size_t during0 = sim_test::count_lines(p.events_path());
  const long long t0 = now_ms();
  long long worst = 0;
  for (int i = 0; i < 20; ++i) {
    const long long start = now_ms();
    Reply r = request(p.url + (i % 2 ? "api/tracks?trails=1" : "metrics"), auth(), "GET", "", 3000);
    worst = std::max(worst, now_ms() - start);
    EXPECT_EQ(r.status, 200) << "request " << i << ": " << r.error;
    usleep(100000);
  }
  const double rate_during = (sim_test::count_lines(p.events_path()) - during0) / ((now_ms() - t0) / 1000.0);
  EXPECT_LT(worst, 1000) << "a request waited " << worst << " ms";
  // The radar keeps its pace (30 a second): within a generous margin for a busy machine.
  EXPECT_GT(rate_during, rate_before * 0.7) << "before " << rate_before << "/s, during " << rate_during << "/s";

  Reply m = request(p.url + "metrics", auth());
  EXPECT_NE(m.body.find("quar_http_connections "), std::string::npos);
  stop = true;
  dripping.join();
  close(slow);
  for (int fd : idle)
    close(fd);
}

} // namespace
