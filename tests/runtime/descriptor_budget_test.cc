// Which devices fit within the open-file limit, and what the operator is told.
#include <sys/resource.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quar/device.h"
#include "runtime/descriptor_budget.h"

namespace {

// The test needs just a registered name for device entries to refer to, so the callbacks stay
// null.
quar_device_interface g_budget = {0, "BudgetFake", nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};

// With unknown_every 3, dev-0, dev-3, dev-6 and so on name an interface that is not registered;
// with 0 they all use the fake one.
std::vector<quar_runtime::DeviceConfig> devices(int count, int unknown_every = 0)
{
  std::vector<quar_runtime::DeviceConfig> list;
  for (int i = 0; i < count; ++i) {
    quar_runtime::DeviceConfig d;
    d.id = "dev-" + std::to_string(i);
    // The zero test comes first because i % 0 is undefined.
    d.interface_name = unknown_every && i % unknown_every == 0 ? "NoSuchInterface" : "BudgetFake";
    list.push_back(d);
  }
  return list;
}

// What the limit leaves after the open descriptors and the reserve is room for devices with a
// registered interface. In "one too many", 10 + 32 + 101 makes 143 against 142, so one device goes
// from the end.
TEST(DescriptorBudget, DevicesThatFitAndTheOneMessage)
{
  ASSERT_EQ(quar_device_interface_register(&g_budget), 0);
  // The limits follow this constant, but the message texts spell out sums that hold for a reserve
  // of 32 (142 - 10 - 100), as does dev-983.
  const size_t reserve = quar_runtime::kDescriptorReserve;
  struct Case {
    const char *name;
    int count, unknown_every;
    size_t open_now;
    unsigned long long limit;
    size_t keep;     // devices left in the list
    const char *last; // the last one kept
    const char *text; // a part of the message, "" when none
  } cases[] = {
      {"all fit", 100, 0, 10, 10 + reserve + 100, 100, "dev-99", ""},
      {"one too many", 101, 0, 10, 10 + reserve + 100, 100, "dev-99",
       "101 devices need about 143 open files, more than the limit of 142: the last 1 of them, from 'dev-100' on"},
      {"room for none", 5, 0, 10, 20, 0, "", "the last 5 of them, from 'dev-0' on, are not started"},
      {"devices without an interface take no descriptor", 30, 3, 4, 4 + reserve + 20, 30, "dev-29", ""},
      // dev-0, 3, 6, ... have none: the first ten others fit (up to dev-14);
      // the unknown ones after them stay, to be reported.
      {"devices without an interface stay", 30, 3, 4, 4 + reserve + 10, 20, "dev-27",
       "20 devices need about 56 open files, more than the limit of 46: the last 10 of them, from 'dev-16' on"},
      {"how to raise it", 2000, 0, 8, 1024, 1024 - 8 - reserve, "dev-983",
       "'ulimit -n 4096' (as root, or with a hard limit that high) before starting quar, LimitNOFILE=4096"},
      {"no devices", 0, 0, 8, 16, 0, "", ""},
  };
  for (const Case &c : cases) {
    // Leftover text, to show that the call clears why when everything fits.
    std::string why = "stale";
    auto list = devices(c.count, c.unknown_every);
    EXPECT_EQ(quar_runtime::devices_within_limit(list, c.open_now, c.limit, why), c.count - c.keep) << c.name;
    ASSERT_EQ(list.size(), c.keep) << c.name;
    EXPECT_EQ(list.empty() ? "" : list.back().id, c.last) << c.name;
    if (*c.text)
      EXPECT_NE(why.find(c.text), std::string::npos) << c.name << ": " << why;
    else
      EXPECT_EQ(why, "") << c.name;
  }
  quar_device_interface_unregister(&g_budget);
}

TEST(DescriptorBudget, SoftLimitIsRaisedToTheHardOne)
{
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // A soft limit may not exceed the hard one, so a hard limit under 256 is used itself. rlim_max
  // stays untouched, since an unprivileged process could not raise it again.
  lowered.rlim_cur = before.rlim_max < 256 ? before.rlim_max : 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const unsigned long long now = quar_runtime::open_file_limit_raise();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(now, static_cast<unsigned long long>(after.rlim_cur));
  EXPECT_GT(quar_runtime::open_descriptor_count(), 2u) << "at least stdin, stdout and stderr";
  // The limit belongs to the whole process, so tests that run later would otherwise inherit the
  // raised one.
  setrlimit(RLIMIT_NOFILE, &before);
}

} // namespace
