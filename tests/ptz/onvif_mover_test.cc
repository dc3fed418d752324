// The camera wire against the fake ONVIF camera, on a clock of the test's
// own: a refused password is tried again only after the long hold-off, a
// camera that never answers after a hold-off that doubles, each try
// bounded by the time-out, and a sound camera is moved and asked its
// status through the generic spaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "cameras/onvif_mover.h"
#include "fake_onvif_camera.h"

namespace {

using quar_cameras::OnvifMover;
using Clock = std::chrono::steady_clock;

class OnvifMoverTest : public onvif_test::WithFakeOnvifCamera {
 protected:
  quar_cameras::CameraConfig config(const std::string &url, const std::string &password, long timeout_ms = 2000)
  {
    quar_cameras::CameraConfig c;
    c.name = "cam";
    c.username = "operator";
    c.password = password;
    c.timeout_ms = timeout_ms;
    c.ptz.onvif_url = url;
    return c;
  }
  std::atomic<int64_t> now_{1000000};
};

TEST_F(OnvifMoverTest, ASoundCameraIsMovedAndTellsWhereItIs)
{
  start({"--move-time", "0"});
  OnvifMover mover(config(camera_->url(), "right-password"), [&] { return now_.load(); });
  std::string why;
  ASSERT_TRUE(mover.move({-0.25, -0.5, 0.75}, why)) << why;
  quar_cameras::PtzState state;
  ASSERT_TRUE(mover.status(state, why)) << why;
  EXPECT_TRUE(state.idle);
  EXPECT_NEAR(state.position.pan, -0.25, 1e-6);
  EXPECT_NEAR(state.position.tilt, -0.5, 1e-6);
  EXPECT_NEAR(state.position.zoom, 0.75, 1e-6);
  // A fault of the operation leaves the connection: the next call goes
  // straight to the camera.
  EXPECT_FALSE(mover.go_preset("nowhere", why));
  EXPECT_NE(why.find("GotoPreset"), std::string::npos) << why;
  EXPECT_TRUE(mover.go_preset("", why)) << why;
  EXPECT_EQ(camera_->requests("GetProfiles").size(), 1u);
}

TEST_F(OnvifMoverTest, ARefusedPasswordIsTriedAgainOnlyAfterTheLongHoldOff)
{
  start();
  OnvifMover mover(config(camera_->url(), "wrong-password"), [&] { return now_.load(); });
  std::string why, again;
  EXPECT_FALSE(mover.move({0.1, 0, 0}, why));
  EXPECT_NE(why.find("refused the credentials"), std::string::npos) << why;
  EXPECT_NE(why.find("tried again every 60 s"), std::string::npos) << why;
  EXPECT_EQ(why.find("wrong-password"), std::string::npos);
  EXPECT_EQ(camera_->requests("GetServices").size(), 1u);
  // Held off: the same cause, no request.
  now_ += OnvifMover::kRefusedRetryMs - 1000;
  EXPECT_FALSE(mover.move({0.1, 0, 0}, again));
  EXPECT_EQ(again, why);
  EXPECT_EQ(camera_->requests("GetServices").size(), 1u);
  now_ += 1000;
  EXPECT_FALSE(mover.status(*std::make_unique<quar_cameras::PtzState>(), again));
  EXPECT_EQ(camera_->requests("GetServices").size(), 2u);
}

TEST_F(OnvifMoverTest, ACameraThatNeverAnswersIsTriedAfterADoublingHoldOffEachTryBounded)
{
  start();
  constexpr long kTimeoutMs = 300;
  OnvifMover mover(config(camera_->url("/hang/device_service"), "right-password", kTimeoutMs),
                   [&] { return now_.load(); });
  // How long a call takes, in real time.
  auto took = [&](std::string &why) {
    const auto t0 = Clock::now();
    EXPECT_FALSE(mover.move({0, 0, 0}, why));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  std::string why;
  const long long first = took(why);
  EXPECT_GE(first, kTimeoutMs - 50);
  EXPECT_LT(first, kTimeoutMs + 5000);
  EXPECT_NE(why.find("no answer from"), std::string::npos) << why;
  struct Step {
    int64_t advance_ms;
    bool tries;
  } steps[] = {
      {0, false},
      {OnvifMover::kRetryFirstMs, true},    // after 1 s
      {OnvifMover::kRetryFirstMs, false},   // the hold-off is 2 s now
      {OnvifMover::kRetryFirstMs, true},
      {3 * OnvifMover::kRetryFirstMs, false},  // then 4 s
      {OnvifMover::kRetryFirstMs, true},
  };
  int i = 0;
  for (const Step &s : steps) {
    now_ += s.advance_ms;
    std::string again;
    const long long ms = took(again);
    if (s.tries)
      EXPECT_GE(ms, kTimeoutMs - 50) << "step " << i;
    else
      EXPECT_LT(ms, kTimeoutMs - 50) << "step " << i;
    EXPECT_EQ(again, why) << "step " << i;
    ++i;
  }
}

} // namespace
