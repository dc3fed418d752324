// The module's records as the host sees them, and the order of the
// registrations that load_module and unload_module make.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/host_journal.h"
#include "registry/live_counts.h"
#include "live_counts.h"
#include "log_capture.h"
#include "pathfinder.h"

namespace {

// Checks the module's descriptor and what load_module and unload_module add to and remove from the
// host, as seen through the host's own lookups, journal and live counts. find_entry walks the
// host's command entries for an exact command text and gives null when there is none; starts_with
// compares journal lines by their beginning only. The tests share one process, so they undo what
// they register: loads are paired with unloads, and an unregistered descriptor is registered
// again.
const struct quar_cli_entry *find_entry(const char *command)
{
  struct Search {
    const char *command;
    const struct quar_cli_entry *found;
  } search = {command, nullptr};
  // The callback is a plain function pointer, so the lambda cannot capture; the wanted text and
  // the result travel through the data pointer instead.
  quar_cli_foreach(
      [](const struct quar_cli_entry *entry, void *data) {
        auto *s = static_cast<Search *>(data);
        if (entry->command && std::strcmp(entry->command, s->command) == 0)
          s->found = entry;
      },
      &search);
  return search.found;
}

// With a start position of 0, rfind can match only at the very beginning, so it does not search
// the rest of the text.
bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

TEST(Registration, DescriptorFields)
{
  const struct quar_module_info *info = pathfinder_module_descriptor();
  // The library's construction step registered it: self is the host's handle.
  ASSERT_NE(info->self, nullptr);
  // The accessor must give the same handle that the host stored in the descriptor, not one of its
  // own.
  EXPECT_EQ(__internal_sensor_pathfinder_self(), info->self);
  EXPECT_STREQ(quar_module_name(info->self), "mod_sensor_pathfinder");
  EXPECT_EQ(info->load, &load_module);
  EXPECT_EQ(info->reload, nullptr);
  EXPECT_EQ(info->unload, &unload_module);
  EXPECT_STREQ(info->name, "mod_sensor_pathfinder");
  EXPECT_STREQ(info->description, "Pathfinder sensors support");
  EXPECT_EQ(info->flags, 2u);
  // Only the form is checked, 32 hexadecimal digits, so a changed digest value does not fail the
  // test.
  EXPECT_EQ(std::strlen(info->build_options_digest), 32u) << info->build_options_digest;
  for (int i = 0; i < 32; i++)
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(info->build_options_digest[i])))
        << "digest: " << info->build_options_digest;
  EXPECT_EQ(info->load_priority, 40);
  EXPECT_STREQ(info->depends_on, "extconfig");
  EXPECT_EQ(info->optional_modules, nullptr);
  EXPECT_EQ(info->enhances, nullptr);
  EXPECT_EQ(info->reserved1, nullptr);
  EXPECT_EQ(info->reserved2, nullptr);
  EXPECT_EQ(info->reserved3, nullptr);
  EXPECT_EQ(info->reserved4, nullptr);
  EXPECT_EQ(info->trailing_code, 2);
}

// Unregistering clears the handle and registering sets it again. The second step is also needed by
// the other tests, which compare against a non-null handle.
TEST(Registration, SelfFollowsDescriptorRegistration)
{
  struct quar_module_info *info = pathfinder_module_descriptor();
  quar_module_unregister(info);
  EXPECT_EQ(__internal_sensor_pathfinder_self(), nullptr);
  quar_module_register(info);
  EXPECT_NE(__internal_sensor_pathfinder_self(), nullptr);
  EXPECT_EQ(__internal_sensor_pathfinder_self(), info->self);
}

