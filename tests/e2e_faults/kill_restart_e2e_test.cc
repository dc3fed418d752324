// Kill and restart: a radar floods quar with reports, each with a track
// number of its own; quar is killed (SIGKILL) at a random moment and started
// again on the same audit file, over and over. However the kills fall
// (inside a batch write, too), every line of the file stays valid JSON and
// every report the file holds is in it once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_peer.h"
#include "quar_run.h"
#include "sentences.h"

using namespace sim_test;
using quar_test::LoopbackPeer;
using quar_test::PeerScript;

namespace {

std::string report(long long track)
{
  const std::string body = "RATTM," + std::to_string(track) + ",1,90,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A";
  char sum[8];
  std::snprintf(sum, sizeof sum, "*%02X\r\n", pathfinder_sim::nmea_checksum(body));
  return "$" + body + sum;
}

// Sends kPerConnection reports numbered from one counter shared by every
// connection, as fast as the connection takes them, then holds it.
constexpr int kPerConnection = 3000;

PeerScript flood(std::atomic<long long> &next)
{
  PeerScript s;
  s.handler = [&next](int fd, const std::atomic<bool> &stopping) {
    std::string chunk;
    for (int sent = 0; sent < kPerConnection && !stopping.load(); sent += 200) {
      chunk.clear();
      const long long first = next.fetch_add(200);
      for (long long t = first; t < first + 200; ++t)
        chunk += report(t);
      size_t at = 0;
      while (at < chunk.size()) {
        ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
          return;
        at += static_cast<size_t>(n);
      }
    }
    while (!stopping.load() && ::send(fd, "", 0, MSG_NOSIGNAL) >= 0 && ::recv(fd, nullptr, 0, MSG_DONTWAIT) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  return s;
}

long long file_size(const std::string &path)
{
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

TEST(E2eRestart, KilledAtRandomAndRestartedTheFileStaysWhole)
{
  const int kRuns = std::getenv("E2E_RESTART_RUNS") ? std::atoi(std::getenv("E2E_RESTART_RUNS")) : 100;
  TempDir dir;
  std::atomic<long long> next{1};
  LoopbackPeer peer(flood(next));
  ASSERT_TRUE(peer.ok()) << peer.error();
  write_file(dir.file("devices.ini"),
             radar_section("radar-1", peer.port(), "GEO_POSITION = [45.0, 10.0]\nASSOCIATED_DEVICES = [\"cam-1\"]"));
  const std::string events = dir.file("events.jsonl");
  std::mt19937 random(20261225);
  std::uniform_int_distribution<int> pause_ms(0, 25);  // within the flood of one connection
  int settled = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const long long before = file_size(events);
    const std::string log = dir.file("quar-" + std::to_string(run) + ".log");
    ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a", events, "-l", log,
                       "--control", dir.file("control")},
                      dir.file("quar.stderr"), false);
    ASSERT_TRUE(quar.started());
    // Kill while entries flow: once this run has written some.
    for (long long deadline = now_ms() + 20000; file_size(events) <= before && now_ms() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(file_size(events), before) << read_file(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    quar.signal(SIGKILL);
    ASSERT_TRUE(quar.wait_exit(5000));
    if (read_file(log).find("fragment is cut off") != std::string::npos ||
        read_file(log).find("did not end with a line feed") != std::string::npos)
      ++settled;
  }
  {
    // One more start on the file, stopped cleanly: it settles what the last
    // kill left, as every start before it did.
    const std::string log = dir.file("quar-last.log");
    ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a", events, "-l", log,
                       "--control", dir.file("control")},
                      dir.file("quar.stderr"), false);
    ASSERT_TRUE(wait_for_text(log, "Device 'radar-1' started", 10000)) << read_file(log);
    quar.signal(SIGTERM);
    ASSERT_TRUE(quar.wait_exit(10000));
    EXPECT_TRUE(quar.exited_with(0)) << "wait status " << quar.status() << "\n" << read_file(log);
  }
  AuditEvents audit = read_audit(events);
  EXPECT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.size() << " lines that are not JSON, the first: "
                                       << audit.bad_lines.front().substr(0, 300);
  std::map<long long, int> seen;
  for (const Json &e : audit.events)
    ++seen[std::stoll(classifier_value(e.get(), "GEO-Pathfinder-trackid"))];
  size_t twice = 0;
  for (const auto &[track, count] : seen)
    twice += count > 1;
  EXPECT_EQ(twice, 0u) << "reports written more than once";
  EXPECT_EQ(seen.size(), audit.events.size());
  EXPECT_GT(audit.events.size(), static_cast<size_t>(kRuns));
  RecordProperty("torn_tails_settled", settled);
  std::printf("%d runs, %zu events, %d starts settled a torn tail\n", kRuns, audit.events.size(), settled);
}

} // namespace
