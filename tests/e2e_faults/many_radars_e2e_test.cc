// Many radars at once: 200 devices against one simulator serving 200
// clients, 5 targets each, for 30 s. Every report that should make an event
// makes exactly one; nothing is left allocated once the host has stopped.
//
// E2E_MANY_RADARS, E2E_MANY_SECONDS and E2E_MANY_INTERVAL_MS change the size
// (shorter runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "live_counts.h"
#include "quar/audit.h"
#include "quar_run.h"
#include "runtime/runtime.h"

using namespace sim_test;

namespace {

// Reads a positive integer from the environment. Unset, non-numeric, zero and negative values all
// give the fallback, as atoi turns text such as "abc" into 0.
int env_int(const char *name, int fallback)
{
  const char *text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// Starts the simulator on a port the system picks and learns that port from its first output line.
// With no line within 5 s, port stays 0, which the tests check before going on. The totals are
// complete only after collect() has returned true.
struct SimRun {
  SimRun(int seconds, int interval_ms, int targets)
      : process({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", std::to_string(targets), "--interval",
                 std::to_string(interval_ms), "--duration", std::to_string(seconds)})
  {
    if (auto line = process.read_line(5000))
      port = listening_port(*line);
  }
  // Reads the clients' summaries until the simulator says it stopped.
  bool collect(int timeout_ms)
  {
    // One deadline covers all the lines together: each read gets only the time left, so a steady
    // trickle of output cannot extend the wait.
    long long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
      auto line = process.read_line(static_cast<int>(deadline - now_ms()));
      if (!line)
        return false;
      ClientSummary s;
      if (parse_summary(*line, s))
        summaries.push_back(s);
      // The word alone is not enough: the process must also exit within 5 s with status 0.
      if (*line == "stopped")
        return process.wait_exit(5000) && process.exited_with(0);
    }
    return false;
  }
  long expected_events() const
  {
    long total = 0;
    for (const ClientSummary &s : summaries)
      for (const auto &[track, count] : s.tracking)
        total += count;
    return total;
  }
  ChildProcess process;
  int port = 0;
  std::vector<ClientSummary> summaries;
};

// All sections name the same port, so the simulator tells the radars apart only by connection. The
// ids are zero-padded, radar-000 onwards.
std::string devices_file(int radars, int port)
{
  std::string text;
  char id[32];
  for (int i = 0; i < radars; ++i) {
    std::snprintf(id, sizeof id, "radar-%03d", i);
    text += radar_section(id, port, "ASSOCIATED_DEVICES = [\"cam-1\", \"cam-2\"]");
  }
  return text;
}

// Per client of the simulator (its target numbers are client * 10000 + n):
// the device that got its events, and the events per target number.
void expect_one_event_per_report(const AuditEvents &audit, const SimRun &sim, int radars)
{
  std::map<int, std::set<std::string>> devices_of_client;
  std::map<int, std::map<long, long>> events_of_client;
  for (const Json &e : audit.events) {
    long track = std::stol(classifier_value(e.get(), "GEO-Pathfinder-trackid"));
    // Integer division drops the target's part: track 30004 belongs to client 3.
    int client = static_cast<int>(track / 10000);
    devices_of_client[client].insert(json_text(e.get(), "device"));
    ++events_of_client[client][track];
  }
  std::set<std::string> devices;
  for (const ClientSummary &s : sim.summaries) {
    // A connection that sent no tracked report can have no events, so the check for exactly one
    // device would wrongly fail on it.
    if (s.tracking.empty())
      continue;
    EXPECT_EQ(devices_of_client[s.client].size(), 1u) << "client " << s.client << " seen by several devices";
    // EXPECT_EQ does not end the function, so an empty set can get here and its begin() must not
    // be dereferenced.
    if (!devices_of_client[s.client].empty())
      devices.insert(*devices_of_client[s.client].begin());
    // Comparing whole maps catches a lost report, a doubled one and an unknown track number alike.
    EXPECT_EQ(events_of_client[s.client], s.tracking) << "client " << s.client << ": events per track differ";
  }
  EXPECT_EQ(static_cast<int>(devices.size()), radars) << "devices with events";
  // The reverse direction: events whose client number matches no summary would go unseen by the
  // loop above.
  for (const auto &[client, tracks] : events_of_client) {
    bool known = false;
    for (const ClientSummary &s : sim.summaries)
      known = known || s.client == client;
    EXPECT_TRUE(known) << "events of target numbers of no client: " << client;
  }
}

TEST(E2eMany, TwoHundredRadarsEveryReportOnce)
{
  const int radars = env_int("E2E_MANY_RADARS", 200);
  const int seconds = env_int("E2E_MANY_SECONDS", 30);
  const int interval = env_int("E2E_MANY_INTERVAL_MS", 250);
  TempDir dir;
  SimRun sim(seconds, interval, 5);
  ASSERT_GT(sim.port, 0);
  QuarRun quar(dir, devices_file(radars, sim.port));
  ASSERT_TRUE(sim.collect((seconds + 30) * 1000)) << "the simulator did not finish";
  EXPECT_GE(static_cast<int>(sim.summaries.size()), radars);
  long expected = sim.expected_events();
  // At least 80 % of the nominal load, so a run that sent hardly anything cannot pass. With the
  // defaults: 200 * 5 * (30000 / 250) = 120000 reports, of which 96000 are required.
  EXPECT_GE(expected, static_cast<long>(radars) * 5 * (seconds * 1000 / interval) * 8 / 10);
  wait_for_lines(quar.events_path, static_cast<size_t>(expected), 60000);
  // Waits on past the expected count, so that a surplus event still has time to land and fail the
  // count below.
  wait_until_quiet(quar.events_path, 1000, 10000);
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(10000, elapsed));
  EXPECT_LT(elapsed, 2000) << "stop of " << radars << " radars took " << elapsed << " ms";
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status();
  std::string stderr_text = read_file(dir.file("quar.stderr"));
  EXPECT_EQ(stderr_text.find("Sanitizer"), std::string::npos) << stderr_text.substr(0, 4000);

