// Helpers of the bus tests: waits, the audit file's lines, a token file,
// a flooding simulator, and the check that every line is in the stream once.
#ifndef QUAR_TESTS_BUS_BUS_TEST_UTIL_H
#define QUAR_TESTS_BUS_BUS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "nats_cluster.h"
#include "quar_run.h"

namespace bustest {

inline bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
  const long long until = sim_test::now_ms() + timeout_ms;
  while (!cond()) {
    if (sim_test::now_ms() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The whole lines of the audit file.
inline std::vector<std::string> file_lines(const std::string &path)
{
  std::vector<std::string> out;
  const std::string text = quartest::read_file(path);
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

inline std::string token_file(const quartest::TempDir &dir, const std::string &name, const std::string &token)
{
  const std::string path = dir.file(name);
  quartest::write_file(path, token + "\n");
  ::chmod(path.c_str(), 0600);
  return path;
}

// A flooding simulator and the devices file section for it.
struct Flood {
  explicit Flood(int reports)
      : sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", std::to_string(reports), "--targets", "5",
             "--duration", "120"})
  {
    std::optional<std::string> listening = sim.read_line(5000);
    port = listening ? sim_test::listening_port(*listening) : 0;
  }
  std::string devices() const { return sim_test::radar_section("radar.north 1", port); }
  void stop()
  {
    sim.signal(SIGTERM);
    sim.wait_exit(5000);
  }
  sim_test::ChildProcess sim;
  int port = 0;
};

// The line of quar's status that starts with prefix; empty when none came.
inline std::string status_line(const sim_test::QuarRun &quar, const char *prefix = "Bus:")
{
  sim_test::ChildProcess ask({QUAR_BINARY, "--control", quar.control_path, "-x", "status"}, "", true);
  std::string line = ask.read_line_starting(prefix, 5000).value_or("");
  ask.wait_exit(10000);
  return line;
}

// Waits until the bus status line holds each of says; the last line seen.
inline bool wait_for_status(const sim_test::QuarRun &quar, const std::vector<std::string> &says, std::string &seen,
                            int timeout_ms = 20000)
{
  return wait_until(
      [&] {
        seen = status_line(quar);
        for (const std::string &s : says)
          if (seen.find(s) == std::string::npos)
            return false;
        return true;
      },
      timeout_ms);
}

// A site's audit file and its token in subjects.
struct SiteFile {
  std::string events_path, site_token;
};

// Every line of each site's file is in the stream once, on its device's
// subject under its site, with nothing else there: the check after each fault.
inline void expect_exactly_once(const NatsCluster &cluster, const std::vector<SiteFile> &sites)
{
  std::vector<std::vector<std::string>> lines;
  size_t total = 0;
  for (const SiteFile &site : sites) {
    sim_test::wait_until_quiet(site.events_path, 1000, 30000);
    lines.push_back(file_lines(site.events_path));
    ASSERT_FALSE(lines.back().empty()) << site.site_token;
    total += lines.back().size();
  }
  std::vector<StoredMsg> got;
  ASSERT_TRUE(wait_until(
      [&] {
        got = cluster.read_all("QUAR_EVENTS", "quar.*.events.>");
        return got.size() >= total;
      },
      60000))
      << got.size() << " messages for " << total << " lines; by site: " << [&] {
           std::string by;
           for (size_t i = 0; i < sites.size(); ++i) {
             size_t n = 0;
             for (const StoredMsg &m : got)
               n += m.subject.rfind("quar." + sites[i].site_token + ".events.", 0) == 0;
             by += sites[i].site_token + " " + std::to_string(n) + "/" + std::to_string(lines[i].size()) + " ";
           }
           return by + "stream " + cluster.describe("QUAR_EVENTS");
         }();
  // The stream's own count agrees (state changes may still come meanwhile,
  // and a node back from a kill may answer for a moment with its own count).
  long long events_counted = -1;
  wait_until(
      [&] {
        const size_t before = cluster.read_all("QUAR_EVENTS", "quar.*.status.>").size();
        const long long all = cluster.count("QUAR_EVENTS");
        if (cluster.read_all("QUAR_EVENTS", "quar.*.status.>").size() != before)
          return false;
        events_counted = all - static_cast<long long>(before);
        return events_counted == static_cast<long long>(total);
      },
      30000);
  EXPECT_EQ(events_counted, static_cast<long long>(total))
      << "stream: " << cluster.describe("QUAR_EVENTS") << "; read back: " << got.size() << " events, "
      << cluster.read_all("QUAR_EVENTS", "quar.*.status.>").size() << " states, last seq "
      << (got.empty() ? 0 : got.back().seq);
  // Read again: a late copy would show (a read cut short by a slow server
  // is read once more: the count above says what the stream holds).
  got = cluster.read_all("QUAR_EVENTS", "quar.*.events.>");
  for (int i = 0; i < 3 && got.size() < total; ++i)
    got = cluster.read_all("QUAR_EVENTS", "quar.*.events.>");
  ASSERT_EQ(got.size(), total);
  // Each line once (the lines in flight at a failure may be stored after
  // later ones: the order is the file's elsewhere).
  std::set<std::string> ids;
  for (const StoredMsg &m : got)
    EXPECT_TRUE(ids.insert(m.id).second) << "message id " << m.id << " twice";
  for (size_t i = 0; i < sites.size(); ++i) {
    SCOPED_TRACE(sites[i].site_token);
    const std::string prefix = "quar." + sites[i].site_token + ".events.";
    std::multiset<std::string> in_stream, in_file(lines[i].begin(), lines[i].end());
    for (const StoredMsg &m : got)
      if (m.subject.rfind(prefix, 0) == 0) {
        in_stream.insert(m.data);
        EXPECT_EQ(m.subject, prefix + "radar%2Enorth%201");
      }
    EXPECT_EQ(in_stream.size(), in_file.size());
    EXPECT_TRUE(in_stream == in_file) << "the stream's messages are not the file's lines";
  }
}

inline void expect_exactly_once(const NatsCluster &cluster, const std::string &events_path, const std::string &site_token)
{
  expect_exactly_once(cluster, std::vector<SiteFile>{{events_path, site_token}});
}

} // namespace bustest

#endif // QUAR_TESTS_BUS_BUS_TEST_UTIL_H
