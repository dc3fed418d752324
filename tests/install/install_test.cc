// The install tree: laid out by cmake --install in a temporary root, moved
// elsewhere, and run from there against the simulator; a module built by a
// third party against the installed host; the unit checked by systemd; the
// library's exports against the installed headers.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installed_run.h"

namespace {

using installtest::run;
using installtest::which;

// An install of the build tree into dir/root (prefix dir/root, so that its
// configuration sits in dir/root/etc as the installed quar expects).
std::string install_tree(const sim_test::TempDir &dir)
{
  // A failed install is recorded with EXPECT and the prefix is returned all the same, so the
  // caller goes on and fails at its own checks.
  std::string prefix = dir.file("root");
  quartest::ProcessResult r = run({CMAKE_COMMAND_PATH, "--install", QUAR_BUILD_DIR, "--prefix", prefix});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return prefix;
}

// Returns the dynamic section as text, or an empty string when the machine has no readelf; callers
// take the empty string as a sign to leave these checks out.
std::string readelf_dynamic(const std::string &file)
{
  std::string readelf = which("readelf");
  if (readelf.empty())
    return "";
  return run({readelf, "-d", file}).out;
}

// lstat looks at the link itself, so a symbolic link counts as there even if its target is
// missing.
bool exists(const std::string &path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The order matters: the layout and the link settings are checked in the tree as installed, then
// the tree is renamed, and every program after that is run from the new place.
TEST(InstallTree, LaysOutEveryPartAndRunsMovedAgainstTheSimulator)
{
  sim_test::TempDir dir("quar-install");
  std::string root = install_tree(dir);
  const char *parts[] = {
      "sbin/quar",
      "bin/quar",
      "bin/pathfinder-sim",
      "bin/quar-events",
      "lib/libquar.so.0.1.0",
      "lib/libquar.so.0",
      "lib/libquar.so",
      "lib/quar/modules/mod_sensor_pathfinder.so",
      "lib/quar/modules/mod_sensor_pathfinder.attributes",
      "include/quar/quar.h",
      "include/quar/module.h",
      "lib/pkgconfig/quar.pc",
      "share/man/man8/quar.8.gz",
      "share/man/man1/pathfinder-sim.1.gz",
      "share/man/man1/quar-events.1.gz",
      "share/doc/quar/copyright",
      "share/doc/quar/changelog.gz",
      "etc/quar/devices.ini",
      "etc/quar/quar.conf",
      "lib/systemd/system/quar.service",
      "lib/sysusers.d/quar.conf",
  };
  for (const char *part : parts)
    EXPECT_TRUE(exists(root + "/" + part)) << part;
  // The link must be relative, since an absolute one would point into the old root after the move.
  // read_symlink throws if the path is no link, which also fails the test.
  EXPECT_EQ(std::filesystem::read_symlink(root + "/lib/libquar.so.0"), "libquar.so.0.1.0");

  std::string library = readelf_dynamic(root + "/lib/libquar.so.0.1.0");
  if (!library.empty()) {
    EXPECT_NE(library.find("Library soname: [libquar.so.0]"), std::string::npos) << library;
    // The loader replaces $ORIGIN with the folder of the file itself. From bin, ../lib is the
    // library folder; from lib/quar/modules, ../.. is lib as well. That is what lets the tree be
    // moved.
    EXPECT_NE(readelf_dynamic(root + "/bin/quar").find("Library runpath: [$ORIGIN/../lib]"), std::string::npos);
    EXPECT_NE(readelf_dynamic(root + "/lib/quar/modules/mod_sensor_pathfinder.so")
                  .find("Library runpath: [$ORIGIN/../..]"),
              std::string::npos);
    EXPECT_EQ(readelf_dynamic(root + "/bin/quar").find(QUAR_BUILD_DIR), std::string::npos)
        << "the installed program names the build tree";
  }

  // Moved elsewhere, it still finds its library, modules and configuration.
  std::string moved = dir.file("moved");
  // After the rename the old path is gone, so a program that still held it could not find its
  // files there.
  ASSERT_EQ(::rename(root.c_str(), moved.c_str()), 0);
  installtest::forget_build_paths();
  quartest::ProcessResult check = run({moved + "/bin/quar", "--check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // A sound configuration prints nothing on standard output and exactly one line on standard
  // error.
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "quar: " + moved + "/etc/quar/devices.ini: sound\n");

  // The installed zones file, once there is one, is checked as well.
  const std::string zones = moved + "/etc/quar/zones.geojson";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // quar reads it. The ring is closed, its first and last positions being equal, and the kind is
  // the value the check has to reject. The file is removed afterwards because the later runs use
  // the same tree.
  std::ofstream(zones) << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":)"
                       << R"({"name":"gate","kind":"alarms"},"geometry":{"type":"Polygon","coordinates":)"
                       << R"([[[11.0,48.0],[11.1,48.0],[11.1,48.1],[11.0,48.1],[11.0,48.0]]]}}]})";
  quartest::ProcessResult zoned = run({moved + "/bin/quar", "--check"});
  EXPECT_EQ(zoned.status, 1) << zoned.out << zoned.err;
  EXPECT_NE(zoned.out.find(zones + ": feature 1 'gate': unknown kind 'alarms'"), std::string::npos) << zoned.out;
  ::unlink(zones.c_str());

  quartest::ProcessResult version = run({moved + "/bin/quar", "-V"});
  EXPECT_EQ(version.status, 0) << version.err;
  // The two lines must be the whole output: the version, then the module with a build value of 32
  // hexadecimal digits and its path in the moved tree. The path goes into the expression
  // unescaped, so a dot in it matches any character.
  EXPECT_TRUE(std::regex_search(version.out, std::regex("^quar 0\\.1\\.0\nmod_sensor_pathfinder build [0-9a-f]{32} \\(" +
                                                        moved + "/lib/quar/modules/mod_sensor_pathfinder\\.so\\)\n$")))
      << version.out;

  installtest::expect_events_from_installed_quar(moved);
}

// The installed pkg-config file is the only source of the compile and link flags. The module is
// then built from C source outside the source tree, loaded by the installed quar from a folder of
// its own, and its command is run once.
TEST(InstallTree, AModuleBuildsAgainstTheInstalledHostAndLoads)
{
  std::string pkg_config = which("pkg-config");
  if (pkg_config.empty())
    GTEST_SKIP() << "no pkg-config";
  sim_test::TempDir dir("quar-install-module");
  std::string root = install_tree(dir);
  // Points pkg-config at the tree just installed.
  std::vector<std::pair<std::string, std::string>> env = {{"PKG_CONFIG_PATH", root + "/lib/pkgconfig"}};
  quartest::ProcessResult flags = run({pkg_config, "--cflags", "--libs", "quar"}, 10000, env);
  ASSERT_EQ(flags.status, 0) << flags.err;
  quartest::ProcessResult module_dir = run({pkg_config, "--variable=moduledir", "quar"}, 10000, env);
  std::string shown_dir = module_dir.out.substr(0, module_dir.out.find('\n'));
  // The shown folder may hold ".." steps, which weakly_canonical resolves before the comparison.
  // The expected side is not resolved, so the temporary root has to be a path without links.
  EXPECT_EQ(std::filesystem::weakly_canonical(shown_dir),
            std::filesystem::path(root + "/lib/quar/modules"));

  // A module of its own, in C, that only registers itself and a command.
  sim_test::write_file(dir.file("mod_third.c"), R"(#include <quar/quar.h>
static char *hello(struct quar_cli_entry *e, int request, struct quar_cli_args *a)
{
  if (request == QUAR_CLI_INIT) { e->command = "third hello"; e->usage = "Usage: third hello\n"; return 0; }
  if (request == QUAR_CLI_HANDLER) quar_cli(a->fd, "hello from a third party\n");
  return 0;
}
static struct quar_cli_entry entries[] = {{{0}, "Say hello", 0, 0, 0, 0, hello, 0, 0}};
static int load(void);
static int unload(void) { quar_cli_unregister_multiple(entries, 1); return 0; }
static struct quar_module_info info = {0, load, 0, unload, "mod_third", "Third-party module", QUAR_MODFLAG_LOAD_ORDER,
  "00000000000000000000000000000000", 50, "extconfig", 0, 0, 0, 0, 0, 0, QUAR_MODULE_TRAILER};
static int load(void) { __quar_cli_register_multiple(entries, 1, info.self); return 0; }
__attribute__((constructor)) static void up(void) { quar_module_register(&info); }
__attribute__((destructor)) static void down(void) { quar_module_unregister(&info); }
)");
  std::string cc = which("cc");
  if (cc.empty())
    cc = which("gcc");
  ASSERT_FALSE(cc.empty());
  ASSERT_EQ(::mkdir(dir.file("modules").c_str(), 0755), 0);
  // With --no-undefined a call that the host library does not export fails here, at the link, and
  // not later when the module is loaded.
  std::vector<std::string> compile = {cc, "-shared", "-fPIC", "-Wl,--no-undefined", "-o",
                                      dir.file("modules/mod_third.so"), dir.file("mod_third.c")};
  // The flags go after the source file because the linker takes libraries in order: one named
  // before the code that needs it may be left out. Reading word by word also drops the line break
  // at the end.
  std::istringstream words(flags.out);
  std::string word;
  while (words >> word)
    compile.push_back(word);
  // A sanitized host library needs its sanitizer's runtime in whatever links it.
  if (std::string(QUAR_TEST_SANITIZE) != "")
    compile.push_back(std::string("-fsanitize=") + QUAR_TEST_SANITIZE);
  quartest::ProcessResult built = run(compile);
  ASSERT_EQ(built.status, 0) << built.err;

  installtest::forget_build_paths();
  // A control path of its own: the command runs in this process, never in
  // another quar that answers on the default one.
  quartest::ProcessResult r =
      run({root + "/bin/quar", "-M", dir.file("modules"), "--control", dir.file("control"), "-x", "third hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output is compared as a whole, so a further line from the host on standard output fails
  // too.
  EXPECT_EQ(r.out, "hello from a third party\n");
}

TEST(InstallTree, TheUnitIsValidForSystemd)
{
  std::string analyze = which("systemd-analyze");
  if (analyze.empty())
    GTEST_SKIP() << "no systemd-analyze";
  sim_test::TempDir dir("quar-install-unit");
  // systemd-analyze checks the unit's programs on this machine: a unit known
  // to be good tells whether it can run here at all.
  sim_test::write_file(dir.file("probe.service"), "[Service]\nType=oneshot\nExecStart=/bin/true\n");
  quartest::ProcessResult probe = run({analyze, "verify", "--man=no", dir.file("probe.service")});
  // If even the plain probe unit fails, the result for quar's unit would say nothing about that
  // unit, so the test is skipped.
  if (probe.status != 0)
    GTEST_SKIP() << "systemd-analyze cannot verify units here: " << probe.err;

  std::string root = install_tree(dir);
  std::string unit = sim_test::read_file(root + "/lib/systemd/system/quar.service");
  // Each setting is matched as a whole line, so "Type=notify" is not satisfied by a longer value
  // that starts the same way.
  for (const char *line : {"Type=notify", "User=quar", "Restart=on-failure", "ProtectSystem=strict",
                           "StateDirectory=quar", "RuntimeDirectory=quar", "NoNewPrivileges=yes",
                           "ExecReload=/bin/kill -HUP $MAINPID"})
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  // The program and the devices file follow the install prefix, while the audit log stays in
  // /var/lib/quar whatever the prefix is.
  EXPECT_NE(unit.find("\nExecStart=" + root + "/sbin/quar -c " + root + "/etc/quar/devices.ini -a "
                      "/var/lib/quar/audit.jsonl\n"),
            std::string::npos)
      << unit;
  // Verified where it would be installed, its program at the tree's path.
  sim_test::write_file(dir.file("quar.service"), unit);
  // The tree is not moved in this test, since ExecStart names the program by its full path there
  // and systemd-analyze looks for it.
  quartest::ProcessResult r = run({analyze, "verify", "--man=no", dir.file("quar.service")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // systemd-analyze can print a warning and still exit with 0, so standard error has to be empty
  // as well.
  EXPECT_EQ(r.err, "");
}

// The names declared with QUAR_API in the installed headers.
std::set<std::string> public_names(const std::string &include_dir)
{
  std::set<std::string> names;
  std::vector<std::string> headers;
  // Only the folder itself is read, not folders below it.
  for (const auto &entry : std::filesystem::directory_iterator(include_dir))
    headers.push_back(entry.path());
  // Takes the last name before the first "(" or ";" after QUAR_API, so "QUAR_API int quar_cli(int
  // fd" gives quar_cli and a variable's declaration gives the variable. The excluded characters
  // keep a match from running on into the next declaration.
  const std::regex declaration("QUAR_API[^;(#]*?([A-Za-z_][A-Za-z0-9_]*)\\s*[;(]");
  for (const std::string &header : headers) {
    std::string text = sim_test::read_file(header);
    // Comments and macro definitions go first, since a QUAR_API in either would be read as a
    // declaration. The pattern uses [\s\S] because a dot does not match a line break.
    text = std::regex_replace(text, std::regex("/\\*[\\s\\S]*?\\*/"), " ");
    text = std::regex_replace(text, std::regex("#define[^\n]*"), " ");
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it)
      names.insert((*it)[1]);
  }
  return names;
}

TEST(InstallTree, TheLibraryExportsThePublicCallsUnderItsVersionAndNoTemplates)
{
  std::string nm = which("nm");
  if (nm.empty())
    GTEST_SKIP() << "no nm";
  sim_test::TempDir dir("quar-install-abi");
  std::string root = install_tree(dir);
  // -D lists the dynamic symbols, --defined-only leaves out those the library imports, and -C
  // turns C++ names into readable ones, which the search for "std::" below relies on.
  quartest::ProcessResult r = run({nm, "-D", "--defined-only", "-C", root + "/lib/libquar.so.0.1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> public_exports, private_exports, others;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "ADDRESS TYPE NAME@@VERSION"
    size_t name_at = line.find(' ', line.find(' ') + 1);
    // Only the first two spaces separate fields; a readable C++ name can contain more, and they
    // stay part of it.
    std::string name = line.substr(name_at + 1);
    size_t at = name.rfind("@@");
    // For "quar_cli@@QUAR_0" the name is quar_cli and the version QUAR_0. A symbol without "@@"
    // has an empty version and ends up among the others, which must stay empty.
    std::string version = at == std::string::npos ? "" : name.substr(at + 2);
    name = name.substr(0, at);
    // The version names themselves appear in the list as symbols, and no set takes them.
    if (version == "QUAR_0" && name != "QUAR_0")
      public_exports.insert(name);
    else if (version == "QUAR_PRIVATE_0" && name != "QUAR_PRIVATE_0")
      private_exports.insert(name);
    else if (name != "QUAR_0" && name != "QUAR_PRIVATE_0")
      others.insert(line);
  }
  // Equality checks both directions: a call declared in a header but not exported fails, and so
  // does an export under the public version that no header declares.
  EXPECT_EQ(public_exports, public_names(root + "/include/quar"));
  EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
  for (const std::string &name : private_exports) {
    // rfind from position 0 only tests the start of the name. A match would be a standard library
    // template that was compiled into the library and exported with it.
    EXPECT_EQ(name.rfind("std::", 0), std::string::npos) << name;
    EXPECT_EQ(public_names(root + "/include/quar").count(name), 0u) << name;
  }
  // The two counts are only recorded in the test report; nothing is checked against them.
  RecordProperty("public_exports", static_cast<int>(public_exports.size()));
  RecordProperty("private_exports", static_cast<int>(private_exports.size()));
}

} // namespace
