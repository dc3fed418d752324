// One quar per audit file and snapshot folder: a second quar on the same
// files refuses to start whatever its control path, naming the holder; the
// lock follows a rotated audit file and ends with the process; /dev/null
// stays shared.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "control_test_util.h"
#include "loopback_peer.h"

namespace {

using control_test::eventually;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;
using sim_test::wait_for_text;

// Whether /proc/locks lists a flock of pid on the file at path.
bool flock_listed(const std::string &path, pid_t pid)
{
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return false;
  char tail[64];
  std::snprintf(tail, sizeof tail, " %d %02x:%02x:%lu ", static_cast<int>(pid), major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::string locks = read_file("/proc/locks");
  return locks.find(std::string("FLOCK  ADVISORY  WRITE") + tail) != std::string::npos;
}

// A quar of its own control path and log on the given audit file and snapshot
// folder, for at most 3 s (an instance that should not have started ends).
quartest::ProcessResult second_quar(const TempDir &dir, const std::string &devices, const std::string &audit,
                                    const std::string &snapshots)
{
  quartest::ProcessSpec how;
  how.args = {QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", devices, "-a", audit, "-s", snapshots,
              "-l", dir.file("second.log"), "--control", dir.file("second-control"), "--duration", "3"};
  how.limit = std::chrono::milliseconds(20000);
  return quartest::run_process(how);
}

TEST(OneInstance, ASecondQuarOnTheSameFilesDoesNotStart)
{
  TempDir dir;
  quar_test::LoopbackPeer radar({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(radar.ok());
  ASSERT_EQ(::mkdir(dir.file("snaps").c_str(), 0750), 0);
  QuarRun first(dir, radar_section("radar-a", radar.port()), {"-s", dir.file("snaps")});
  ASSERT_TRUE(wait_for_text(first.log_path, "Control socket at", 10000)) << read_file(first.log_path);
  const std::string pid = std::to_string(first.process.pid());
  const std::string devices = dir.file("devices.ini");

  struct Case {
    const char *name;
    std::string audit, snapshots, refusal;
  };
  const Case cases[] = {
      {"the same audit file", first.events_path, dir.file("other-snaps"),
       "quar: the audit log '" + first.events_path + "' is in use by pid " + pid +
           " (quar); not starting a second quar on it\n"},
      {"the same snapshot folder", dir.file("other.jsonl"), dir.file("snaps"),
       "quar: the snapshot folder '" + dir.file("snaps") + "' is in use by pid " + pid +
           " (quar); not starting a second quar on it\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = read_file(first.events_path);
    quartest::ProcessResult second = second_quar(dir, devices, c.audit, c.snapshots);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_EQ(second.err, c.refusal);
    EXPECT_EQ(read_file(dir.file("second.log")).find("Device 'radar-a' started"), std::string::npos)
        << "the second quar started its devices";
    EXPECT_EQ(read_file(first.events_path), before);
  }

  // Rotated by rename and SIGHUP: the lock moves to the new file.
  ASSERT_EQ(::rename(first.events_path.c_str(), dir.file("events.jsonl.1").c_str()), 0);
  first.process.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return flock_listed(first.events_path, first.process.pid()); }, 10000))
      << read_file("/proc/locks");
  quartest::ProcessResult rotated = second_quar(dir, devices, first.events_path, dir.file("other-snaps"));
  EXPECT_EQ(rotated.status, 1) << rotated.err;
  EXPECT_NE(rotated.err.find("the audit log '" + first.events_path + "' is in use by pid " + pid), std::string::npos)
      << rotated.err;

  // The lock ends with its process, however it ends.
  first.process.signal(SIGKILL);
  ASSERT_TRUE(first.process.wait_exit(5000));
  quartest::ProcessResult after = second_quar(dir, devices, first.events_path, dir.file("snaps"));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(read_file(dir.file("second.log")).find("Device 'radar-a' started"), std::string::npos)
      << read_file(dir.file("second.log"));

  // What is not a file of its own is never locked: two quars may share /dev/null.
  sim_test::ChildProcess shared({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", devices, "-a", "/dev/null", "-s",
                                 dir.file("shared-snaps"), "-l", dir.file("shared.log"), "--control",
                                 dir.file("shared-control")},
                                dir.file("shared.stderr"), false);
  ASSERT_TRUE(wait_for_text(dir.file("shared.log"), "Control socket at", 10000)) << read_file(dir.file("shared.stderr"));
  quartest::ProcessResult beside = second_quar(dir, devices, "/dev/null", dir.file("other-snaps"));
  EXPECT_EQ(beside.status, 0) << beside.err;
  shared.signal(SIGTERM);
  EXPECT_TRUE(shared.wait_exit(8000));
}

} // namespace
