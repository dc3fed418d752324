// Pointing a camera over HTTP through the real program: goto, follow and
// release with the access token move the fake ONVIF camera as the console
// command does, logged with who gave them; without the token, with a wrong
// one, from a foreign page or with a bad body nothing moves; an unknown
// camera is 404, one that does not point 409.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "alarm_test_util.h"
#include "cameras/ptz_geometry.h"
#include "fake_onvif_camera.h"
#include "http_test_util.h"
#include "quar_run.h"

namespace {

using namespace http_test;
using quartest::TempDir;
using sim_test::QuarRun;

// These must equal GEO_POSITION of cam-ptz in SetUp, or azimuth_of reads the logged moves wrongly.
constexpr double kCamLat = 48.1362, kCamLon = 11.5738;

// Polls every 50 ms. The condition is tested before the clock, so it runs at least once, and a
// slow condition can overrun the timeout by its own duration.
template <typename Fn> bool wait_until(Fn done, int timeout_ms)
{
  const long long deadline = sim_test::now_ms() + timeout_ms;
  while (!done()) {
    if (sim_test::now_ms() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The azimuth a logged move aims at, by the camera's mapping.
double azimuth_of(const onvif_test::FakeOnvifCamera::Logged &move)
{
  // Height and north repeat HEIGHT_M and PAN_NORTH_DEG from SetUp and have to change together with
  // them. Pan and tilt limits are left at their defaults, as the device section does not give them
  // either.
  quar_cameras::PtzConfig c;
  c.has_position = true;
  c.lat = kCamLat;
  c.lon = kCamLon;
  c.height_m = 6;
  c.pan_north_deg = 120;
  return quar_cameras::ptz_aim_of(c, {move.pan, move.tilt, move.zoom}).azimuth_deg;
}

// Keeps the order of the request log, since callers pick a move by its index: [0] for the first,
// [before] for the first one after an earlier count.
std::vector<onvif_test::FakeOnvifCamera::Logged> moves(const onvif_test::FakeOnvifCamera &cam)
{
  std::vector<onvif_test::FakeOnvifCamera::Logged> out;
  for (const auto &l : cam.requests())
    if (l.operation == "AbsoluteMove" && l.has_position)
      out.push_back(l);
  return out;
}

// The first track's identity in /api/tracks; "" while there is none.
std::string first_track(const std::string &url)
{
  const Reply r = request(url + "api/tracks", auth());
  json_error_t error;
  // A body that does not parse gives a null document. The jansson getters and json_decref accept
  // null, so the result is then "" and the caller polls again.
  json_t *fc = json_loads(r.body.c_str(), 0, &error);
  std::string id;
  // An id that is not a string also becomes "". The text belongs to the document, so it is copied
  // into id before the document is released.
  if (json_t *f = json_array_get(json_object_get(fc, "features"), 0))
    id = json_string_value(json_object_get(f, "id")) ?: "";
  json_decref(fc);
  return id;
}

// Runs the fake camera, the radar simulator and quar for each test. The first two start before
// quar because their ports go into its device file.
class PtzHttp : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // One password file serves both sides: the fake camera is started with it and quar reads it
    // through PASSWORD_FILE.
    const std::string pw = dir_.file("pw");
    quartest::write_file(pw, "right-password\n");
    ::chmod(pw.c_str(), 0600);
    cam_ = std::make_unique<onvif_test::FakeOnvifCamera>(cam_dir_, pw, std::vector<std::string>{"--move-time", "0.2"});
    ASSERT_GT(cam_->port(), 0) << cam_->stderr_text();
    // A walker standing some 400 m north-east of the camera.
    quartest::write_file(dir_.file("scenario.json"),
                         "{\"radar\": {\"position\": [48.137, 11.575]}, \"targets\": [{\"name\": \"walker\", "
                         "\"waypoints\": [[48.1391, 11.5790]]}]}\n");
    // Port 0 lets the system choose a free port, so the real one is known only from the first line
    // the simulator prints.
    sim_ = std::make_unique<sim_test::ChildProcess>(std::vector<std::string>{
        SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir_.file("scenario.json"), "--interval", "250",
        "--duration", "120"});
    auto first = sim_->read_line(10000);
    ASSERT_TRUE(first);
    const int port = sim_test::listening_port(*first);
    // cam-ptz has the ONVIF address, login and mounting data needed to aim. cam-still has a
    // snapshot address only and serves the cases answered with 409.
    const std::string devices =
        sim_test::radar_section("radar-north", port, alarm_test::kAt) + "[cam-ptz]\ninterface = Camera\nSNAPSHOT_URL = " +
        cam_->url("/snapshot.jpg") + "\nONVIF_URL = " + cam_->url() + "\nUSERNAME = operator\nPASSWORD_FILE = " + pw +
        "\nGEO_POSITION = [48.1362, 11.5738]\nHEIGHT_M = 6\nPAN_NORTH_DEG = 120\nMIN_INTERVAL_MS = 0\n\n"
        "[cam-still]\ninterface = Camera\nSNAPSHOT_URL = " + cam_->url("/snapshot.jpg") + "\n";
    // Starting with a token file is what lets this quar take orders; the open form in the last
    // test refuses them.
    quar_ = std::make_unique<QuarRun>(dir_, devices,
                                      std::vector<std::string>{"--http", "127.0.0.1:0", "--http-token-file",
                                                               write_token_file(dir_)});
    // The HTTP port is chosen by the system too, so the address is taken from quar's log.
    url_ = wait_for_url(quar_->log_path, 20000);
    ASSERT_FALSE(url_.empty()) << quartest::read_file(quar_->log_path);
    // The HTTP server answers before the devices start: the cameras first.
    for (const char *camera : {"cam-ptz", "cam-still"})
      ASSERT_TRUE(sim_test::wait_for_text(quar_->log_path, std::string("Device '") + camera + "' started", 20000))
          << quartest::read_file(quar_->log_path);
  }
  void TearDown() override
  {
    // GoogleTest calls TearDown even after a failed ASSERT in SetUp, so either process may not
    // exist yet.
    if (sim_)
      sim_->signal(SIGTERM);
    if (quar_) {
      long long ms = 0;
      EXPECT_TRUE(quar_->terminate(15000, ms));
    }
  }
  // The right token is sent unless the caller gives its own headers; an empty list therefore means
  // a request without a token.
  Reply post(const std::string &camera, const std::string &verb, const std::string &body,
             std::vector<std::string> headers = {bearer()})
  {
    headers.push_back("Content-Type: application/json");
    return request(url_ + "api/cameras/" + camera + "/" + verb, headers, "POST", body);
  }
  // The quar log's lines of orders given to cam-ptz.
  size_t orders_logged() const
  {
    // Reads the whole log again on each call, so the count is cumulative over the test: goto,
    // follow and release each add one line. Both texts must be on the same line.
    size_t n = 0;
    for (const std::string &line : quartest::split_lines(quartest::read_file(quar_->log_path)))
      n += line.find("Camera cam-ptz ") != std::string::npos && line.find(", by http") != std::string::npos;
    return n;
  }
  // Members are destroyed in reverse order: quar goes before the simulator and the camera it talks
  // to, and the directories holding their files go last.
  TempDir dir_, cam_dir_;
  std::unique_ptr<onvif_test::FakeOnvifCamera> cam_;
  std::unique_ptr<sim_test::ChildProcess> sim_;
  std::unique_ptr<QuarRun> quar_;
  std::string url_;
};

TEST_F(PtzHttp, RefusedWritesMoveNothingAndNameTheirCause)
{
  // A valid order, so that the token and Origin cases can be refused only for their headers.
  const std::string go = "{\"lat\":48.13,\"lon\":11.56}";
  const std::string foreign = "Origin: http://elsewhere.example";
  // The extra field alone would be answered with 400, so the 413 expected for this body shows that
  // the size is checked before the content.
  const std::string big = "{\"lat\":48.13,\"lon\":11.56,\"pad\":\"" + std::string(5000, 'x') + "\"}";
  // Each case names the status for one cause. The foreign Origin cases carry the right token, so
  // 403 comes from the Origin and not from a missing login. The range cases lie just outside the
  // limits: 90.5 for a latitude up to 90, -180.01 for a longitude down to -180.
  struct Case {
    const char *what, *verb;
    std::string body;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no token", "goto", go, {}, 401},
      {"a wrong token", "goto", go, {bearer("wrong-token-0123456789abcdef")}, 401},
      {"a foreign Origin", "goto", go, {bearer(), foreign}, 403},
      {"a foreign Origin, follow", "follow", "{\"track\":\"1\"}", {bearer(), foreign}, 403},
      {"a foreign Origin, release", "release", "{}", {bearer(), foreign}, 403},
      {"not JSON", "goto", "lat=48&lon=11", {bearer()}, 400},
      {"not an object", "goto", "[48.13, 11.56]", {bearer()}, 400},
      {"no lon", "goto", "{\"lat\":48.13}", {bearer()}, 400},
      {"lat out of range", "goto", "{\"lat\":90.5,\"lon\":11.56}", {bearer()}, 400},
      {"lon out of range", "goto", "{\"lat\":48.13,\"lon\":-180.01}", {bearer()}, 400},
      {"lat as text", "goto", "{\"lat\":\"48.13\",\"lon\":11.56}", {bearer()}, 400},
      {"an unknown field", "goto", "{\"lat\":48.13,\"lon\":11.56,\"zoom\":2}", {bearer()}, 400},
      {"a field twice", "goto", "{\"lat\":48.13,\"lat\":1,\"lon\":11.56}", {bearer()}, 400},
      {"no track", "follow", "{}", {bearer()}, 400},
      {"an empty track", "follow", "{\"track\":\"\"}", {bearer()}, 400},
      {"a negative track number", "follow", "{\"track\":-3}", {bearer()}, 400},
      {"a track with a control character", "follow", "{\"track\":\"a\\nb\"}", {bearer()}, 400},
      {"a track too long", "follow", "{\"track\":\"" + std::string(200, 't') + "\"}", {bearer()}, 400},
      {"release with a field", "release", "{\"now\":1}", {bearer()}, 400},
      {"a body too large", "goto", big, {bearer()}, 413},
  };
  // All cases run even if one fails, and whether anything moved is checked once for all of them at
  // the end.
  for (const Case &c : cases) {
    const Reply r = post("cam-ptz", c.verb, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body << r.error;
  }
  // Not a POST.
  EXPECT_EQ(request(url_ + "api/cameras/cam-ptz/goto", auth()).status, 405);
  // No such camera; a camera that does not point.
  const Reply unknown = post("cam-none", "goto", go);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  const Reply still = post("cam-still", "goto", go);
  EXPECT_EQ(still.status, 409) << still.body;
  EXPECT_NE(still.body.find("does not point"), std::string::npos) << still.body;
  // Release is refused as well, with the empty body that cam-ptz accepts in the next test.
  EXPECT_EQ(post("cam-still", "release", "").status, 409);
  // None of them was taken: no order logged, the camera never moved.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The log and the camera can lag behind the HTTP reply, so the pause above gives an order taken
  // by mistake time to show up.
  EXPECT_EQ(orders_logged(), 0u) << quartest::read_file(quar_->log_path);
  EXPECT_TRUE(moves(*cam_).empty());
}

// The three orders build on each other: the log count runs from 1 to 3, and the follow must turn
// the camera away from where the goto left it.
TEST_F(PtzHttp, GotoFollowAndReleaseMoveTheCameraAndAreLoggedWithWhoGaveThem)
{
  // A point south-west of the camera.
  Reply r = post("cam-ptz", "goto", "{\"lat\":48.1340,\"lon\":11.5700}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The counterpart of the open form, where the page is told false.
  EXPECT_NE(request(url_ + "api/config", auth()).body.find("\"writes\":true"), std::string::npos);
  EXPECT_NE(r.body.find("\"camera\":\"cam-ptz\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"manual\":{\"goto\":{\"lat\":48.134,\"lon\":11.57}}"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"ptz\":{\"lat\":48.1362"), std::string::npos) << r.body;
  ASSERT_TRUE(wait_until([&] { return moves(*cam_).size() >= 1; }, 20000)) << quartest::read_file(quar_->log_path);
  // The point lies about 245 m south and 280 m west of the camera, an azimuth near 229 degrees.
  // The test asks only for the quadrant.
  const double sw = azimuth_of(moves(*cam_)[0]);
  EXPECT_GT(sw, 180);
  EXPECT_LT(sw, 270);
  // The host log is written apart from the request: waited for.
  EXPECT_TRUE(wait_until([&] { return orders_logged() == 1; }, 10000));
  EXPECT_NE(quartest::read_file(quar_->log_path).find("Camera cam-ptz points at 48.134000, 11.570000, by http"),
            std::string::npos)
      << quartest::read_file(quar_->log_path);

  // The walker, north-east, by its identity.
  std::string track;
  // The radar needs time to report the walker, so the condition stores the identity and ends the
  // wait once it is not empty.
  ASSERT_TRUE(wait_until([&] { return !(track = first_track(url_)).empty(); }, 20000));
  // Counted before the order is sent, so that the move at this index is the first one logged after
  // it.
  const size_t before = moves(*cam_).size();
  r = post("cam-ptz", "follow", "{\"track\":\"" + track + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"manual\":{\"follow\":\"" + track + "\"}"), std::string::npos) << r.body;
  ASSERT_TRUE(wait_until([&] { return moves(*cam_).size() > before; }, 20000)) << quartest::read_file(quar_->log_path);
  // The walker is about 320 m north and 390 m east, near 50 degrees, in the quadrant opposite the
  // goto point.
  const double ne = azimuth_of(moves(*cam_)[before]);
  EXPECT_GT(ne, 0);
  EXPECT_LT(ne, 90);
  // This wait also gives the later check its meaning: "(operator)" has been seen here, so its
  // absence after the release is a change.
  ASSERT_TRUE(wait_until(
      [&] { return request(url_ + "api/devices", auth()).body.find("\"following\":\"track " + track + " (operator)\"") !=
                   std::string::npos; },
      10000));

  // Released: the camera is the alarms' again (it has none here).
  r = post("cam-ptz", "release", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"manual\":null"), std::string::npos) << r.body;
  EXPECT_TRUE(wait_until(
      [&] { return request(url_ + "api/devices", auth()).body.find("(operator)") == std::string::npos; }, 10000));
  // One line each for goto, follow and release; a repeated or lost line would fail the count.
  EXPECT_TRUE(wait_until([&] { return orders_logged() == 3; }, 10000)) << quartest::read_file(quar_->log_path);
  EXPECT_NE(quartest::read_file(quar_->log_path).find("Camera cam-ptz is released to the alarms, by http"),
            std::string::npos);
}

} // namespace

namespace {

// The open form takes no write: no camera order, and the page is told so
// (it shows no camera controls).
TEST(PtzHttpOpen, TheOpenFormTakesNoOrderAndSaysSo)
{
  // No camera is configured here, yet the order to cam-ptz below is answered with 401 and not 404:
  // permission is decided before the camera is looked up.
  TempDir dir;
  // A radar that never answers: quar runs, waiting for it.
  QuarRun quar(dir, sim_test::radar_section("radar-north", free_port(), alarm_test::kAt),
               {"--http", "127.0.0.1:0", "--http-open-loopback"});
  const std::string url = wait_for_url(quar.log_path, 20000);
  ASSERT_FALSE(url.empty()) << quartest::read_file(quar.log_path);
  const Reply r = request(url + "api/cameras/cam-ptz/release", {}, "POST", "");
  EXPECT_EQ(r.status, 401) << r.body << quartest::read_file(quar.log_path);
  // Reading needs no token in this form; only the order is refused.
  EXPECT_NE(request(url + "api/config").body.find("\"writes\":false"), std::string::npos);
  long long ms = 0;
  // quar has to end in time even though its radar never answered.
  EXPECT_TRUE(quar.terminate(15000, ms));
}

} // namespace