  AuditEvents audit = read_audit(quar.events_path);
  EXPECT_TRUE(audit.bad_lines.empty());
  ASSERT_EQ(static_cast<long>(audit.events.size()), expected);
  expect_one_event_per_report(audit, sim, radars);
  std::printf("%d radars, %d s, interval %d ms: %ld events, stop took %lld ms\n", radars, seconds, interval, expected,
              elapsed);
}

// The same in-process, so that the host's live counts can be read after
// the runtime has stopped.
TEST(E2eMany, RuntimeLeavesNothingAllocated)
{
  const int radars = env_int("E2E_MANY_RADARS", 200) / 10;
  TempDir dir;
  SimRun sim(3, 100, 5);
  ASSERT_GT(sim.port, 0);
  write_file(dir.file("devices.ini"), devices_file(radars, sim.port));
  // Set up before the audit log and the runtime are opened, so that what they allocate counts
  // against it.
  quartest::LiveCounts counts;
  ASSERT_EQ(quar_auditlog_open(dir.file("events.jsonl").c_str()), 0);
  quar_runtime_config config{QUAR_MODULE_DIR, nullptr, 0, 0};
  // A named string, because the config holds only a pointer into it, which must still be valid
  // when the runtime starts.
  std::string devices = dir.file("devices.ini");
  config.devices_file = devices.c_str();
  char error[512] = "";
  ASSERT_EQ(quar_runtime_start(&config, error, sizeof error), 0) << error;
  // Kept and checked after the shutdown, so that a simulator failure does not skip stopping the
  // runtime.
  bool finished = sim.collect(30000);
  long expected = sim.expected_events();
  wait_for_lines(dir.file("events.jsonl"), static_cast<size_t>(expected), 30000);
  wait_until_quiet(dir.file("events.jsonl"), 500, 5000);
  // The runtime stops before the log closes, so its devices are done writing by then.
  ASSERT_EQ(quar_runtime_stop(), 0);
  quar_auditlog_close();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(counts.back_to_baseline(std::chrono::milliseconds(3000)));
  AuditEvents audit = read_audit(dir.file("events.jsonl"));
  ASSERT_EQ(static_cast<long>(audit.events.size()), expected);
  expect_one_event_per_report(audit, sim, radars);
}

} // namespace
