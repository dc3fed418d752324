// Module loading in-process: the order of every registration at load and
// unload, dependency and priority order, and failures that leave nothing
// loaded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/host_journal.h"
#include "registry/live_counts.h"
#include "log_capture.h"
#include "runtime/module_loader.h"
#include "program_test_util.h"
#include "quar/cli.h"
#include "quar/device.h"

namespace {

// Returns a copy, so a snapshot taken before a load stays unchanged while the registries move on.
quar_host_live_counts live()
{
  quar_host_live_counts counts{};
  quar_host_live_counts_get(&counts);
  return counts;
}

// Uses EXPECT rather than ASSERT, so one leak does not hide another: a module that leaves both a
// device interface and a command behind is reported on two lines. The text in what tells which
// round or folder it was.
void expect_same_counts(const quar_host_live_counts &a, const quar_host_live_counts &b, const std::string &what)
{
  EXPECT_EQ(a.modules, b.modules) << what;
  EXPECT_EQ(a.optional_apis, b.optional_apis) << what;
  EXPECT_EQ(a.device_interfaces, b.device_interfaces) << what;
  EXPECT_EQ(a.cli_entries, b.cli_entries) << what;
}

TEST(ModuleLoader, LoadsInPriorityAndDependencyOrderAndUnloadsInReverse)
{
  quartest::LogCapture log;
  // The baseline is measured rather than taken as zero, so anything already registered in this
  // process does not count as a leak.
  const quar_host_live_counts before = live();
  // Twice: a library that was really unloaded registers itself again.
  for (int round = 0; round < 2; ++round) {
    // Without clearing, the second round would be compared with 32 journal lines instead of its
    // own 16.
    quar_host_journal_clear();
    char error[1024] = "";
    ASSERT_EQ(quar_modules_load_dir(QUAR_TEST_MODULES, error, sizeof(error)), 0) << error << "\n" << log.dump();
    EXPECT_EQ(quar_modules_loaded_count(), 2u);
    ASSERT_NE(quar_device_interface_find("TestEcho"), nullptr);
    quartest::OutputCapture out;
    EXPECT_EQ(quar_cli_command(out.fd(), "test echo loaded"), 0);
    EXPECT_EQ(out.text(), "loaded\n");

    quar_modules_unload_all();
    EXPECT_EQ(quar_modules_loaded_count(), 0u);
    EXPECT_EQ(quar_device_interface_find("TestEcho"), nullptr);
    // The command must be unknown after the unload, so the lookup itself fails with -1. No output
    // is expected here, hence the invalid descriptor.
    EXPECT_EQ(quar_cli_command(-1, "test echo gone"), -1);
    expect_same_counts(live(), before, "round " + std::to_string(round));

    // The order is exact. Libraries open by name, so alpha registers first, yet echo loads first
    // because of its priority and because alpha depends on it. Within a module, the module_load or
    // module_unload line comes before the registrations that call makes or removes, so the second
    // half mirrors modules and registrations rather than single lines. Libraries close in reverse
    // order of opening, echo before alpha.
    const std::vector<std::string> expected = {
        // opened in name order, each registering itself
        "module_register mod_test_alpha",
        "module_register mod_test_echo",
        "optional_api_use quar_device_still_image_impl mod_test_echo",
        // loaded by priority (echo 20, alpha 30 and depending on echo)
        "module_load mod_test_echo",
        "device_interface_register TestEcho",
        "cli_register test echo",
        "module_load mod_test_alpha",
        "cli_register test alpha",
        // the mirror image
        "module_unload mod_test_alpha",
        "cli_unregister test alpha",
        "module_unload mod_test_echo",
        "cli_unregister test echo",
        "device_interface_unregister TestEcho",
        "optional_api_unuse quar_device_still_image_impl mod_test_echo",
        "module_unregister mod_test_echo",
        "module_unregister mod_test_alpha",
    };
    EXPECT_EQ(quar_host_journal_lines(), expected) << "round " << round;
  }
}

struct FailureCase {
  std::string dir;
  std::string error; // the whole message
};

TEST(ModuleLoader, AFailureNamesTheFileAndLeavesNothingLoaded)
{
  quartest::TempDir temp;
  temp.write("garbage.so", "not an ELF file");
  temp.write("ignored.txt", "not a module");
  const std::string nodesc = QUAR_TEST_MODULES_NODESC;
  const std::string baddep = QUAR_TEST_MODULES_BADDEP;
  const std::string loadfail = QUAR_TEST_MODULES_LOADFAIL;
  // The whole message is compared, path included. The garbage.so folder is tested separately
  // below, because the end of its message comes from the system's dynamic loader.
  const FailureCase cases[] = {
      {temp.path() + "/missing", temp.path() + "/missing: cannot open the module folder: No such file or directory"},
      {nodesc, nodesc + "/mod_test_nodesc.so: the library registered no module descriptor"},
      {baddep, baddep + "/mod_test_baddep.so: module 'mod_test_baddep' depends on 'no_such_module', which is not loaded"},
      {loadfail, loadfail + "/mod_test_loadfail.so: module 'mod_test_loadfail' failed to load (load returned -1)"},
  };
  quartest::LogCapture log;
  const quar_host_live_counts before = live();
  for (const FailureCase &c : cases) {
    char error[1024] = "";
    EXPECT_EQ(quar_modules_load_dir(c.dir.c_str(), error, sizeof(error)), -1) << "folder: " << c.dir;
    EXPECT_EQ(std::string(error), c.error) << "folder: " << c.dir;
    // The same text must reach both the caller's buffer and the log.
    EXPECT_TRUE(log.contains(c.error)) << "folder: " << c.dir << "\n" << log.dump();
    EXPECT_EQ(quar_modules_loaded_count(), 0u) << "folder: " << c.dir;
    // Checked after each folder against one baseline, so something left by an earlier case shows
    // up at the case that caused it.
    expect_same_counts(live(), before, "folder: " + c.dir);
  }

  char error[1024] = "";
  EXPECT_EQ(quar_modules_load_dir(temp.path().c_str(), error, sizeof(error)), -1);
  const std::string prefix = temp.path() + "/garbage.so: cannot load the library: ";
  // rfind with position 0 can match just at the start, so this is a starts-with test. The size
  // check below then requires some reason after the prefix, without fixing its wording.
  EXPECT_EQ(std::string(error).rfind(prefix, 0), 0u) << error;
  EXPECT_GT(std::string(error).size(), prefix.size()) << "the loader's own reason follows: " << error;
  expect_same_counts(live(), before, "garbage.so");

  // An empty folder loads nothing, successfully.
  quartest::TempDir empty;
  // error may still hold the text of the garbage.so failure, so success is judged by the return
  // value and the module count.
  EXPECT_EQ(quar_modules_load_dir(empty.path().c_str(), error, sizeof(error)), 0) << error;
  EXPECT_EQ(quar_modules_loaded_count(), 0u);
}

} // namespace
