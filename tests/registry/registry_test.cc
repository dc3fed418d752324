// Module descriptors, optional APIs and device interfaces: what the host
// stores, what it refuses, and the journal of each event.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/device_runner.h"
#include "registry/host_journal.h"
#include "registry/live_counts.h"
#include "log_capture.h"
#include "quar/device.h"
#include "quar/module.h"

namespace {

// Each test calls the registry, journal or restart-pause functions directly and checks return
// values, live counts, log text and journal lines. The counts and the journal are shared by the
// whole process, so the registry tests compare counts with a value taken at the start and clear
// the journal before their first call. They also take back what they registered, which brings the
// counts to their starting value and leaves no pointer to a test's local variable behind.
quar_module_info make_info(const char *name)
{
  // The empty braces zero the fields not set below, so self starts as null and a non-null value
  // later can only come from registration.
  quar_module_info info{};
  info.name = name;
  info.description = "test module";
  info.flags = QUAR_MODFLAG_LOAD_ORDER;
  info.load_priority = 10;
  info.trailing_code = QUAR_MODULE_TRAILER;
  return info;
}

// Returns a snapshot, not a live view: call it again after each step. Compare differences, since
// other code in the process may have registered things too.
quar_host_live_counts live()
{
  quar_host_live_counts counts{};
  quar_host_live_counts_get(&counts);
  return counts;
}

TEST(ModuleRegistry, StoresAHandleInSelfAndClearsItAgain)
{
  quartest::LogCapture log;
  quar_module_info info = make_info("mod_registry_test");
  const long before = live().modules;
  // The journal is compared as a whole at the end, so lines left by earlier tests would make that
  // check fail.
  quar_host_journal_clear();

  quar_module_register(&info);
  ASSERT_NE(info.self, nullptr);
  EXPECT_STREQ(quar_module_name(info.self), "mod_registry_test");
  EXPECT_EQ(live().modules, before + 1);
  // Unregistering sets info.self to null, so the handle is copied here for the stale-handle check
  // below.
  quar_module *handle = info.self;

  quar_module_register(&info); // twice: refused, handle kept
  EXPECT_EQ(info.self, handle);
  EXPECT_EQ(live().modules, before + 1);
  EXPECT_TRUE(log.contains("already registered")) << log.dump();

  quar_module_unregister(&info);
  EXPECT_EQ(info.self, nullptr);
  EXPECT_EQ(live().modules, before);
  EXPECT_STREQ(quar_module_name(handle), "mod_registry_test") << "a stale handle still names its module";
  quar_module_unregister(&info); // not registered: warned, nothing else
  EXPECT_TRUE(log.contains("is not registered")) << log.dump();

  // Four calls were made but only two lines are expected: the refused second registration and the
  // second unregistration reach the log, not the journal.
  EXPECT_EQ(quar_host_journal_lines(),
            (std::vector<std::string>{"module_register mod_registry_test", "module_unregister mod_registry_test"}));
  EXPECT_EQ(quar_module_name(nullptr), nullptr);
}

// The stubs are never called. There are two so that the checks can tell by address which one a
// slot was bound to.
int stub_a() { return 0; }
int stub_b() { return 0; }

TEST(OptionalApi, UseBindsTheStubAndUnuseClearsIt)
{
  quartest::LogCapture log;
  quar_optional_fn still_image = nullptr;
  quar_optional_fn webrtc_driver = nullptr;
  quar_optional_fn webrtc_codec = nullptr;
  const long before = live().optional_apis;
  quar_host_journal_clear();

  quar_optional_api_use("quar_device_still_image_impl", &still_image, reinterpret_cast<quar_optional_fn>(stub_a),
                        "mod_x");
  quar_optional_api_use("quar_create_webrtc_channel", &webrtc_driver, reinterpret_cast<quar_optional_fn>(stub_b),
                        "mod_x");
  // Same API name and module as the call before, but another slot and another stub. Both bindings
  // must exist side by side, hence three live entries for two names.
  quar_optional_api_use("quar_create_webrtc_channel", &webrtc_codec, reinterpret_cast<quar_optional_fn>(stub_a),
                        "mod_x");
  EXPECT_EQ(still_image, reinterpret_cast<quar_optional_fn>(stub_a));
  EXPECT_EQ(webrtc_driver, reinterpret_cast<quar_optional_fn>(stub_b));
  EXPECT_EQ(webrtc_codec, reinterpret_cast<quar_optional_fn>(stub_a));
  EXPECT_EQ(live().optional_apis, before + 3);

  // The name and module fit two bindings here, so the slot's address has to decide which is
  // cleared. Removing the later one first shows that the earlier one is left alone.
  quar_optional_api_unuse("quar_create_webrtc_channel", &webrtc_codec, "mod_x");
  EXPECT_EQ(webrtc_codec, nullptr);
  EXPECT_EQ(webrtc_driver, reinterpret_cast<quar_optional_fn>(stub_b)) << "only the named binding is cleared";
  quar_optional_api_unuse("quar_create_webrtc_channel", &webrtc_driver, "mod_x");
  quar_optional_api_unuse("quar_device_still_image_impl", &still_image, "mod_x");
  EXPECT_EQ(webrtc_driver, nullptr);
  EXPECT_EQ(still_image, nullptr);
  EXPECT_EQ(live().optional_apis, before);

  quar_optional_api_unuse("quar_device_still_image_impl", &still_image, "mod_x");
  EXPECT_TRUE(log.contains("was not in use")) << log.dump();
  // Three uses and four unuses give six lines, because the repeated unuse only warns. The lines do
  // not carry the slot, so the two bindings of one API look alike.
  EXPECT_EQ(quar_host_journal_lines(), (std::vector<std::string>{
                                           "optional_api_use quar_device_still_image_impl mod_x",
                                           "optional_api_use quar_create_webrtc_channel mod_x",
                                           "optional_api_use quar_create_webrtc_channel mod_x",
                                           "optional_api_unuse quar_create_webrtc_channel mod_x",
                                           "optional_api_unuse quar_create_webrtc_channel mod_x",
                                           "optional_api_unuse quar_device_still_image_impl mod_x",
                                       }));
}

TEST(DeviceInterfaces, RegisterFindForeachUnregister)
{
  quartest::LogCapture log;
  quar_device_interface first{};
  first.kind = QUAR_DEVICE_KIND_SENSOR;
  first.name = "RegistryFirst";
  quar_device_interface second = first;
  second.name = "RegistrySecond";
  // Another object with the same name: its refusal shows that names must be unique, not just
  // addresses. Registering &first again covers the same address.
  quar_device_interface same_name = first;
  quar_device_interface nameless{};
  const long before = live().device_interfaces;
  quar_host_journal_clear();

  EXPECT_EQ(quar_device_interface_register(&first), 0);
  EXPECT_EQ(quar_device_interface_register(&second), 0);
  EXPECT_EQ(quar_device_interface_register(&same_name), -1) << "a taken name";
  EXPECT_EQ(quar_device_interface_register(&first), -1) << "registered twice";
  EXPECT_EQ(quar_device_interface_register(&nameless), -1) << "no name";
  EXPECT_EQ(quar_device_interface_register(nullptr), -1);
  EXPECT_EQ(live().device_interfaces, before + 2);

  EXPECT_EQ(quar_device_interface_find("RegistryFirst"), &first);
  EXPECT_EQ(quar_device_interface_find("RegistrySecond"), &second);
  EXPECT_EQ(quar_device_interface_find("registryfirst"), nullptr);
  EXPECT_EQ(quar_device_interface_find(nullptr), nullptr);

  std::vector<std::string> order;
  // The lambda captures nothing, so it can convert to a plain function pointer; the vector travels
  // through the data argument instead.
  quar_device_interface_foreach(
      [](quar_device_interface *iface, void *data) {
        std::string name = iface->name;
        // Keeps only names that begin with "Registry", so that interfaces registered elsewhere in
        // the process do not disturb the order check.
        if (name.rfind("Registry", 0) == 0)
          static_cast<std::vector<std::string> *>(data)->push_back(name);
      },
      &order);
  EXPECT_EQ(order, (std::vector<std::string>{"RegistryFirst", "RegistrySecond"}));

  // The registry hands back the very addresses it was given, so these local objects must be
  // unregistered before the test returns.
  EXPECT_EQ(quar_device_interface_unregister(&second), 0);
  EXPECT_EQ(quar_device_interface_unregister(&first), 0);
  EXPECT_EQ(quar_device_interface_unregister(&first), -1);
  EXPECT_EQ(quar_device_interface_find("RegistryFirst"), nullptr);
  EXPECT_EQ(live().device_interfaces, before);
  EXPECT_EQ(quar_host_journal_lines(), (std::vector<std::string>{
                                           "device_interface_register RegistryFirst",
                                           "device_interface_register RegistrySecond",
                                           "device_interface_unregister RegistrySecond",
                                           "device_interface_unregister RegistryFirst",
                                       }));
}

TEST(HostJournal, KeepsRecordsInOrderAndOneLineEach)
{
  quar_host_journal_clear();
  quar_host_journal_add("first %d", 1);
  // A newline inside a record becomes a blank, which keeps one record on one line. The
  // 1000-character record after it must come back uncut.
  quar_host_journal_add("second\nline");
  quar_host_journal_add("%s", std::string(1000, 'z').c_str());
  ASSERT_EQ(quar_host_journal_count(), 3u);
  EXPECT_EQ(quar_host_journal_lines(),
            (std::vector<std::string>{"first 1", "second line", std::string(1000, 'z')}));
  // Valid indexes are 0 to 2 with three records; an index equal to the count gives null.
  EXPECT_EQ(quar_host_journal_get(3), nullptr);
  // With the three records above, QUAR_HOST_JOURNAL_MAX + 13 have been added in total. The count
  // stays at the maximum and the newest record is kept, so a full journal gives up older records
  // rather than refusing new ones.
  for (int i = 0; i < QUAR_HOST_JOURNAL_MAX + 10; ++i)
    quar_host_journal_add("n %d", i);
  EXPECT_EQ(quar_host_journal_count(), static_cast<size_t>(QUAR_HOST_JOURNAL_MAX));
  EXPECT_EQ(quar_host_journal_lines().back(), "n " + std::to_string(QUAR_HOST_JOURNAL_MAX + 9));
  quar_host_journal_clear();
  EXPECT_EQ(quar_host_journal_count(), 0u);
}

TEST(RestartPause, StartsAtOneSecondDoublesToThirtyAndResetsAfterALongRun)
{
  struct Step {
    long previous_ms;
    long run_ms;
    long expected_ms;
  };
  // A previous pause of 0 means no pause yet and gives 1000. After a short run the pause doubles
  // up to the cap: 16000 would become 32000 and is held at 30000. A run of 30000 ms or more starts
  // again at 1000, while 29999 ms does not.
  const Step steps[] = {
      {0, 0, 1000},         {0, 100000, 1000},   {1000, 10, 2000},     {2000, 10, 4000},
      {4000, 10, 8000},     {8000, 10, 16000},   {16000, 10, 30000},   {30000, 10, 30000},
      {30000, 29999, 30000}, {30000, 30000, 1000}, {16000, 45000, 1000}, {1000, 30000, 1000},
  };
  for (const Step &s : steps)
    EXPECT_EQ(quar_restart_pause_ms(s.previous_ms, s.run_ms), s.expected_ms)
        << "previous pause " << s.previous_ms << " ms, run " << s.run_ms << " ms";

  // A device that fails at once, over and over.
  std::vector<long> pauses;
  long pause = 0;
  // Each result is stored in pause and passed in as the previous pause of the next round, since
  // the function is given its history only through that argument.
  for (int i = 0; i < 8; ++i)
    pauses.push_back(pause = quar_restart_pause_ms(pause, 5));
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

} // namespace
