// More radars than the open-file limit allows: quar raises its soft limit
// to the hard one, and when that is still too few it starts the radars that
// fit and says so once, instead of failing the rest with "Too many open
// files" at every attempt.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback_peer.h"
#include "quar_run.h"

using namespace sim_test;

namespace {

constexpr int kRadars = 60;

size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// "Max open files" soft and hard values of a process.
std::string open_file_limits(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + " " + hard;
    }
  return "";
}

TEST(E2eLimits, DevicesBeyondTheOpenFileLimit)
{
  struct {
    const char *name;
    const char *ulimit; // shell words run before quar
    bool all_start;
  } cases[] = {
      {"soft limit below the hard one: raised", "ulimit -Sn 64", true},
      {"hard limit too low: what fits starts, said once", "ulimit -n 64", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
    ASSERT_TRUE(peer.ok()) << peer.error();
    std::string devices;
    for (int i = 0; i < kRadars; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "radar-%02d", i);
      devices += radar_section(id, peer.port());
    }
    write_file(dir.file("devices.ini"), devices);
    const std::string log_path = dir.file("quar.log");
    ChildProcess quar({"/bin/sh", "-c", std::string(c.ulimit) + " && exec \"$0\" \"$@\"", QUAR_BINARY, "-M",
                       QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a", dir.file("events.jsonl"), "-l", log_path,
                       "--control", dir.file("control")},
                      dir.file("quar.stderr"), false);
    ASSERT_TRUE(wait_for_text(log_path, "radar-59", 5000) || c.all_start == false) << read_file(log_path);
    // Let the started radars connect and any failing ones retry (after 1 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string limits = open_file_limits(quar.pid());
    const std::string log = read_file(log_path);
    const size_t started = count_of(log, "started (interface 'Pathfinder')");
    EXPECT_EQ(count_of(log, "Too many open files"), 0u) << log.substr(0, 4000);
    EXPECT_TRUE(peer.wait_accepted(started, 3000)) << "started " << started << ", connected " << peer.accepted();
    EXPECT_EQ(peer.accepted(), started);
    if (c.all_start) {
      EXPECT_EQ(started, static_cast<size_t>(kRadars)) << log.substr(0, 4000);
      EXPECT_EQ(count_of(log, "open files, more than the limit"), 0u) << log.substr(0, 4000);
      std::istringstream words(limits);
      std::string soft, hard;
      words >> soft >> hard;
      EXPECT_EQ(soft, hard) << "the soft limit is raised to the hard one: " << limits;
    } else {
      EXPECT_EQ(count_of(log, "open files, more than the limit of 64"), 1u) << log.substr(0, 4000);
      EXPECT_NE(log.find(std::to_string(kRadars) + " devices need about "), std::string::npos) << log;
      EXPECT_NE(log.find("ulimit -n "), std::string::npos) << log;
      EXPECT_NE(log.find("LimitNOFILE="), std::string::npos) << log;
      EXPECT_GT(started, 0u);
      EXPECT_LT(started, static_cast<size_t>(kRadars));
      EXPECT_NE(log.find("the last " + std::to_string(kRadars - started) + " of them"), std::string::npos) << log;
    }
    long long ms = 0;
    quar.signal(SIGTERM);
    EXPECT_TRUE(quar.wait_exit(8000));
    EXPECT_TRUE(quar.exited_with(0)) << "status " << quar.status() << "\n" << read_file(dir.file("quar.stderr"));
    (void)ms;
    peer.release();
  }
}

} // namespace
