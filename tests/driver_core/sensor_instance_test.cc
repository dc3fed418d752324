// Sensor instance: creation from device attributes, the initial radar
// position, the debug flag, options, auxiliary values and destruction.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_test_helpers.h"
#include "live_counts.h"
#include "log_capture.h"
#include "pathfinder.h"

namespace {

using pftest::Attr;
using pftest::Attributes;
using pftest::Sensor;

// Runs a sensor through its life without a network stream: creation from an attribute list, option
// and stop calls on the live record, then destruction. Creation cases are table rows that give the
// attributes, the expected return value, the warnings in order and the stored position. Several
// tests bracket the work with LiveCounts, taken after the attribute list exists and compared once
// the sensor is gone, so that only the driver's own allocations are judged.
struct InitCase {
  const char *name;
  std::vector<Attr> attrs;
  int result;
  std::vector<std::string> warnings; // every level-4 line, in order
  double lat;
  double lon;
};

const Attr kDevip{"DEVIP", "127.0.0.1"};
const Attr kPort{"HTTP_PORT", "20020"};

std::vector<InitCase> init_cases()
{
  // The warning quotes the attribute text exactly as it was given, so each row passes the same
  // text to the attribute and to this helper.
  auto array_msg = [](const std::string &text) {
    return "Failed to parse 'GEO_POSITION' attribute: '" + text + "'. Expected array\n";
  };
  auto size_msg = [](const std::string &text) {
    return "Failed to parse 'GEO_POSITION' attribute: '" + text + "'. Expected array size >= 2\n";
  };
  // Only a missing DEVIP or HTTP_PORT fails creation, and DEVIP is checked first, so a list with
  // neither gives one warning. A bad position still gives 0 with the position left at 0,0. Text
  // that does not parse as JSON and an empty array are silent, other JSON types get the array
  // warning, and a single element gets the size warning.
  return {
      {"no DEVIP", {kPort}, -1, {"No 'DEVIP' attribute\n"}, 0, 0},
      {"no HTTP_PORT", {kDevip}, -1, {"No 'HTTP_PORT' attribute\n"}, 0, 0},
      {"neither attribute", {{"GEO_POSITION", "[1, 2]"}}, -1, {"No 'DEVIP' attribute\n"}, 0, 0},
      {"empty address and port", {{"DEVIP", ""}, {"HTTP_PORT", ""}}, 0, {}, 0, 0},
      {"no GEO_POSITION", {kDevip, kPort}, 0, {}, 0, 0},
      {"empty text is not JSON", {kDevip, kPort, {"GEO_POSITION", ""}}, 0, {}, 0, 0},
      {"garbage is not JSON", {kDevip, kPort, {"GEO_POSITION", "48.1;11.5"}}, 0, {}, 0, 0},
      {"unterminated array", {kDevip, kPort, {"GEO_POSITION", "[48.1, 11.5"}}, 0, {}, 0, 0},
      {"empty object", {kDevip, kPort, {"GEO_POSITION", "{}"}}, 0, {array_msg("{}")}, 0, 0},
      {"object with coordinates",
       {kDevip, kPort, {"GEO_POSITION", "{\"lat\": 48.1, \"lon\": 11.5}"}},
       0,
       {array_msg("{\"lat\": 48.1, \"lon\": 11.5}")},
       0,
       0},
      {"string", {kDevip, kPort, {"GEO_POSITION", "\"48.1,11.5\""}}, 0, {array_msg("\"48.1,11.5\"")}, 0, 0},
      {"number", {kDevip, kPort, {"GEO_POSITION", "48.1"}}, 0, {array_msg("48.1")}, 0, 0},
      {"empty array", {kDevip, kPort, {"GEO_POSITION", "[]"}}, 0, {}, 0, 0},
      {"one element", {kDevip, kPort, {"GEO_POSITION", "[48.1]"}}, 0, {size_msg("[48.1]")}, 0, 0},
      {"two elements", {kDevip, kPort, {"GEO_POSITION", "[48.1, 11.5]"}}, 0, {}, 48.1, 11.5},
      {"third element ignored", {kDevip, kPort, {"GEO_POSITION", "[48.1, 11.5, 500]"}}, 0, {}, 48.1, 11.5},
      {"integers", {kDevip, kPort, {"GEO_POSITION", "[48, -11]"}}, 0, {}, 48.0, -11.0},
      {"southern and western", {kDevip, kPort, {"GEO_POSITION", "[-33.9, -151.2]"}}, 0, {}, -33.9, -151.2},
      {"zero position", {kDevip, kPort, {"GEO_POSITION", "[0, 0]"}}, 0, {}, 0, 0},
      {"texts read as zero", {kDevip, kPort, {"GEO_POSITION", "[\"48.1\", \"11.5\"]"}}, 0, {}, 0, 0},
  };
}

class SensorInitTest : public ::testing::TestWithParam<InitCase> {
protected:
  // Saves the settings when the fixture is built, before the test body zeroes them, and restores
  // them when the fixture is destroyed.
  pftest::DebugSettingsGuard debug_guard_;
};

TEST_P(SensorInitTest, ResultMessagesAndPosition)
{
  const InitCase &c = GetParam();
  // With both settings zero no debug line may appear, and the sensor's debug flag is expected to
  // start at 0.
  option_debug = 0;
  quar_options = 0;
  const std::string input = Attributes::describe(c.attrs);
  {
    Attributes attrs(c.attrs);
    // Taken after attrs is built, because the list is still alive at the leak check below and
    // would otherwise count as a leak.
    quartest::LiveCounts counts;
    quartest::LogCapture log;
    {
      Sensor sensor(attrs.get(), "00a1");
      ASSERT_EQ(sensor.result(), c.result) << "input: " << input << "\nlog:\n" << log.dump();
      if (c.result == 0) {
        ASSERT_TRUE(sensor) << "input: " << input;
        // Exact comparison is intended: the parsed number has to be the same double as the literal
        // in the row. Rows with a warning or no position expect 0.
        EXPECT_EQ(sensor->radar_lat, c.lat) << "input: " << input;
        EXPECT_EQ(sensor->radar_lon, c.lon) << "input: " << input;
        EXPECT_EQ(sensor->fd, -1) << "input: " << input;
        EXPECT_EQ(sensor->stop.load(), 0) << "input: " << input;
        EXPECT_EQ(sensor->debug.load(), 0) << "input: " << input;
        EXPECT_EQ(sensor->aux_int, 0) << "input: " << input;
        EXPECT_EQ(sensor->aux_real, 0.0) << "input: " << input;
        EXPECT_NE(sensor->tracks, nullptr) << "input: " << input;
        EXPECT_EQ(quar_refo_container_count(sensor->tracks), 0u) << "input: " << input;
        // The record keeps the caller's list pointer, so the list has to outlive the sensor; attrs
        // is declared first and is therefore destroyed last.
        EXPECT_EQ(sensor->attributes, attrs.get()) << "input: " << input;
        EXPECT_STREQ(sensor->device_id, "00a1") << "input: " << input;
      } else {
        EXPECT_FALSE(sensor) << "input: " << input;
      }
    }
    std::vector<std::string> warnings;
    for (const auto &line : log.lines()) {
      // Debug messages are captured as level 0, so this catches one that ignores the zeroed
      // settings, such as the initial-position message in the rows with coordinates.
      EXPECT_NE(line.level, 0) << "no debug line expected at level 0, input: " << input << "\n" << line;
      if (line.level == 4) {
        warnings.push_back(line.message);
        EXPECT_EQ(line.file, "mod_sensor_pathfinder.cc") << "input: " << input;
        EXPECT_EQ(line.function, "pathfinder_sensor_init") << "input: " << input;
        EXPECT_GT(line.line, 0) << "input: " << input;
      }
    }
    // Comparing whole vectors also fails on an extra, repeated or reordered warning.
    EXPECT_EQ(warnings, c.warnings) << "input: " << input << "\nlog:\n" << log.dump();
    EXPECT_NO_LEAKS(counts) << "input: " << input;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SensorInitTest, ::testing::ValuesIn(init_cases()),
                         [](const ::testing::TestParamInfo<InitCase> &param_info) {
                           // Test names may hold only letters, digits and underscores, so "no
                           // DEVIP" becomes "no_DEVIP". The cast matters because isalnum is
                           // undefined for negative char values.
                           std::string name;
                           for (const char *p = param_info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(SensorInit, ResultPlaceUntouchedOnFailure)
{
  // Without HTTP_PORT creation fails at the attribute checks.
  Attributes attrs{kDevip};
  quartest::LogCapture log;
  // A recognisable non-null value that is never dereferenced; it shows that a failed call does not
  // even write null to the place.
  void *place = reinterpret_cast<void *>(0x1234);
  EXPECT_EQ(pathfinder_sensor_init(attrs.get(), "1", &place), -1);
  EXPECT_EQ(place, reinterpret_cast<void *>(0x1234));
}

TEST(SensorInit, NoResultPlaceMakesNothing)
{
  // Without a place for the result the instance would be lost with its
  // track table: -1 before anything is allocated; the attribute checks and
  // their warnings come first as ever.
  struct Case {
    std::vector<Attr> attrs;
    std::vector<std::string> warnings;
  } cases[] = {
      {{kDevip, kPort, {"GEO_POSITION", "[1, 2]"}}, {}},
      {{kPort}, {"No 'DEVIP' attribute\n"}},
      {{kDevip}, {"No 'HTTP_PORT' attribute\n"}},
  };
  for (const Case &c : cases) {
    Attributes attrs(c.attrs);
    quartest::LogCapture log;
    quartest::LiveCounts counts;
    EXPECT_EQ(pathfinder_sensor_init(attrs.get(), "1", nullptr), -1);
    EXPECT_NO_LEAKS(counts);
    std::vector<std::string> warnings;
    for (const auto &line : log.lines())
      warnings.push_back(line.message);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(SensorInit, FailedAllocationsLeaveNothing)
{
  // The record, then the track table: each failure point gives -1 and frees
  // whatever was made before it.
  Attributes attrs{kDevip, kPort, {"GEO_POSITION", "[1, 2]"}};
  quartest::LogCapture log;
  // The value n is the number of allocations allowed before one fails: 0 stops at the record and 1
  // at the track table. The check on the result also accepts a run that succeeds, and destroys
  // what it made.
  for (long n = 0; n < 3; n++) {
    quartest::LiveCounts counts;
    void *place = nullptr;
    quar_memory_fail_after(n);
    int result = pathfinder_sensor_init(attrs.get(), "1", &place);
    // The limit is lifted straight after the call so that destruction and the checks below run
    // with normal allocation.
    quar_memory_fail_after(-1);
    if (result == 0) {
      pathfinder_sensor_destroy(place);
    } else {
      EXPECT_EQ(place, nullptr) << "allocations allowed: " << n;
    }
    EXPECT_NO_LEAKS(counts) << "allocations allowed: " << n;
  }
}

// The expected value is the option masked with 0x40000000, not a plain 1. The last row sets all
// the bits except that one and expects 0.
struct DebugFlagCase {
  unsigned int options;
  int expected;
};

TEST(SensorInit, DebugFlagFollowsHostOption)
{
  // One guard is enough for the whole loop, as each row overwrites quar_options and no module
  // levels are set.
  pftest::DebugSettingsGuard guard;
  Attributes attrs{kDevip, kPort};
  const DebugFlagCase cases[] = {
      {0, 0},
      {0x40000000u, 0x40000000},
      {0x40000000u | 0x800000u | 1u, 0x40000000},
      {0xBFFFFFFFu, 0},
  };
  for (const auto &c : cases) {
    quar_options = c.options;
    Sensor sensor(attrs.get(), "1");
    ASSERT_TRUE(sensor) << "options: " << std::hex << c.options;
    EXPECT_EQ(sensor->debug.load(), c.expected) << "options: " << std::hex << c.options;
  }
}

TEST(SensorOption, SetOptionCases)
{
  Attributes attrs{kDevip, kPort};
  struct Case {
    int initial;
    int code;
    int value;
    int expected;
  };
  // Only code 1 changes the flag, and it stores the value as given, so 5 stays 5 and -1 stays -1.
  // Codes 2, 0 and -1 leave the flag alone yet still return 0.
  const Case cases[] = {
      {0, 1, 1, 1},           {0, 1, 5, 5},          {0x40000000, 1, 0, 0}, {1, 1, 0, 0},
      {0, 2, 7, 0},           {3, 2, 0, 3},          {3, 0, 9, 3},          {3, -1, 9, 3},
      {0, 1, -1, -1},
  };
  for (const auto &c : cases) {
    Sensor sensor(attrs.get(), "1");
    ASSERT_TRUE(sensor);
    // The starting value is forced directly, so a row does not depend on what creation put there.
    sensor->debug.store(c.initial);
    int value = c.value;
    struct quar_option option = {c.code, &value};
    EXPECT_EQ(pathfinder_sensor_set_option(sensor.get(), &option), 0)
        << "initial " << c.initial << " code " << c.code << " value " << c.value;
    EXPECT_EQ(sensor->debug.load(), c.expected)
        << "initial " << c.initial << " code " << c.code << " value " << c.value;
  }
}

TEST(SensorOption, NoOptionOrNoValueChangesNothing)
{
  Attributes attrs{kDevip, kPort};
  Sensor sensor(attrs.get(), "1");
  ASSERT_TRUE(sensor);
  // The nonzero starting values would reveal a missing value being taken as 0.
  for (int initial : {0, 1, 0x40000000}) {
    sensor->debug.store(initial);
    struct quar_option no_value = {1, nullptr};
    EXPECT_EQ(pathfinder_sensor_set_option(sensor.get(), &no_value), 0);
    EXPECT_EQ(sensor->debug.load(), initial) << "code 1 without a value, initial " << initial;
    EXPECT_EQ(pathfinder_sensor_set_option(sensor.get(), nullptr), 0);
    EXPECT_EQ(sensor->debug.load(), initial) << "no option, initial " << initial;
  }
}

TEST(SensorOption, GetAuxIsZeroPair)
{
  Attributes attrs{kDevip, kPort, {"GEO_POSITION", "[48.1, 11.5]"}};
  Sensor sensor(attrs.get(), "1");
  ASSERT_TRUE(sensor);
  struct quar_sensor_aux aux = pathfinder_sensor_get_aux(sensor.get());
  EXPECT_EQ(aux.aux_int, 0);
  EXPECT_EQ(aux.aux_real, 0.0);
  // Needed beside the equality check, because -0.0 compares equal to 0.0.
  EXPECT_FALSE(std::signbit(aux.aux_real));
}

TEST(SensorStop, SetsFlagOnly)
{
  Attributes attrs{kDevip, kPort};
  Sensor sensor(attrs.get(), "1");
  ASSERT_TRUE(sensor);
  pathfinder_sensor_stop(sensor.get());
  EXPECT_EQ(sensor->stop.load(), 1);
  // A second stop has to leave the flag at 1, so the call can be repeated without toggling or
  // counting.
  pathfinder_sensor_stop(sensor.get());
  EXPECT_EQ(sensor->stop.load(), 1);
  EXPECT_EQ(sensor->fd, -1);
}

TEST(SensorDestroy, ReleasesTableWithTracks)
{
  Attributes attrs{kDevip, kPort};
  quartest::LiveCounts counts;
  {
    Sensor sensor(attrs.get(), "1");
    ASSERT_TRUE(sensor);
    for (int64_t id : {1, 2, 3, 300, -4}) {
      nmea_RATTM_message report = pftest::make_report(id);
      pathfinder_track *track = pathfinder_track_update(sensor->tracks, &report);
      ASSERT_NE(track, nullptr) << "track " << id;
      // Each update hands the caller a reference. Giving it back leaves the table as the only
      // holder, so destroying the sensor has to free all five tracks.
      __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
    }
    EXPECT_EQ(quar_refo_container_count(sensor->tracks), 5u);
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(SensorDestroy, ClosesDescriptorLeftInRecord)
{
  // When no stream took the descriptor over, destroy closes it.
  Attributes attrs{kDevip, kPort};
  Sensor sensor(attrs.get(), "1");
  ASSERT_TRUE(sensor);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end is not part of the test; closing it before the count leaves one descriptor whose
  // fate is measured.
  close(fds[1]);
  // From here the record owns the read end, and the test must not close it itself.
  sensor->fd = fds[0];
  int before = pftest::open_descriptor_count();
  // Destroys the sensor now and clears the pointer, so the wrapper's destructor does not destroy
  // it again.
  sensor.reset();
  EXPECT_EQ(pftest::open_descriptor_count(), before - 1);
  errno = 0;
  // The count shows that one descriptor went; this shows that it was the right one, since fcntl
  // fails on a closed number.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "descriptor " << fds[0] << " still open";
}

} // namespace
