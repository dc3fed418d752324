// The module library as the host loads it: registrations and removals in
// order, repeated loading without leftovers, its exported names, and the
// quar program running its command.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/host_journal.h"
#include "registry/live_counts.h"
#include "registry/optional_api_events.h"
#include "live_counts.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "runtime/module_loader.h"
#include "quar/quar.h"
#include "runtime/runtime.h"

namespace {

// Drives one module library through the host's loader and checks what the host recorded about it.
// The in-process tests go through load(), which fills process-wide registries, a journal and an
// event list; quar_modules_unload_all() empties the registries again, and the records are read
// between or after the two steps. Because that state outlives a test, a test that reads the
// journal or the event list clears it first. The export test reads the library file with nm, and
// the program test runs quar as a separate process.
const char kModulePath[] = PATHFINDER_MODULE_PATH;
const char kModuleDir[] = PATHFINDER_MODULE_DIR;

// The journal records that concern this module, in order.
std::vector<std::string> module_records()
{
  std::vector<std::string> records;
  // The match is by substring and minds case, so both spellings are needed:
  // "device_interface_register Pathfinder" has just the capital one, "cli_register sensor probe
  // pathfinder" just the small one.
  for (const auto &line : quar_host_journal_lines())
    if (line.find("mod_sensor_pathfinder") != std::string::npos || line.find("Pathfinder") != std::string::npos ||
        line.find("pathfinder") != std::string::npos)
      records.push_back(line);
  return records;
}

std::string joined(const std::vector<std::string> &lines)
{
  std::string text;
  for (const auto &line : lines)
    text += line + "\n";
  return text;
}

// Looks for the library's file name among the process's memory mappings. A reference that was not
// given back keeps the mapping, so a true result after an unload means something still holds the
// library.
bool library_mapped()
{
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("mod_sensor_pathfinder.so") != std::string::npos)
      return true;
  return false;
}

