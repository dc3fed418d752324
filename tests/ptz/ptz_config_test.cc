// The pointing keys of a camera: what is read, and each mistake named at
// its key.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cameras/ptz_config.h"

namespace {

using quar_cameras::PtzConfig;
using quar_cameras::PtzProblem;

// Runs the parser on a map in place of a real configuration. An absent key is given as nullptr,
// which keeps it apart from a key set to an empty string. The pointers lead into the map's own
// strings, so keys must stay unchanged during the call. An empty result means no mistakes.
std::vector<PtzProblem> parse(const std::map<std::string, std::string> &keys, PtzConfig &config)
{
  return quar_cameras::ptz_config_parse(
      [&](const char *key) -> const char * {
        auto it = keys.find(key);
        return it == keys.end() ? nullptr : it->second.c_str();
      },
      config);
}

// A set of keys without a mistake, the base for both tests. NamesEachMistakeAtItsKey changes one
// key at a time and expects exactly one problem, so an unsound value here would fail every case
// there.
const std::map<std::string, std::string> kSound = {
    {"ONVIF_URL", "http://127.0.0.1:8080/onvif/device_service"},
    {"GEO_POSITION", "[48.137, 11.575]"},
    {"HEIGHT_M", "12.5"},
    {"PAN_NORTH_DEG", "-30"},
    {"PAN_RANGE_DEG", "-170,170"},
    {"TILT_RANGE_DEG", "-45,45"},
    {"ZOOM_FOV_DEG", "0:60,0.5:20,1:3"},
    {"FRAME_WIDTH_M", "8"},
    {"HOME_PRESET", "gate_1"},
    {"CUE_INTERVAL_MS", "500"},
    {"HOME_HOLD_MS", "20000"},
    {"MANUAL_TIMEOUT_MS", "60000"},
    {"SETTLE_MAX_MS", "1500"},
};

TEST(PtzConfig, ReadsEveryKey)
{
  PtzConfig c;
  EXPECT_TRUE(parse(kSound, c).empty());
  EXPECT_TRUE(c.enabled());
  EXPECT_TRUE(c.has_position);
  EXPECT_DOUBLE_EQ(c.lat, 48.137);
  EXPECT_DOUBLE_EQ(c.lon, 11.575);
  EXPECT_DOUBLE_EQ(c.height_m, 12.5);
  EXPECT_DOUBLE_EQ(c.pan_north_deg, -30);
  EXPECT_DOUBLE_EQ(c.pan_min_deg, -170);
  EXPECT_DOUBLE_EQ(c.pan_max_deg, 170);
  EXPECT_DOUBLE_EQ(c.tilt_min_deg, -45);
  EXPECT_DOUBLE_EQ(c.tilt_max_deg, 45);
  ASSERT_EQ(c.zoom_fov.size(), 3u);
  EXPECT_DOUBLE_EQ(c.zoom_fov[1].first, 0.5);
  EXPECT_DOUBLE_EQ(c.zoom_fov[1].second, 20);
  EXPECT_DOUBLE_EQ(c.frame_width_m, 8);
  EXPECT_EQ(c.home_preset, "gate_1");
  EXPECT_EQ(c.cue_interval_ms, 500);
  EXPECT_EQ(c.home_hold_ms, 20000);
  EXPECT_EQ(c.manual_timeout_ms, 60000);
  EXPECT_EQ(c.settle_max_ms, 1500);
  // A camera without ONVIF_URL takes pictures only.
  EXPECT_TRUE(parse({}, c).empty());
  // c still holds the sound keys from the first parse, so this also shows that parsing again
  // without ONVIF_URL switches pointing off. The missing GEO_POSITION is no mistake in that case.
  EXPECT_FALSE(c.enabled());
}

TEST(PtzConfig, NamesEachMistakeAtItsKey)
{
  // Each value breaks one rule, and what_has is a part of the message expected for it. The range
  // -180,200 rises as it should but spans 380 degrees; in 0:60,0.5:70,1:3 the second figure climbs
  // from 60 to 70. A number out of bounds, such as a PAN_NORTH_DEG of 400, gets the same message
  // as text that is no number.
  struct Case {
    const char *key, *value;
    const char *what_has;
  } cases[] = {
      {"PAN_RANGE_DEG", "10,-10", "MIN below MAX"},
      {"PAN_RANGE_DEG", "-180,200", "at most 360 apart"},
      {"PAN_RANGE_DEG", "-180", "is not MIN,MAX"},
      {"TILT_RANGE_DEG", "-100,0", "-90 to 90"},
      {"TILT_RANGE_DEG", "0,0", "MIN below MAX"},
      {"ZOOM_FOV_DEG", "0:60,0.5:70,1:3", "does not fall"},
      {"ZOOM_FOV_DEG", "0:60,0.5:20,0.4:3", "does not rise"},
      {"ZOOM_FOV_DEG", "0:60", "one pair only"},
      {"ZOOM_FOV_DEG", "0:60,1.5:3", "is not a pair"},
      {"ZOOM_FOV_DEG", "0:60,1:0", "is not a pair"},
      {"ZOOM_FOV_DEG", "0:60,,1:3", "is not a pair"},
      {"HEIGHT_M", "tall", "is not a number"},
      {"HEIGHT_M", "12 m", "is not a number"},
      {"FRAME_WIDTH_M", "0", "is not a number"},
      {"PAN_NORTH_DEG", "400", "is not a number"},
      {"HOME_PRESET", "a b", "is not a preset token"},
      {"HOME_PRESET", "x\"/><y", "is not a preset token"},
      {"CUE_INTERVAL_MS", "5", "from 100 to 600000"},
      {"ONVIF_URL", "ftp://cam/onvif", "http:// or https://"},
      {"ONVIF_URL", "http://admin:pw@cam/onvif", "user name or password"},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so that one mistake does not carry over into the next.
    std::map<std::string, std::string> keys = kSound;
    keys[c.key] = c.value;
    PtzConfig config;
    const std::vector<PtzProblem> problems = parse(keys, config);
    // Exactly one: a mistake must not bring further complaints about other keys, and problems[0]
    // is read next.
    ASSERT_EQ(problems.size(), 1u) << c.key << " = " << c.value;
    EXPECT_EQ(problems[0].key, c.key);
    EXPECT_NE(problems[0].what.find(c.what_has), std::string::npos) << c.key << " = " << c.value << ": "
                                                                   << problems[0].what;
  }
  // A camera that points must know where it stands.
  std::map<std::string, std::string> keys = kSound;
  keys.erase("GEO_POSITION");
  PtzConfig config;
  const std::vector<PtzProblem> problems = parse(keys, config);
  ASSERT_EQ(problems.size(), 1u);
  // The problem is named at the key that asks for pointing, not at the one left out.
  EXPECT_EQ(problems[0].key, "ONVIF_URL");
  EXPECT_NE(problems[0].what.find("without GEO_POSITION"), std::string::npos);
}

} // namespace
