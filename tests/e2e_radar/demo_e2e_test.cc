// The demo path: scripts/demo.sh, ended by DEMO_SECONDS or by Ctrl-C
// (SIGINT to its process group), prints the plan view's login link and
// events, exits 0 and leaves none of the processes it started behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "http_test_util.h"
#include "quar_run.h"

using namespace sim_test;

namespace {

// Runs the demo script under bash as a child process and judges it by its printed lines, its exit
// status and the files it leaves in a temporary folder. Both tests collect the lines until output
// ends or time runs out, parse the whole list into this struct, and probe the process ids found
// there. The ids come from the line that reports the stop, so reading has to go on to the end of
// the output. The probe comes after the wait for the script's exit, when nothing it started may be
// left.
struct DemoOutput {
  std::vector<std::string> lines;
  std::string text;
  size_t events = 0;
  std::string pids;
};

DemoOutput take(const std::vector<std::string> &lines)
{
  DemoOutput out;
  out.lines = lines;
  for (const std::string &l : lines) {
    out.text += l + "\n";
    if (l.find("  radar-demo  track ") != std::string::npos) {
      ++out.events;
      EXPECT_NE(l.find("witnesses cam-north,cam-east"), std::string::npos) << "line: " << l;
      EXPECT_NE(l.find("  lat 48."), std::string::npos) << "line: " << l;
    }
    if (l.find("  radar-field  track ") != std::string::npos) {  // the scripted scene
      ++out.events;
      EXPECT_NE(l.find("witnesses cam-north"), std::string::npos) << "line: " << l;
      EXPECT_NE(l.find("  lat 48.1"), std::string::npos) << "line: " << l;
    }
    size_t at = l.find("stopped (pids ");
    if (at != std::string::npos)
      out.pids = l.substr(at + 14, l.find(')', at) - at - 14);
  }
  return out;
}

// Every process the demo said it started is gone.
void expect_all_gone(const DemoOutput &out)
{
  std::istringstream list(out.pids);
  int pid = 0, checked = 0;
  while (list >> pid) {
    ++checked;
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " is still there";
    EXPECT_EQ(errno, ESRCH) << "process " << pid;
  }
  // The two simulators, the fake cameras, the fake PTZ camera, quar, the
  // event display and the alarm display (tail, jq each) and the
  // acknowledging console.
  EXPECT_EQ(checked, 10) << "pids: " << out.pids << "\n" << out.text;
}

// With stop_after_events at 0 the incremented counter never equals it, so reading goes on until no
// line comes or the deadline passes.
std::vector<std::string> read_until_end(ChildProcess &demo, int timeout_ms, size_t stop_after_events = 0)
{
  std::vector<std::string> lines;
  size_t events = 0;
  long long deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    // Each read gets only the time left, so many slow lines together cannot exceed timeout_ms.
    auto line = demo.read_line(static_cast<int>(deadline - now_ms()));
    if (!line)
      break;
    lines.push_back(*line);
    if (line->find("  radar-demo  track ") != std::string::npos && ++events == stop_after_events)
      break;
  }
  return lines;
}

std::vector<std::string> demo_env(const TempDir &dir, bool timed, int seconds = 5)
{
  std::vector<std::string> env{std::string("QUAR_BUILD_DIR=") + QUAR_BUILD_DIR, "DEMO_DIR=" + dir.path()};
  env.push_back(timed ? "DEMO_SECONDS=" + std::to_string(seconds) : "DEMO_SECONDS=");
  return env;
}

