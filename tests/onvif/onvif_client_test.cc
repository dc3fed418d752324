// The PTZ client against the fake ONVIF camera on loopback: connect, moves
// and their status, presets and home, refused credentials, clock skew
// learned or beyond correction, faults, and a camera that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "fake_onvif_camera.h"
#include "onvif/ptz_client.h"
#include "onvif/soap_transport.h"
#include "cameras/snapshot_fetch.h"

using namespace quar_onvif;
using onvif_test::WithFakeOnvifCamera;

namespace {

class OnvifClient : public WithFakeOnvifCamera {
 protected:
  ClientOptions options(const std::string &password = "right-password") const
  {
    ClientOptions o;
    o.device_url = camera_->url();
    o.username = "operator";
    o.password = password;
    o.timeout_ms = 10000;
    return o;
  }
  // Polls the status until idle (or 30 s); the last status read.
  static PtzStatus wait_idle(PtzClient &client)
  {
    PtzStatus s;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      Outcome o = client.status(s);
      EXPECT_TRUE(o.ok) << o.error;
      if (!o.ok || s.idle)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
  }
  static void expect_at(const PtzStatus &s, PtzPosition p)
  {
    EXPECT_NEAR(s.position.pan, p.pan, 1e-6);
    EXPECT_NEAR(s.position.tilt, p.tilt, 1e-6);
    EXPECT_NEAR(s.position.zoom, p.zoom, 1e-6);
  }
};

TEST_F(OnvifClient, ConnectFindsThePtzProfileAndServices)
{
  start();
  PtzClient client(options());
  const Outcome o = client.connect();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(client.profile_token(), "profile_ptz"); // the first profile has no PTZ configuration
  EXPECT_EQ(client.ptz_url(), camera_->url("/onvif/ptz_service"));
  EXPECT_EQ(client.media_url(), camera_->url("/onvif/media_service"));
  EXPECT_LT(std::fabs(client.clock_offset_s()), 2.0);
  const auto logged = camera_->requests();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].operation, "GetSystemDateAndTime");
  EXPECT_EQ(logged[1].operation, "GetServices");
  EXPECT_EQ(logged[2].operation, "GetProfiles");
  for (const auto &l : logged)
    EXPECT_EQ(l.result, "ok") << l.operation;
}

TEST_F(OnvifClient, ServicesFromCapabilitiesWhenGetServicesIsMissing)
{
  start({"--no-services"});
  PtzClient client(options());
  const Outcome o = client.connect();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(client.ptz_url(), camera_->url("/onvif/ptz_service"));
  ASSERT_EQ(camera_->requests("GetCapabilities").size(), 1u);
  EXPECT_EQ(camera_->requests("GetCapabilities")[0].result, "ok");
}

TEST_F(OnvifClient, MoveThenStatusUntilIdle)
{
  start({"--move-time", "1.5"});
  PtzClient client(options());
  // The first call connects.
  const PtzPosition to{0.5, -0.25, 0.75};
  Outcome o = client.absolute_move(to);
  ASSERT_TRUE(o.ok) << o.error;
  PtzStatus first;
  ASSERT_TRUE(client.status(first).ok);
  EXPECT_FALSE(first.idle);
  const PtzStatus last = wait_idle(client);
  EXPECT_TRUE(last.idle);
  expect_at(last, to);
  const auto moves = camera_->requests("AbsoluteMove");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].result, "ok");
  EXPECT_DOUBLE_EQ(moves[0].pan, 0.5);
  EXPECT_DOUBLE_EQ(moves[0].tilt, -0.25);
  EXPECT_DOUBLE_EQ(moves[0].zoom, 0.75);

  // A stop mid-move leaves the camera idle where it was.
  ASSERT_TRUE(client.absolute_move({-0.5, 0.25, 0.0}).ok);
  ASSERT_TRUE(client.stop().ok);
  PtzStatus stopped;
  ASSERT_TRUE(client.status(stopped).ok);
  EXPECT_TRUE(stopped.idle);
  EXPECT_EQ(camera_->requests("Stop").size(), 1u);

  // Outside the generic spaces nothing is sent.
  for (PtzPosition bad : {PtzPosition{1.5, 0, 0}, PtzPosition{0, -1.01, 0}, PtzPosition{0, 0, -0.1},
                          PtzPosition{0, 0, 1.1}, PtzPosition{NAN, 0, 0}}) {
    o = client.absolute_move(bad);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error.find("outside"), std::string::npos) << o.error;
  }
  EXPECT_EQ(camera_->requests("AbsoluteMove").size(), 2u);
}