int open_descriptor_count()
{
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  while (struct dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      count++;
  closedir(dir);
  // The listing includes the descriptor opendir itself holds. With 0, 1 and 2 open the loop counts
  // four entries and the result is 3.
  return count - 1;
}

// rfind with position 0 can match just at the start, so the rest of the text is not searched.
bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

int load()
{
  char error[512] = {0};
  int result = quar_modules_load_dir(kModuleDir, error, sizeof(error));
  // An EXPECT in a helper does not end the test that called it, so the result is also returned for
  // the caller to ASSERT on.
  EXPECT_EQ(result, 0) << error;
  return result;
}

TEST(ModuleLoad, RegistrationsAndRemovalsInOrder)
{
  quartest::LogCapture log;
  quar_host_journal_clear();
  ASSERT_EQ(load(), 0) << log.dump();
  // The load records are copied out before the clear below; the second snapshot then holds the
  // removals alone.
  std::vector<std::string> loaded = module_records();
  quar_host_journal_clear();
  quar_modules_unload_all();
  std::vector<std::string> unloaded = module_records();

  // Construction: the descriptor, then the three optional-API uses; then load:
  // the device interface, then the command.
  ASSERT_GE(loaded.size(), 6u) << joined(loaded);
  EXPECT_EQ(loaded[0], "module_register mod_sensor_pathfinder") << joined(loaded);
  EXPECT_EQ(loaded[1], "optional_api_use quar_device_still_image_impl mod_sensor_pathfinder") << joined(loaded);
  EXPECT_EQ(loaded[2], "optional_api_use quar_create_webrtc_channel mod_sensor_pathfinder") << joined(loaded);
  EXPECT_EQ(loaded[3], "optional_api_use quar_create_webrtc_channel mod_sensor_pathfinder") << joined(loaded);
  // Four records have fixed places and two registrations must follow, which is why at least six
  // were asserted above. Records starting with "module_load" are dropped, so their place among the
  // registrations is not checked.
  std::vector<std::string> rest(loaded.begin() + 4, loaded.end());
  std::vector<std::string> registrations;
  for (const auto &r : rest)
    if (!starts_with(r, "module_load"))
      registrations.push_back(r);
  ASSERT_EQ(registrations.size(), 2u) << joined(loaded);
  EXPECT_EQ(registrations[0], "device_interface_register Pathfinder") << joined(loaded);
  EXPECT_TRUE(starts_with(registrations[1], "cli_register sensor probe pathfinder")) << joined(loaded);

  // Unload mirrors it: interface, command, then the destruction step: the
  // optional APIs in reverse, then the descriptor.
  std::vector<std::string> removals;
  // The prefix "module_unload" does not match "module_unregister", so the descriptor's removal
  // stays in the list.
  for (const auto &r : unloaded)
    if (!starts_with(r, "module_unload"))
      removals.push_back(r);
  // One interface, one command, three optional-API uses and one descriptor make six.
  ASSERT_EQ(removals.size(), 6u) << joined(unloaded);
  EXPECT_EQ(removals[0], "device_interface_unregister Pathfinder") << joined(unloaded);
  EXPECT_TRUE(starts_with(removals[1], "cli_unregister sensor probe pathfinder")) << joined(unloaded);
  EXPECT_EQ(removals[2], "optional_api_unuse quar_create_webrtc_channel mod_sensor_pathfinder") << joined(unloaded);
  EXPECT_EQ(removals[3], "optional_api_unuse quar_create_webrtc_channel mod_sensor_pathfinder") << joined(unloaded);
  EXPECT_EQ(removals[4], "optional_api_unuse quar_device_still_image_impl mod_sensor_pathfinder") << joined(unloaded);
  EXPECT_EQ(removals[5], "module_unregister mod_sensor_pathfinder") << joined(unloaded);
  EXPECT_FALSE(library_mapped());
}

// The destruction step withdraws the three bindings in the reverse order of
// their use, each by its own variable (two share the name
// "quar_create_webrtc_channel", so the journal alone cannot tell them apart).
TEST(ModuleLoad, BindingsWithdrawnInReverseByTheirVariables)
{
  quartest::LogCapture log;
  quar_registry::optional_api_events_clear();
  ASSERT_EQ(load(), 0) << log.dump();
  quar_modules_unload_all();
  std::vector<quar_registry::OptionalApiEvent> uses, unuses;
  // Uses and withdrawals go to separate lists, each keeping the order in which the events came.
  for (const auto &e : quar_registry::optional_api_events())
    if (e.module == "mod_sensor_pathfinder")
      (e.use ? uses : unuses).push_back(e);
  ASSERT_EQ(uses.size(), 3u);
  ASSERT_EQ(unuses.size(), 3u);
  // The bindings must differ pairwise, or the reverse-order check below could not tell a swapped
  // pair from a correct one.
  EXPECT_NE(uses[0].binding, uses[1].binding);
  EXPECT_NE(uses[1].binding, uses[2].binding);
  EXPECT_NE(uses[0].binding, uses[2].binding);
  // Withdrawal 0 pairs with use 2, 1 with 1, and 2 with 0.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(unuses[i].symbol, uses[2 - i].symbol) << "withdrawal " << i;
    EXPECT_EQ(unuses[i].binding, uses[2 - i].binding) << "withdrawal " << i;
  }
}

