// An installed quar run by root from a shell with a runtime folder of its
// own: -x attaches to the service's socket when nothing answers on the
// per-user one, and says which instance it attached to, or that it did not
// attach. The service's /run is a tmpfs of a private mount namespace, so no
// socket of this machine is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "installed_run.h"

namespace {

using installtest::run;
using installtest::which;

TEST(InstalledAttach, RootFindsTheServiceSocketAndSaysWhichInstance)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace and the service's runtime folder";
  const std::string unshare = which("unshare");
  if (unshare.empty())
    GTEST_SKIP() << "needs unshare (util-linux)";
  sim_test::TempDir dir("quar-install-attach");
  ::chmod(dir.path().c_str(), 0755);
  const std::string root = dir.file("root");
  quartest::ProcessResult installed = run({CMAKE_COMMAND_PATH, "--install", QUAR_BUILD_DIR, "--prefix", root});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  installtest::forget_build_paths();
  sim_test::write_file(dir.file("devices.ini"), "[radar-a]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = 9\n");

  // The service on /run/quar/control; root's shell with XDG_RUNTIME_DIR set
  // runs -x while it runs and after it stopped.
  const std::string quar = root + "/bin/quar";
  const std::string d = dir.path();
  const std::string script =
      "set -u\n"
      "mount -t tmpfs tmpfs /run || exit 90\n"
      "mkdir -p /run/quar '" + d + "/xdg'\n"
      "'" + quar + "' -c '" + d + "/devices.ini' -a '" + d + "/audit.jsonl' -l '" + d +
      "/service.log' --control /run/quar/control & service=$!\n"
      "echo \"service $service\"\n"
      "n=0; until [ -S /run/quar/control ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n+1)); done\n"
      "XDG_RUNTIME_DIR='" + d + "/xdg' '" + quar + "' -x status >'" + d + "/while.out' 2>'" + d + "/while.err'\n"
      "echo \"while $?\"\n"
      "kill $service; wait $service\n"
      "XDG_RUNTIME_DIR='" + d + "/xdg' '" + quar + "' -x status >'" + d + "/after.out' 2>'" + d + "/after.err'\n"
      "echo \"after $?\"\n";
  quartest::ProcessResult r = run({unshare, "--mount", "--propagation", "private", "/bin/sh", "-c", script}, 60000);
  if (r.status == 90)
    GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string service_pid = r.out.substr(8, r.out.find('\n') - 8);
  const std::string xdg_path = d + "/xdg/quar/control";

  EXPECT_NE(r.out.find("while 0\n"), std::string::npos) << r.out;
  EXPECT_NE(sim_test::read_file(d + "/while.out").find("quar 0.1.0, pid " + service_pid + ","), std::string::npos)
      << sim_test::read_file(d + "/while.out") << sim_test::read_file(d + "/while.err");
  EXPECT_EQ(sim_test::read_file(d + "/while.err"), "quar: attached to quar 0.1.0 pid " + service_pid +
                                                        " on '/run/quar/control' (no quar answers on '" + xdg_path +
                                                        "')\n");

  // With the service gone: said, and the command runs in the process itself.
  EXPECT_NE(r.out.find("after 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(sim_test::read_file(d + "/after.out").find("pid " + service_pid + ","), std::string::npos);
  EXPECT_NE(sim_test::read_file(d + "/after.err")
                .find("quar: no quar answers on '" + xdg_path + "' or '/run/quar/control'; the commands run in this "
                      "process\n"),
            std::string::npos)
      << sim_test::read_file(d + "/after.err");
}

} // namespace
