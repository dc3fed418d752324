// The fake ONVIF camera against an independent ONVIF client (the npm
// package of tools/onvif-check): its clock, capabilities, profiles, a move
// and the status that follows, authenticated with password digests, as
// that client speaks to cameras.
#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

#include "fake_onvif_camera.h"

using onvif_test::WithFakeOnvifCamera;

namespace {

class OnvifCrossCheck : public WithFakeOnvifCamera {
 protected:
  // Runs the client; its exit status, the JSON line it printed in out.
  int run_check(const std::string &password_file, std::string &out)
  {
    if (!std::filesystem::exists(ONVIF_CHECK_DIR "/node_modules/onvif")) {
      ADD_FAILURE() << "the npm client is missing: run scripts/deps.sh test";
      return -1;
    }
    sim_test::ChildProcess node({NODE_BINARY, ONVIF_CHECK_DIR "/check.js", "127.0.0.1", std::to_string(camera_->port()),
                                 "operator", password_file, "0.5", "-0.25", "0.75"},
                                dir_.file("check.stderr"));
    out = node.read_line(60000).value_or("");
    EXPECT_TRUE(node.wait_exit(60000));
    return WIFEXITED(node.status()) ? WEXITSTATUS(node.status()) : -1;
  }
};

TEST_F(OnvifCrossCheck, IndependentClientMovesTheCameraWithDigestAuthentication)
{
  // A skewed camera clock: the client must use the camera's time in its digests.
  start({"--skew", "600", "--move-time", "0"});
  std::string out;
  ASSERT_EQ(run_check(pw_, out), 0) << quartest::read_file(dir_.file("check.stderr"));
  json_error_t error;
  json_t *j = json_loads(out.c_str(), 0, &error);
  ASSERT_NE(j, nullptr) << out;
  EXPECT_STREQ(json_string_value(json_object_get(j, "profileToken")), "profile_ptz");
  EXPECT_EQ(json_integer_value(json_object_get(j, "profiles")), 2);
  json_t *position = json_object_get(json_object_get(j, "status"), "position");
  EXPECT_DOUBLE_EQ(json_number_value(json_object_get(position, "x")), 0.5) << out;
  EXPECT_DOUBLE_EQ(json_number_value(json_object_get(position, "y")), -0.25) << out;
  EXPECT_DOUBLE_EQ(json_number_value(json_object_get(position, "zoom")), 0.75) << out;
  json_t *move = json_object_get(json_object_get(j, "status"), "moveStatus");
  EXPECT_STREQ(json_string_value(json_object_get(move, "panTilt")), "IDLE") << out;
  json_decref(j);

  std::vector<std::string> order;
  for (const auto &l : camera_->requests()) {
    order.push_back(l.operation);
    EXPECT_EQ(l.result, "ok") << l.operation;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities", "GetProfiles", "AbsoluteMove",
                                             "GetStatus"}));
  const auto moves = camera_->requests("AbsoluteMove");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_DOUBLE_EQ(moves[0].pan, 0.5);
  EXPECT_DOUBLE_EQ(moves[0].tilt, -0.25);
  EXPECT_DOUBLE_EQ(moves[0].zoom, 0.75);
}

TEST_F(OnvifCrossCheck, IndependentClientWithAWrongPasswordIsRefused)
{
  start();
  const std::string wrong = dir_.file("wrong-pw");
  quartest::write_file(wrong, "not-the-password\n");
  std::string out;
  EXPECT_NE(run_check(wrong, out), 0) << out;
  const auto caps = camera_->requests("GetCapabilities");
  ASSERT_FALSE(caps.empty());
  EXPECT_NE(caps[0].result.find("NotAuthorized"), std::string::npos) << caps[0].result;
  EXPECT_TRUE(camera_->requests("AbsoluteMove").empty());
}

} // namespace
