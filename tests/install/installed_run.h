// Helpers of the install tests: programs found on PATH, an install tree
// laid out in a temporary root, and a run of the installed quar against
// the installed simulator that proves which files the process mapped.
#ifndef QUARTEST_INSTALLED_RUN_H
#define QUARTEST_INSTALLED_RUN_H

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "quar_run.h"

namespace installtest {

// The full path of a program on PATH; "" when there is none.
inline std::string which(const std::string &name)
{
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// Runs a program (full path first), at most limit_ms.
inline quartest::ProcessResult run(std::vector<std::string> args, int limit_ms = 60000,
                                   std::vector<std::pair<std::string, std::string>> env = {})
{
  quartest::ProcessSpec how;
  how.args = std::move(args);
  how.limit = std::chrono::milliseconds(limit_ms);
  how.env = std::move(env);
  return quartest::run_process(how);
}

// text with every from replaced by to.
inline std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Builds the Debian package of this build into folder with cpack; its
// path, "" when cpack failed (its output in failure).
inline std::string build_deb(const std::string &folder, std::string &failure)
{
  quartest::ProcessResult built = run({CPACK_COMMAND_PATH, "-G", "DEB", "--config",
                                       std::string(QUAR_BUILD_DIR) + "/CPackConfig.cmake", "-B", folder},
                                      90000);
  if (built.status != 0) {
    failure = built.out + built.err;
    return "";
  }
  return folder + "/quar_0.1.0_amd64.deb";
}

// The installed programs must find everything through their own paths:
// nothing in this process's environment may point them at the build tree.
inline void forget_build_paths()
{
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("QUAR_MODULE_DIR");
}

// The lines of /proc/PID/maps that name a file containing part.
inline std::vector<std::string> mapped_files(pid_t pid, const std::string &part)
{
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos)
      continue;
    std::string file = line.substr(slash);
    if (file.find(part) != std::string::npos &&
        (found.empty() || found.back() != file))
      found.push_back(file);
  }
  return found;
}

// Runs PREFIX/bin/quar on a devices file for one radar, the installed
// simulator standing in for it, until the first events arrive; checks that
// libquar and the module were mapped from under prefix.
inline void expect_events_from_installed_quar(const std::string &prefix)
{
  forget_build_paths();
  sim_test::ChildProcess sim({prefix + "/bin/pathfinder-sim", "--listen", "127.0.0.1:0", "--targets", "2",
                              "--interval", "50"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first.has_value()) << "the installed simulator did not start";
  int port = sim_test::listening_port(*first);
  ASSERT_GT(port, 0) << *first;

  sim_test::TempDir dir("quar-installed-run");
  sim_test::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-installed", port,
                                                                         "ASSOCIATED_DEVICES = [\"cam-1\"]\n"));
  sim_test::ChildProcess quar({prefix + "/bin/quar", "-c", dir.file("devices.ini"), "-a", dir.file("events.jsonl"),
                               "-l", dir.file("quar.log"), "--control", dir.file("control")},
                              dir.file("quar.stderr"), false);
  ASSERT_TRUE(quar.started());
  bool events = sim_test::wait_for_lines(dir.file("events.jsonl"), 2, 15000);
  std::vector<std::string> libquar = mapped_files(quar.pid(), "libquar.so");
  std::vector<std::string> module = mapped_files(quar.pid(), "mod_sensor_pathfinder.so");
  quar.signal(SIGTERM);
  ASSERT_TRUE(quar.wait_exit(10000));
  EXPECT_TRUE(quar.exited_with(0)) << sim_test::read_file(dir.file("quar.stderr"));
  ASSERT_TRUE(events) << "no events from the installed quar\nlog:\n"
                      << sim_test::read_file(dir.file("quar.log")) << "\nstderr:\n"
                      << sim_test::read_file(dir.file("quar.stderr"));

  ASSERT_EQ(libquar.size(), 1u) << "libquar mapped from:\n" << ::testing::PrintToString(libquar);
  EXPECT_EQ(libquar[0], prefix + "/lib/libquar.so.0.1.0");
  ASSERT_EQ(module.size(), 1u) << ::testing::PrintToString(module);
  EXPECT_EQ(module[0], prefix + "/lib/quar/modules/mod_sensor_pathfinder.so");

  sim_test::AuditEvents audit = sim_test::read_audit(dir.file("events.jsonl"));
  EXPECT_TRUE(audit.bad_lines.empty());
  ASSERT_FALSE(audit.events.empty());
  EXPECT_EQ(sim_test::json_text(audit.events[0].get(), "device"), "radar-installed");
  EXPECT_EQ(sim_test::string_array(audit.events[0].get(), "witnesses"), std::vector<std::string>{"cam-1"});
}

} // namespace installtest

#endif // QUARTEST_INSTALLED_RUN_H