TEST_F(OnvifClient, PresetsAndHome)
{
  start({"--move-time", "0.3", "--preset", "gate=0.1,0.2,0.3", "--home=-0.5,0,0.25"});
  PtzClient client(options());
  ASSERT_TRUE(client.connect().ok);
  Outcome o = client.goto_preset("gate");
  ASSERT_TRUE(o.ok) << o.error;
  expect_at(wait_idle(client), {0.1, 0.2, 0.3});
  o = client.goto_preset("");
  ASSERT_TRUE(o.ok) << o.error;
  expect_at(wait_idle(client), {-0.5, 0, 0.25});

  // An unknown preset: the camera's fault, its code and reason, reported.
  o = client.goto_preset("no-such");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error.find("GotoPreset: the camera answered with a fault, Sender/NoToken: No preset with the token "
                         "'no-such'"),
            std::string::npos)
      << o.error;

  std::vector<std::string> order;
  for (const auto &l : camera_->requests())
    if (l.operation.rfind("Goto", 0) == 0)
      order.push_back(l.operation);
  EXPECT_EQ(order, (std::vector<std::string>{"GotoPreset", "GotoHomePosition", "GotoPreset"}));
}

TEST_F(OnvifClient, WrongPasswordIsRefusedCredentials)
{
  start();
  PtzClient client(options("wrong-secret"));
  const Outcome o = client.connect();
  ASSERT_FALSE(o.ok);
  EXPECT_NE(o.error.find("GetServices: the camera refused the credentials"), std::string::npos) << o.error;
  EXPECT_NE(o.error.find("NotAuthorized"), std::string::npos) << o.error;
  EXPECT_NE(o.error.find("'operator'"), std::string::npos) << o.error;
  EXPECT_EQ(o.error.find("wrong-secret"), std::string::npos) << o.error;
  EXPECT_EQ(o.error.find("time"), std::string::npos) << o.error; // not taken for a clock refusal
  // Refused credentials are not retried as GetCapabilities.
  EXPECT_EQ(camera_->requests("GetCapabilities").size(), 0u);
}

TEST_F(OnvifClient, SkewedCameraClockIsLearnedAndAccepted)
{
  // An hour ahead, far beyond the camera's 5 s window.
  start({"--skew", "3600"});
  PtzClient client(options());
  const Outcome o = client.connect();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_NEAR(client.clock_offset_s(), 3600.0, 2.0);
  ASSERT_TRUE(client.absolute_move({0.1, 0.1, 0.1}).ok);
  for (const auto &l : camera_->requests())
    EXPECT_EQ(l.result, "ok") << l.operation;
}

TEST_F(OnvifClient, SkewBeyondCorrectionIsReported)
{
  // The camera checks against a clock an hour ahead but reports the true time.
  start({"--skew", "3600", "--misreport", "-3600"});
  PtzClient client(options());
  const Outcome o = client.connect();
  ASSERT_FALSE(o.ok);
  EXPECT_NE(o.error.find("GetServices: the camera refused the request's time (Sender/MessageExpired"),
            std::string::npos)
      << o.error;
  EXPECT_NE(o.error.find("still refused: set the camera's clock"), std::string::npos) << o.error;
  EXPECT_EQ(o.error.find("credentials"), std::string::npos) << o.error;
  EXPECT_LT(std::fabs(client.clock_offset_s()), 2.0);
  // The clock was asked again before giving up.
  EXPECT_EQ(camera_->requests("GetSystemDateAndTime").size(), 2u);
}

TEST_F(OnvifClient, CameraThatNeverAnswersReturnsWithinTheTimeout)
{
  start();
  ClientOptions o = options();
  o.device_url = camera_->url("/hang/onvif/device_service");
  o.timeout_ms = 1000;
  PtzClient client(o);
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome r = client.connect();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("no answer from " + o.device_url + " within 1000 ms"), std::string::npos) << r.error;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST(OnvifClientUrls, DeviceUrlsAndServiceAddresses)
{
  struct Case {
    std::string url;
    bool usable;
  } devices[] = {
      {"http://192.0.2.20/onvif/device_service", true},
      {"https://cam.example:8443/onvif/device_service", true},
      {"ftp://192.0.2.20/x", false},
      {"file:///etc/passwd", false},
      {"http://admin:secret@192.0.2.20/onvif", false},
      {"not a url", false},
  };
  for (const Case &c : devices) {
    std::string why;
    EXPECT_EQ(device_url_usable(c.url, why), c.usable) << c.url;
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
  }
  PtzClient client(ClientOptions{"http://admin:secret@127.0.0.1:1/onvif", "u", "p", "", 1000});
  const Outcome o = client.connect();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error.find("secret"), std::string::npos) << o.error;

  // Service addresses keep their path on the configured origin.
  struct Rebase {
    std::string base, xaddr, want;
  } rebases[] = {
      {"http://127.0.0.1:8080/onvif/device_service", "http://10.1.1.1/onvif/PTZ", "http://127.0.0.1:8080/onvif/PTZ"},
      {"https://cam:8443/onvif/device_service", "http://evil.example:80/ptz?x=1", "https://cam:8443/ptz?x=1"},
      {"http://cam/onvif/device_service", "file:///etc/passwd", ""},
      {"http://cam/onvif/device_service", "garbage", ""},
  };
  for (const Rebase &r : rebases)
    EXPECT_EQ(rebase_service_url(r.base, r.xaddr), r.want) << r.xaddr;
}

} // namespace

