// At a normal start the devices-file checks log each problem once as a
// warning, and the devices still run with their values as written.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "quar_run.h"

namespace {

using sim_test::ChildProcess;
using sim_test::QuarRun;
using sim_test::TempDir;

// The number of devices "device show" lists.
size_t control_test_rows(const std::string &control)
{
  quartest::ProcessSpec how;
  how.args = {QUAR_BINARY, "--control", control, "-x", "device show"};
  quartest::ProcessResult show = quartest::run_process(how);
  // The exit status of the command is not looked at: output without a matching line gives 0, which
  // the callers' comparisons then report as a mismatch.
  size_t n = 0;
  std::istringstream lines(show.out);
  // rfind with position 0 can match only at the start of the line, so this is a prefix test whose
  // true or false adds 1 or 0. Only devices named "radar-..." are counted, so a test that uses
  // this must name its devices that way.
  for (std::string line; std::getline(lines, line);)
    n += line.rfind("radar-", 0) == 0;
  return n;
}

size_t count_of(const std::string &text, const std::string &part)
{
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(StartWarnings, EachProblemIsLoggedOnceAndTheDeviceRunsAsWritten)
{
  // Port 0 lets the system choose a free port, so the real number is known only from the first
  // line the simulator prints, and the devices file can be built only after that.
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "2", "--interval", "50", "--position",
                    "48.137,11.575"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first.has_value());
  int port = sim_test::listening_port(*first);
  ASSERT_GT(port, 0) << *first;

  // Declared before quar, so it is destroyed after it.
  TempDir dir;
  // The port is read as the interface reads it (strtol: the number before
  // the comment), so this radar runs in spite of its warnings.
  const std::string devices = "[radar-w]\n"
                              "interface = Pathfinder\n"
                              "DEVIP = 127.0.0.1\n"
                              "HTTP_PORT = " +
                              std::to_string(port) +
                              " ; the simulator\n"
                              "ASSOCIATED_DEVICES = [\"cam-1\"]\n"
                              "NOTE = kept as written\n"
                              "[radar-no-address]\n"
                              "interface = Pathfinder\n"
                              "HTTP_PORT = " +
                              std::to_string(port) + "\n";
  QuarRun quar(dir, devices);
  // Audit lines show that radar-w really runs, and they give the loop at the end events to look
  // at.
  ASSERT_TRUE(sim_test::wait_for_lines(quar.events_path, 3, 10000)) << sim_test::read_file(quar.log_path);
  long long elapsed = 0;
  // The process is ended before its log is read, so the counts below cover the whole run,
  // including anything logged late.
  ASSERT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0));

  const std::string file = dir.file("devices.ini");
  const std::string log = sim_test::read_file(quar.log_path);
  const std::string expected[] = {
      file + ":4: device 'radar-w': key 'HTTP_PORT': '" + std::to_string(port) +
          " ; the simulator' ends in the comment '; the simulator'",
      file + ":6: device 'radar-w': key 'NOTE': not read by interface 'Pathfinder'",
      file + ":7: device 'radar-no-address': key 'DEVIP': missing",
  };
  for (const std::string &line : expected) {
    EXPECT_EQ(count_of(log, line), 1u) << line << "\nlog:\n" << log;
    size_t at = log.find(line);
    // Must stop the test here: the arithmetic below needs a real position.
    ASSERT_NE(at, std::string::npos);
    size_t begin = log.rfind('\n', at);
    // Takes the log line from its start through the first character of the message, which holds
    // the level. With the newline at 10 and the match at 40 it copies 30 characters, 11 to 40. On
    // the first log line begin is npos, and at - npos wraps to at + 1, which gives the same range
    // from 0.
    std::string logged = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
    EXPECT_NE(logged.find(" WARNING["), std::string::npos) << logged;
  }
  // The device without an address does not start (its init refuses it);
  // the other runs with its witnesses as written.
  EXPECT_NE(log.find("No 'DEVIP' attribute"), std::string::npos) << log;
  sim_test::AuditEvents events = sim_test::read_audit(quar.events_path);
  // Without this an empty audit file would pass the loop without a single check.
  ASSERT_FALSE(events.events.empty());
  for (const auto &event : events.events) {
    EXPECT_EQ(sim_test::json_text(event.get(), "device"), "radar-w");
    EXPECT_EQ(sim_test::string_array(event.get(), "witnesses"), std::vector<std::string>{"cam-1"});
  }
}

// A reload checks the file as quar --check does: an error refuses it whole
// (the running devices stay, the error named on the console and in the
// log), a warning is shown and the file applied.
TEST(StartWarnings, AReloadChecksTheFileAgain)
{
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "1", "--interval", "50"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first.has_value());
  int port = sim_test::listening_port(*first);

  TempDir dir;
  QuarRun quar(dir, sim_test::radar_section("radar-a", port));
  // The wait comes first because a search for an absent warning proves nothing until the start has
  // got past its checks.
  ASSERT_TRUE(sim_test::wait_for_lines(quar.events_path, 1, 10000)) << sim_test::read_file(quar.log_path);
  EXPECT_EQ(sim_test::read_file(quar.log_path).find(" WARNING["), std::string::npos)
      << "a sound file gives no warning";
  // Reads quar by reference and runs the command anew at each call, so it applies whatever
  // devices.ini holds at that moment.
  auto reload = [&] {
    quartest::ProcessSpec how;
    how.args = {QUAR_BINARY, "--control", quar.control_path, "-x", "core reload"};
    return quartest::run_process(how);
  };

  sim_test::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-a", port) +
                                                    "[radar-b]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\n"
                                                    "HTTP_PORT = " + std::to_string(port) + "x\n");
  const std::string error = dir.file("devices.ini") + ":9: device 'radar-b': key 'HTTP_PORT': '" +
                            std::to_string(port) + "x' has 'x' after the number";
  quartest::ProcessResult refused = reload();
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find(error), std::string::npos) << refused.out;
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, error, 5000)) << sim_test::read_file(quar.log_path);
  // Counted only after the wait above has seen the text in the log.
  EXPECT_EQ(count_of(sim_test::read_file(quar.log_path), error), 1u);
  EXPECT_EQ(control_test_rows(quar.control_path), 1u) << "radar-b was not started";

  sim_test::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-a", port) +
                                                    "[radar-b]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\n"
                                                    "HTTP_PORT = " + std::to_string(port) +
                                                    "\nASSOCIATED_DEVICES = [\"cam-b\"]\n");
  // One line below HTTP_PORT, hence 10. Unlike the error, the text carries the word "warning:"
  // after the position.
  const std::string warning = dir.file("devices.ini") + ":10: warning: device 'radar-b': key 'ASSOCIATED_DEVICES': "
                              "no device of this file is named 'cam-b'";
  quartest::ProcessResult applied = reload();
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  // A prefix test again: the summary must open the output with the warning on the very next line,
  // while text after it is allowed. A "-" stands for an empty list.
  EXPECT_EQ(applied.out.rfind("Reloaded: added radar-b; removed -; changed -; unchanged radar-a\n" + warning, 0), 0u)
      << applied.out;
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, warning, 5000)) << sim_test::read_file(quar.log_path);
  EXPECT_EQ(control_test_rows(quar.control_path), 2u);
}

} // namespace