TEST(E2eDemo, TimedRunPrintsEventsAndEndsEverything)
{
  TempDir dir;
  ChildProcess demo({"/bin/bash", DEMO_SCRIPT}, dir.file("demo.stderr"), true, demo_env(dir, true));
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(dir.ok());
  // The login link comes first: the page on loopback, the token in the
  // fragment, the token that of a file of this user's alone.
  auto first = demo.read_line(20000);
  ASSERT_TRUE(first) << read_file(dir.file("demo.stderr"));
  std::smatch link;
  ASSERT_TRUE(std::regex_search(*first, link,
                                std::regex("^demo: plan view: (http://127\\.0\\.0\\.1:[0-9]+/)login#token=([0-9a-f]{48}) ")))
      << *first;
  const std::string page = link[1], token = link[2];
  EXPECT_EQ(read_file(dir.file("http-token")), token);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("http-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing without it; with it, a session for the browser, and the metrics.
  EXPECT_EQ(http_test::request(page + "metrics").status, 401);
  EXPECT_EQ(http_test::request(page + "metrics", {http_test::bearer(token)}).status, 200);
  http_test::Reply login = http_test::request(page + "login", {http_test::bearer(token)}, "POST");
  EXPECT_EQ(login.status, 204);
  EXPECT_EQ(login.headers["set-cookie"].rfind("quar_session=", 0), 0u) << login.headers["set-cookie"];
  std::vector<std::string> lines{*first};
  std::vector<std::string> rest = read_until_end(demo, 40000);
  lines.insert(lines.end(), rest.begin(), rest.end());
  DemoOutput out = take(lines);
  ASSERT_TRUE(demo.wait_exit(10000));
  EXPECT_TRUE(demo.exited_with(0)) << "wait status " << demo.status() << "\n"
                                   << out.text << read_file(dir.file("demo.stderr"))
                                   << "host log:\n" << read_file(dir.file("quar.log"));
  // Four targets, one report each per second, for about five seconds.
  EXPECT_GE(out.events, 8u) << out.text;
  EXPECT_NE(out.text.find(dir.file("events.jsonl")), std::string::npos) << "where the JSON Lines go:\n" << out.text;
  EXPECT_EQ(count_lines(dir.file("events.jsonl")), out.events) << out.text;
  // The plan view's address comes first, on loopback.
  EXPECT_EQ(out.text.rfind("demo: plan view: http://127.0.0.1:", 0), 0u) << out.text;
  // Both cameras took pictures for the events.
  const std::string snapshots = read_file(dir.file("snapshots/snapshots.jsonl"));
  for (const char *camera : {"\"camera\":\"cam-north\"", "\"camera\":\"cam-east\""})
    EXPECT_NE(snapshots.find(std::string("{\"outcome\":\"fetched\",") + camera), std::string::npos)
        << camera << "\n" << snapshots << read_file(dir.file("quar.log"));
  expect_all_gone(out);
}

// The scripted scene: the walker in the field opens an alarm that the
// demo's console acknowledges; the tree that jitters inside the field lies
// in an exclusion area and opens none; the alarm log has every change.
TEST(E2eDemo, TheSceneOpensAnAlarmThatTheConsoleAcknowledges)
{
  TempDir dir;
  ChildProcess demo({"/bin/bash", DEMO_SCRIPT}, dir.file("demo.stderr"), true, demo_env(dir, true, 16));
  ASSERT_TRUE(demo.started());
  DemoOutput out = take(read_until_end(demo, 60000));
  ASSERT_TRUE(demo.wait_exit(10000));
  EXPECT_TRUE(demo.exited_with(0)) << out.text << read_file(dir.file("demo.stderr"));
  std::vector<std::string> alarms;
  for (const std::string &l : out.lines)
    if (l.find("  ALARM ") != std::string::npos)
      alarms.push_back(l);
  ASSERT_GE(alarms.size(), 2u) << out.text << read_file(dir.file("quar.log"));
  EXPECT_NE(alarms[0].find("ALARM opened: zone field (high), radar-field track 1, active-unacknowledged"),
            std::string::npos)
      << alarms[0];
  EXPECT_NE(alarms[1].find("ALARM acknowledged: zone field (high), radar-field track 1, active-acknowledged by "),
            std::string::npos)
      << alarms[1];
  for (const std::string &a : alarms)
    EXPECT_EQ(a.find("track 2,"), std::string::npos) << "the tree is in an exclusion area: " << a;
  const std::string log = read_file(dir.file("alarms.jsonl"));
  EXPECT_NE(log.find("\"change\":\"opened\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"note\":\"seen on the plan view: a person walking\""), std::string::npos) << log;
  // The PTZ camera by the field was pointed at the walker, and followed it.
  const std::string ptz = read_file(dir.file("ptz-camera.jsonl"));
  size_t moves = 0;
  for (size_t at = ptz.find("\"operation\": \"AbsoluteMove\""); at != std::string::npos;
       at = ptz.find("\"operation\": \"AbsoluteMove\"", at + 1))
    ++moves;
  EXPECT_GE(moves, 2u) << ptz << read_file(dir.file("quar.log"));
  EXPECT_NE(read_file(dir.file("quar.log")).find("Camera 'cam-ptz': connected to its ONVIF PTZ service"),
            std::string::npos);
  expect_all_gone(out);
}

TEST(E2eDemo, CtrlCEndsEverything)
{
  TempDir dir;
  ChildProcess demo({"/bin/bash", DEMO_SCRIPT}, dir.file("demo.stderr"), true, demo_env(dir, false), true);
  ASSERT_TRUE(demo.started());
  std::vector<std::string> lines = read_until_end(demo, 20000, 4);
  long long start = now_ms();
  demo.signal_group(SIGINT);
  // The line with the process ids is printed while stopping, so the output after the signal is
  // read too and joined to the earlier lines before parsing.
  std::vector<std::string> rest = read_until_end(demo, 10000);
  lines.insert(lines.end(), rest.begin(), rest.end());
  ASSERT_TRUE(demo.wait_exit(10000));
  EXPECT_LT(now_ms() - start, 5000);
  DemoOutput out = take(lines);
  EXPECT_TRUE(demo.exited_with(0)) << "wait status " << demo.status() << "\n"
                                   << out.text << read_file(dir.file("demo.stderr"))
                                   << "host log:\n" << read_file(dir.file("quar.log"));
  EXPECT_GE(out.events, 4u) << out.text;
  expect_all_gone(out);
}

} // namespace