TEST(ModuleLoad, SelfIsTheHostHandle)
{
  quartest::LogCapture log;
  ASSERT_EQ(load(), 0);
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this is the copy
  // the host loaded and not a fresh one. It also adds a reference, which has to be given back
  // before the unload.
  void *handle = dlopen(kModulePath, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << dlerror();
  using SelfFn = struct quar_module *(*)(void);
  auto self = reinterpret_cast<SelfFn>(dlsym(handle, "__internal_sensor_pathfinder_self"));
  ASSERT_NE(self, nullptr) << dlerror();
  struct quar_module *module = self();
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(quar_module_name(module), "mod_sensor_pathfinder");

  // The command was registered under exactly that handle.
  struct Search {
    const struct quar_cli_entry *found;
  } search = {nullptr};
  // The callback is a plain function pointer and cannot capture, so the match travels out through
  // the data pointer. Entries without a command are passed over before strcmp sees them.
  quar_cli_foreach(
      [](const struct quar_cli_entry *entry, void *data) {
        if (entry->command && std::strcmp(entry->command, "sensor probe pathfinder") == 0)
          static_cast<Search *>(data)->found = entry;
      },
      &search);
  ASSERT_NE(search.found, nullptr);
  // Both pointers belong to the loaded state, so they are compared before the unload.
  EXPECT_EQ(search.found->module, module);

  // The driver's own functions and records are not reachable by name.
  for (const char *hidden : {"load_module", "unload_module", "pathfinder_sensor_init", "pathfinder_sensor_loop",
                             "pathfinder_track_update", "cli_pathfinder_handle_probe", "module_info",
                             "pathfinder_interface", "nmea_parse_time", "pathfinder_module_descriptor"})
    EXPECT_EQ(dlsym(handle, hidden), nullptr) << "symbol: " << hidden;
  // Without this the extra reference would keep the library mapped, and the last check would fail.
  dlclose(handle);
  quar_modules_unload_all();
  EXPECT_FALSE(library_mapped());
}

TEST(ModuleLoad, RepeatedLoadsLeaveNothing)
{
  quartest::LogCapture log;
  // A first round settles the host's one-time state.
  ASSERT_EQ(load(), 0);
  quar_modules_unload_all();

  // The baselines are taken after the settling round; taken earlier, one-time allocations would
  // count as leftovers.
  quartest::LiveCounts counts;
  struct quar_host_live_counts before;
  quar_host_live_counts_get(&before);
  const int fds = open_descriptor_count();
  std::vector<std::string> first_round;
  for (int round = 0; round < 20; round++) {
    quar_host_journal_clear();
    ASSERT_EQ(load(), 0) << "round " << round;
    EXPECT_EQ(quar_modules_loaded_count(), 1u) << "round " << round;
    EXPECT_NE(quar_device_interface_find("Pathfinder"), nullptr) << "round " << round;
    quar_modules_unload_all();
    EXPECT_EQ(quar_device_interface_find("Pathfinder"), nullptr) << "round " << round;
    EXPECT_FALSE(library_mapped()) << "round " << round;
    std::vector<std::string> records = module_records();
    // The journal is cleared at the start of a round and read after the unload, so the records
    // cover both halves. Round 0 sets the pattern that rounds 1 to 19 must repeat exactly.
    if (round == 0)
      first_round = records;
    else
      EXPECT_EQ(records, first_round) << "round " << round;
  }
  struct quar_host_live_counts after;
  quar_host_live_counts_get(&after);
  EXPECT_EQ(after.modules, before.modules);
  EXPECT_EQ(after.optional_apis, before.optional_apis);
  EXPECT_EQ(after.device_interfaces, before.device_interfaces);
  EXPECT_EQ(after.cli_entries, before.cli_entries);
  EXPECT_EQ(open_descriptor_count(), fds);
  EXPECT_NO_LEAKS(counts);
}

TEST(ModuleLoad, ModuleShowListsDescriptor)
{
  quartest::LogCapture log;
  char error[512] = {0};
  struct quar_runtime_config config = {kModuleDir, nullptr, 0, 0};
  ASSERT_EQ(quar_runtime_start(&config, error, sizeof(error)), 0) << error;
  // An in-memory file takes the command's output whatever its length; a pipe could fill up and
  // block, since nothing reads until the command is done.
  int fd = memfd_create("module-show", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quar_cli_command(fd, "module show"), 0);
  quar_runtime_stop();
  // The command's writes moved the shared file offset to the end, so without the rewind the read
  // would return nothing.
  lseek(fd, 0, SEEK_SET);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    output.append(buf, static_cast<size_t>(n));
  close(fd);
  std::string row;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (starts_with(line, "mod_sensor_pathfinder"))
      row = line;
  ASSERT_FALSE(row.empty()) << output;
  // The spaces make 40 stand as a column of its own; 140 or 400 would not match.
  EXPECT_NE(row.find(" 40 "), std::string::npos) << row;
  EXPECT_NE(row.find("Pathfinder sensors support"), std::string::npos) << row;
  EXPECT_NE(row.find("mod_sensor_pathfinder.so"), std::string::npos) << row;
}

TEST(ModuleExports, OnlyTheSixNames)
{
  if (std::system("command -v nm >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nm is not installed";
  // Undefined symbols, the ones the library imports, are left out. Error text from nm joins the
  // output so that a failure shows it.
  const std::string command = std::string("nm -D --defined-only '") + kModulePath + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  std::string all;
  char line[1024];
  while (fgets(line, sizeof(line), pipe)) {
    all += line;
    std::istringstream fields(line);
    std::string address, type, name;
    // A line counts when it has three fields, as in "0000000000001234 T nmea_validate"; shorter
    // lines stay in the failure text alone.
    if (fields >> address >> type >> name)
      names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << all;
  // The toolchain may or may not export these two; erasing a name that is absent does nothing.
  names.erase("_init");
  names.erase("_fini");
  const std::set<std::string> expected = {"__internal_sensor_pathfinder_self", "nmea_validate",
                                          "nmea_RATTM_parse",                  "nmea_dump_RATTM_message",
                                          "nmea_RAGLL_parse",                  "nmea_dump_RAGLL_message"};
  // Sets are compared whole, so an extra export fails just as a missing one does.
  EXPECT_EQ(names, expected) << all;
}

#ifdef QUAR_PROGRAM_PATH
// Runs quar with the module folder and one command; output and exit status.
struct ProgramRun {
  // The exit status, or -1 when the shell could not be started or did not exit normally.
  int status;
  std::string output;
};

// The command is put between single quotes for the shell, so it must not contain one. A run that
// hangs is ended after 30 seconds and gives timeout's status 124. Stderr is discarded, which lets
// callers compare the output exactly.
ProgramRun run_quar(const std::string &command)
{
  const std::string line = std::string("timeout 30 '") + QUAR_PROGRAM_PATH + "' -M '" + kModuleDir + "' -x '" +
                           command + "' 2>/dev/null";
  FILE *pipe = popen(line.c_str(), "r");
  ProgramRun run = {-1, ""};
  if (!pipe)
    return run;
  char buf[1024];
  size_t n;
  // Reading to the end comes before pclose, which waits for the child; a child blocked on a full
  // pipe would not finish.
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    run.output.append(buf, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ModuleProgram, QuarRunsProbeCommand)
{
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  const std::string port = std::to_string(peer.port());
  ProgramRun run = run_quar("sensor probe pathfinder 127.0.0.1:" + port);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "Probing '127.0.0.1:" + port +
                            "'. Please wait...\nModel:        ''\nFirmware:     ''\nSerial:       ''\nAttrs:\n");
  // Confirms that the probe really connected, since the fields it printed are empty.
  EXPECT_TRUE(peer.wait_accepted(1, 2000));

  // A failed probe also exits with 0, so the printed error is what tells it from a successful one.
  const std::string closed = std::to_string(quar_test::unused_loopback_port());
  ProgramRun refused = run_quar("sensor probe pathfinder 127.0.0.1:" + closed);
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.output, "Probing '127.0.0.1:" + closed + "'. Please wait...\nERROR: 'Failed to connect to sensor'\n");

  ProgramRun usage = run_quar("sensor probe pathfinder");
  EXPECT_NE(usage.output.find("Usage: sensor probe pathfinder <tcp endpoint>\n"), std::string::npos) << usage.output;
}
#endif

} // namespace
