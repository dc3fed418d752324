// The Debian package: built by cpack from this build, its control data
// (dependencies, maintainer scripts, the devices file as a conffile), and
// its files, unpacked into a temporary root (dpkg-deb -x), run from there.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installed_run.h"

namespace {

using installtest::run;
using installtest::which;

// The package is built once and every later check works on that one file. ASSERT guards the steps
// whose output the next ones read; EXPECT lets the independent checks all report.
TEST(DebPackage, BuildsAndRunsUnpackedAgainstTheSimulator)
{
  std::string dpkg_deb = which("dpkg-deb");
  if (dpkg_deb.empty() || which("dpkg-shlibdeps").empty())
    GTEST_SKIP() << "no dpkg-deb or dpkg-shlibdeps (dpkg-dev) on this machine";
  sim_test::TempDir dir("quar-deb");
  std::string failure;
  const std::string deb = installtest::build_deb(dir.file("package"), failure);
  ASSERT_FALSE(deb.empty()) << failure;

  // With a single field named, dpkg-deb -f prints the bare value. Names are searched as
  // substrings, so version bounds such as "(>= 2.34)" don't matter.
  quartest::ProcessResult depends = run({dpkg_deb, "-f", deb, "Depends"});
  for (const char *package : {"libjansson4", "libuuid1", "libsystemd0", "libc6", "libstdc++6", "adduser"})
    EXPECT_NE(depends.out.find(package), std::string::npos) << package << " in " << depends.out;
  EXPECT_EQ(depends.out.find("libquar"), std::string::npos) << "the package depends on itself: " << depends.out;

  EXPECT_EQ(run({dpkg_deb, "-f", deb, "Recommends"}).out, "libjs-leaflet, logrotate\n");
  EXPECT_EQ(run({dpkg_deb, "-f", deb, "Maintainer"}).out.find("localhost"), std::string::npos);

  ASSERT_EQ(run({dpkg_deb, "-e", deb, dir.file("control")}).status, 0);
  // An exact match: a file added, dropped or reordered fails here. dpkg keeps an administrator's
  // edits to the files listed as conffiles on upgrade.
  EXPECT_EQ(sim_test::read_file(dir.file("control/conffiles")), "/etc/quar/devices.ini\n/etc/logrotate.d/quar\n/etc/quar/quar.conf\n");
  const std::string postinst = sim_test::read_file(dir.file("control/postinst"));
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
  // Without systemd the service's folders are the package's to make.
  for (const char *folder : {"/var/lib/quar", "/var/log/quar"})
    EXPECT_NE(postinst.find(std::string("install -d -m 0750 -o quar -g quar ") + folder), std::string::npos) << folder;
  // Programs packaged against libquar.so.0 get their dependency from this line: library name,
  // SONAME version, then the package relation.
  EXPECT_EQ(sim_test::read_file(dir.file("control/shlibs")), "libquar 0 quar (>= 0.1.0)\n");
  EXPECT_EQ(sim_test::read_file(dir.file("control/triggers")), "activate-noawait ldconfig\n");

  // -x only lays out the files: no maintainer script runs, so the postinst above is checked as
  // text.
  const std::string root = dir.file("root");
  ASSERT_EQ(run({dpkg_deb, "-x", deb, root}).status, 0);
  for (const char *part : {"/etc/logrotate.d/quar", "/usr/sbin/quar", "/usr/bin/quar", "/usr/lib/libquar.so.0",
                           "/usr/lib/quar/modules/mod_sensor_pathfinder.so", "/usr/share/man/man8/quar.8.gz",
                           "/usr/share/doc/quar/copyright", "/usr/share/doc/quar/changelog.gz",
                           "/lib/systemd/system/quar.service"}) {
    std::string path = part;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (path.rfind("/lib/systemd", 0) == 0)
      path = "/usr" + path; // the package's /usr/lib/systemd (Debian 12: /lib is /usr/lib)
    EXPECT_EQ(::access((root + path).c_str(), F_OK), 0) << path;
  }
  std::string unit = sim_test::read_file(root + "/usr/lib/systemd/system/quar.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/sbin/quar -c /etc/quar/devices.ini -a /var/lib/quar/audit.jsonl\n"),
            std::string::npos)
      << unit;

  // Debian's own checker finds no error in it.
  if (std::string lintian = which("lintian"); !lintian.empty()) {
    quartest::ProcessResult lint = run({lintian, "--no-tag-display-limit", deb}, 120000);
    // Only "E: " at the start of a line counts: "E: quar: x" is collected, while "W: quar: E: x"
    // is passed over. Warnings and lintian's exit status don't decide the result.
    std::string errors;
    for (size_t at = 0; (at = lint.out.find("E: ", at)) != std::string::npos; at += 3)
      if (at == 0 || lint.out[at - 1] == '\n')
        errors += lint.out.substr(at, lint.out.find('\n', at) - at) + "\n";
    EXPECT_EQ(errors, "") << lint.out << lint.err;
  }

  // Needed before the --check run too, which comes ahead of the helper's own call.
  installtest::forget_build_paths();
  quartest::ProcessResult check = run({root + "/usr/bin/quar", "--check", "-c", root + "/etc/quar/devices.ini"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // With this prefix the helper expects libquar mapped from root/usr/lib, so a copy from the build
  // tree or the machine fails.
  installtest::expect_events_from_installed_quar(root + "/usr");
}

} // namespace