namespace {

// The fake camera as a witness: its snapshot fetched by the host's own
// fetch, and the fetch logged among the PTZ requests.
TEST_F(OnvifClient, CameraServesAndLogsItsSnapshot)
{
  start();
  quar_cameras::CameraConfig config;
  config.name = "ptz-witness";
  config.url = camera_->url("/snapshot.jpg");
  std::atomic<bool> stop{false};
  const quar_cameras::FetchResult r = quar_cameras::snapshot_fetch(config, stop);
  EXPECT_EQ(r.outcome, quar_cameras::FetchOutcome::ok) << r.error;
  EXPECT_EQ(r.body, quartest::read_file(TEST_PICTURE));
  const auto fetched = camera_->requests("Snapshot");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].result, "ok");
}

} // namespace

namespace {

// The fake camera's own checks, with requests made here: a replayed nonce,
// a Created outside its window, an unknown operation, a position out of
// range, a malformed request.
TEST_F(OnvifClient, FakeCameraRefusesReplaysSkewAndBadRequests)
{
  start();
  auto post = [&](const Request &r, const UsernameToken *token, const std::string &path = "/onvif/ptz_service") {
    const PostResult p = soap_post(camera_->url(path), operation_action(r.operation), build_request(r, token), 10000, "");
    EXPECT_TRUE(p.answered) << p.error;
    return judge_answer(operation_name(r.operation), p.http_status, p.body);
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Request status;
  status.operation = Operation::get_status;
  status.profile_token = "profile_ptz";
  const UsernameToken token = make_username_token("operator", "right-password", random_nonce(), now);
  EXPECT_EQ(post(status, &token).refusal, Refusal::none);
  Answer again = post(status, &token);
  EXPECT_EQ(again.refusal, Refusal::credentials);
  EXPECT_NE(again.error.find("used before"), std::string::npos) << again.error;

  const UsernameToken stale = make_username_token("operator", "right-password", random_nonce(), now - 60000);
  EXPECT_EQ(post(status, &stale).refusal, Refusal::clock_skew);
  const UsernameToken ahead = make_username_token("operator", "right-password", random_nonce(), now + 60000);
  EXPECT_EQ(post(status, &ahead).refusal, Refusal::clock_skew);
  EXPECT_EQ(post(status, nullptr).refusal, Refusal::credentials);

  const auto fresh = [&] { return make_username_token("operator", "right-password", random_nonce(), now); };
  UsernameToken t = fresh();
  Answer wrong_service = post(status, &t, "/onvif/media_service");
  EXPECT_EQ(wrong_service.refusal, Refusal::fault);
  EXPECT_NE(wrong_service.error.find("ActionNotSupported"), std::string::npos) << wrong_service.error;

  Request move;
  move.operation = Operation::absolute_move;
  move.profile_token = "profile_ptz";
  move.position = {0, 0, 2};
  t = fresh();
  Answer out_of_range = post(move, &t);
  EXPECT_EQ(out_of_range.refusal, Refusal::fault);
  EXPECT_NE(out_of_range.error.find("InvalidPosition"), std::string::npos) << out_of_range.error;
  move.position = {0, 0, 0};
  move.profile_token = "no-profile";
  t = fresh();
  Answer bad_profile = post(move, &t);
  EXPECT_NE(bad_profile.error.find("NoProfile"), std::string::npos) << bad_profile.error;

  const PostResult garbage = soap_post(camera_->url("/onvif/ptz_service"), "x", "<not-closed", 10000, "");
  const Answer a = judge_answer("X", garbage.http_status, garbage.body);
  EXPECT_EQ(a.refusal, Refusal::fault);
  EXPECT_NE(a.error.find("WellFormed"), std::string::npos) << a.error;
  // No move was made by any of them.
  for (const auto &l : camera_->requests("AbsoluteMove"))
    EXPECT_NE(l.result, "ok");
}

} // namespace

namespace {

// A camera clock that jumps while connected: the refused request learns the
// clock again and goes through on its second try.
TEST_F(OnvifClient, ClockThatJumpsIsLearnedAgain)
{
  start({"--jump", "600"});
  PtzClient client(options());
  ASSERT_TRUE(client.connect().ok);
  EXPECT_LT(std::fabs(client.clock_offset_s()), 2.0);
  ASSERT_TRUE(camera_->jump_clock());
  const Outcome o = client.absolute_move({0.2, 0.2, 0.2});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_NEAR(client.clock_offset_s(), 600.0, 2.0);
  const auto moves = camera_->requests("AbsoluteMove");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_NE(moves[0].result.find("MessageExpired"), std::string::npos) << moves[0].result;
  EXPECT_EQ(moves[1].result, "ok");
  EXPECT_EQ(camera_->requests("GetSystemDateAndTime").size(), 2u);
}

} // namespace
