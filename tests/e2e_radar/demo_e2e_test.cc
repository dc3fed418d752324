// The demo path: scripts/demo.sh with DEMO_SECONDS prints events, exits 0
// and leaves none of the processes it started behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "quar_run.h"

using namespace sim_test;

namespace {

TEST(E2eDemo, TimedRunPrintsEventsAndEndsEverything)
{
  TempDir dir;
  ChildProcess demo({"/bin/bash", DEMO_SCRIPT}, dir.file("demo.stderr"), true,
                    {"DEMO_SECONDS=5", std::string("QUAR_BUILD_DIR=") + QUAR_BUILD_DIR, "DEMO_DIR=" + dir.path()});
  ASSERT_TRUE(demo.started());
  std::vector<std::string> lines;
  long long deadline = now_ms() + 40000;
  while (now_ms() < deadline) {
    auto line = demo.read_line(static_cast<int>(deadline - now_ms()));
    if (!line)
      break;
    lines.push_back(*line);
  }
  ASSERT_TRUE(demo.wait_exit(10000));
  std::string output;
  for (const std::string &l : lines)
    output += l + "\n";
  EXPECT_TRUE(demo.exited_with(0)) << "wait status " << demo.status() << "\n"
                                   << output << read_file(dir.file("demo.stderr"));

  size_t events = 0;
  std::string pids;
  for (const std::string &l : lines) {
    if (l.find("  radar-demo  track ") != std::string::npos) {
      ++events;
      EXPECT_NE(l.find("witnesses cam-north,cam-east"), std::string::npos) << "line: " << l;
      EXPECT_NE(l.find("  lat 48."), std::string::npos) << "line: " << l;
    }
    size_t at = l.find("stopped (pids ");
    if (at != std::string::npos)
      pids = l.substr(at + 14, l.find(')', at) - at - 14);
  }
  // Four targets, one report each per second, for about five seconds.
  EXPECT_GE(events, 8u) << output;
  EXPECT_NE(output.find(dir.file("events.jsonl")), std::string::npos) << "where the JSON Lines go:\n" << output;
  EXPECT_EQ(count_lines(dir.file("events.jsonl")), events) << output;

  std::istringstream list(pids);
  int pid = 0, checked = 0;
  while (list >> pid) {
    ++checked;
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " is still there";
    EXPECT_EQ(errno, ESRCH) << "process " << pid;
  }
  EXPECT_EQ(checked, 4) << "pids: " << pids << "\n" << output;
}

} // namespace