TEST(Registration, LoadAndUnloadInOrder)
{
  quartest::LiveCounts counts;
  struct quar_host_live_counts before;
  quar_host_live_counts_get(&before);
  // Cleared right before the load, so that the journal holds the load's lines alone; the same is
  // done before the unload.
  quar_host_journal_clear();
  EXPECT_EQ(load_module(), 0);
  std::vector<std::string> loaded = quar_host_journal_lines();

  // The interface, with its seven operations in order.
  struct quar_device_interface *iface = quar_device_interface_find("Pathfinder");
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->kind, 3);
  EXPECT_STREQ(iface->name, "Pathfinder");
  EXPECT_EQ(iface->reserved0, nullptr);
  EXPECT_EQ(iface->probe, &pathfinder_sensor_probe);
  EXPECT_EQ(iface->init, &pathfinder_sensor_init);
  EXPECT_EQ(iface->loop, &pathfinder_sensor_loop);
  EXPECT_EQ(iface->set_option, &pathfinder_sensor_set_option);
  EXPECT_EQ(iface->get_aux, &pathfinder_sensor_get_aux);
  EXPECT_EQ(iface->stop, &pathfinder_sensor_stop);
  EXPECT_EQ(iface->destroy, &pathfinder_sensor_destroy);
  EXPECT_EQ(iface->reserved1, nullptr);

  // The command entry, registered by this module's handle.
  const struct quar_cli_entry *entry = find_entry("sensor probe pathfinder");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->summary, "Probe Pathfinder sensor");
  EXPECT_EQ(entry->handler, &cli_pathfinder_handle_probe);
  EXPECT_EQ(entry->module, __internal_sensor_pathfinder_self());
  EXPECT_NE(entry->usage, nullptr);
  // The command is held as one text in the entry, and all of its word slots stay null.
  for (int i = 0; i < QUAR_CLI_MAX_WORDS; i++)
    EXPECT_EQ(entry->command_words[i], nullptr) << "word " << i;

  quar_host_journal_clear();
  EXPECT_EQ(unload_module(), 0);
  std::vector<std::string> unloaded = quar_host_journal_lines();
  // Looked up afresh by name, since the pointers found earlier say nothing about what is still
  // registered.
  EXPECT_EQ(quar_device_interface_find("Pathfinder"), nullptr);
  EXPECT_EQ(find_entry("sensor probe pathfinder"), nullptr);

  // The journal is compared after the unload, so a failed size check here cannot leave the module
  // loaded for the next test. The size must hold before the lines are indexed.
  ASSERT_EQ(loaded.size(), 2u) << ::testing::PrintToString(loaded);
  EXPECT_EQ(loaded[0], "device_interface_register Pathfinder");
  EXPECT_TRUE(starts_with(loaded[1], "cli_register sensor probe pathfinder")) << loaded[1];
  ASSERT_EQ(unloaded.size(), 2u) << ::testing::PrintToString(unloaded);
  // The unload runs in the same order as the load, interface first and command second, not in
  // reverse.
  EXPECT_EQ(unloaded[0], "device_interface_unregister Pathfinder");
  EXPECT_TRUE(starts_with(unloaded[1], "cli_unregister sensor probe pathfinder")) << unloaded[1];

  struct quar_host_live_counts after;
  quar_host_live_counts_get(&after);
  EXPECT_EQ(after.device_interfaces, before.device_interfaces);
  EXPECT_EQ(after.cli_entries, before.cli_entries);
  EXPECT_NO_LEAKS(counts);
}

TEST(Registration, LoadTwiceIsRefusedButHarmless)
{
  // A second load while loaded: the host refuses the duplicates; load still
  // returns 0 and one unload removes everything.
  quartest::LogCapture log;
  // Counts are compared rather than names, because a duplicate that survived the single unload
  // would show up as a higher number.
  struct quar_host_live_counts before;
  quar_host_live_counts_get(&before);
  EXPECT_EQ(load_module(), 0);
  EXPECT_EQ(load_module(), 0);
  EXPECT_EQ(unload_module(), 0);
  struct quar_host_live_counts after;
  quar_host_live_counts_get(&after);
  EXPECT_EQ(after.device_interfaces, before.device_interfaces);
  EXPECT_EQ(after.cli_entries, before.cli_entries);
  EXPECT_EQ(unload_module(), 0) << "unloading when not loaded still returns 0";
}

} // namespace
