// The debug test shared by every debug message of the driver, and the
// initial-position message that uses it with threshold 3.
#include <string>

#include <gtest/gtest.h>

#include "driver_test_helpers.h"
#include "log_capture.h"
#include "pathfinder.h"

namespace {

// Checks when a driver debug message is let through, first by asking pathfinder_debug_enabled
// directly and then by watching for the message that sensor creation logs. Each row sets the
// host's core level, option bits and module levels, and a guard puts them back before the next
// row. A level has to exceed the threshold, and module or file levels count only while option bit
// 0x800000 is set.
struct Case {
  const char *name;
  int threshold;
  int core_level;
  unsigned int options;
  int module_level; // on "mod_sensor_pathfinder", 0 = unset
  int file_level;   // on "mod_sensor_pathfinder.cc", 0 = unset
  bool passes;
};

// The three levels are alternatives: with the option set, module 2 and file 8 pass threshold 7
// because one of them is above it. The row with 0x40000000 | 0x7fffff sets bits around 0x800000
// but not that bit, so its levels of 9 are ignored.
const Case kCases[] = {
    {"core above", 3, 4, 0, 0, 0, true},
    {"core equal", 3, 3, 0, 0, 0, false},
    {"core above 7", 7, 8, 0, 0, 0, true},
    {"core equal 7", 7, 7, 0, 0, 0, false},
    {"module above, option set", 3, 0, 0x800000u, 4, 0, true},
    {"module equal, option set", 3, 0, 0x800000u, 3, 0, false},
    {"module above, option clear", 3, 0, 0, 9, 9, false},
    {"file above, option set", 7, 0, 0x800000u, 0, 8, true},
    {"module low, file above", 7, 0, 0x800000u, 2, 8, true},
    {"module above, file low", 7, 0, 0x800000u, 8, 1, true},
    {"both equal", 7, 7, 0x800000u, 7, 7, false},
    {"other option bits only", 3, 0, 0x40000000u | 0x7fffffu, 9, 9, false},
    {"negative core level", 3, -5, 0, 0, 0, false},
};

TEST(DebugTest, ThreeTestsInOrder)
{
  for (const Case &c : kCases) {
    // Made anew for each row, because a zero level skips the set call and would otherwise leave
    // the previous row's module level in force.
    pftest::DebugSettingsGuard guard;
    option_debug = c.core_level;
    quar_options = c.options;
    if (c.module_level)
      quar_debug_set_by_module("mod_sensor_pathfinder", c.module_level);
    if (c.file_level)
      quar_debug_set_by_module("mod_sensor_pathfinder.cc", c.file_level);
    EXPECT_EQ(pathfinder_debug_enabled(c.threshold) != 0, c.passes) << "case: " << c.name;
  }
}

TEST(DebugTest, InitialPositionMessageAtThreshold3)
{
  pftest::Attributes attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"}, {"GEO_POSITION", "[48.1, -11.5]"}};
  struct Level {
    int core;
    unsigned int options;
    int module;
    bool shown;
  };
  const Level levels[] = {{4, 0, 0, true}, {3, 0, 0, false}, {0, 0x800000u, 4, true}, {0, 0, 4, false}};
  for (const Level &l : levels) {
    pftest::DebugSettingsGuard guard;
    option_debug = l.core;
    quar_options = l.options;
    if (l.module)
      quar_debug_set_by_module("mod_sensor_pathfinder", l.module);
    // Capturing has to start before the sensor is made, since the message is logged during its
    // creation.
    quartest::LogCapture log;
    pftest::Sensor sensor(attrs.get(), "1");
    ASSERT_TRUE(sensor);
    auto lines = log.lines();
    if (l.shown) {
      ASSERT_EQ(lines.size(), 1u) << "core " << l.core << " module " << l.module << "\n" << log.dump();
      EXPECT_EQ(lines[0].level, 0);
      EXPECT_EQ(lines[0].message, "Set initial radar position: 48.100000,-11.500000\n");
      EXPECT_EQ(lines[0].file, "mod_sensor_pathfinder.cc");
      EXPECT_EQ(lines[0].function, "pathfinder_sensor_init");
    } else {
      EXPECT_TRUE(lines.empty()) << "core " << l.core << " module " << l.module << "\n" << log.dump();
    }
  }
}

} // namespace
