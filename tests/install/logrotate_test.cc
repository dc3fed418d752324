// The shipped logrotate file, run by the real logrotate on a folder of the
// test's own: the audit log and the alarm log are rotated alike, with one
// signal for both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "installed_run.h"
#include "temp_dir.h"

namespace {

using installtest::replace_all;

TEST(Logrotate, RotatesTheAuditAndAlarmLogsWithOneSignal)
{
  if (::access("/usr/sbin/logrotate", X_OK) != 0)
    GTEST_SKIP() << "logrotate is not installed";
  quartest::TempDir dir{"quar-logrotate"};
  std::string conf = quartest::read_file(std::string(QUAR_SOURCE_DIR) + "/packaging/quar.logrotate");
  ASSERT_NE(conf.find("systemctl kill --signal=USR1"), std::string::npos) << conf;
  // The folder and the signal are the test's; the rest is the file as shipped.
  conf = replace_all(conf, "/var/lib/quar/", dir.path() + "/");
  conf = replace_all(conf, "\tsu quar quar\n", "");
  conf = replace_all(conf, "systemctl kill --signal=USR1 --kill-who=main quar.service >/dev/null 2>&1",
                     "echo signal >> " + dir.file("signals"));
  dir.write("quar.logrotate", conf);
  dir.write("audit.jsonl", "{\"audit\":1}\n");
  dir.write("alarms.jsonl", "{\"alarm\":1}\n");
  quartest::ProcessResult r =
      installtest::run({"/usr/sbin/logrotate", "-f", "-s", dir.file("state"), dir.file("quar.logrotate")}, 30000);
  ASSERT_EQ(r.status, 0) << r.out << r.err << conf;
  EXPECT_EQ(quartest::read_file(dir.file("audit.jsonl.1")), "{\"audit\":1}\n");
  EXPECT_EQ(quartest::read_file(dir.file("alarms.jsonl.1")), "{\"alarm\":1}\n");
  EXPECT_EQ(quartest::read_file(dir.file("signals")), "signal\n") << "one signal for both files";
}

} // namespace
