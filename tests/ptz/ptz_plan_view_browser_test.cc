// A pointing camera on the plan view in a real browser (headless
// Chromium): quar follows a running target with the fake ONVIF camera,
// and the page draws the camera's field of view as a wedge that turns as
// the camera does; with Leaflet from the Debian package, and without it
// on the page's own drawing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "alarm_test_util.h"
#include "browser_session.h"
#include "browser_util.h"
#include "fake_onvif_camera.h"
#include "http_test_util.h"

namespace {

using namespace http_test;

class PtzPlanView : public ::testing::TestWithParam<bool> {};

TEST_P(PtzPlanView, TheCamerasWedgeAppearsAndTurnsWithItsTarget)
{
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "no " << kChromium;
  const bool leaflet = GetParam();
  if (leaflet && access("/usr/share/javascript/leaflet/leaflet.js", R_OK) != 0)
    GTEST_SKIP() << "no Leaflet package";
  quartest::TempDir dir;
  const std::string pw = dir.file("pw");
  quartest::write_file(pw, "right-password\n");
  ::chmod(pw.c_str(), 0600);
  onvif_test::FakeOnvifCamera cam(dir, pw, {"--move-time", "0.2"});
  ASSERT_GT(cam.port(), 0) << cam.stderr_text();

  // A runner heading east, some 400 m north-east of the camera.
  quartest::write_file(dir.file("scenario.json"),
                       "{\"radar\": {\"position\": [48.137, 11.575]}, \"targets\": [{\"name\": \"runner\", "
                       "\"speed_mps\": 15, \"waypoints\": [[48.1400, 11.5740], [48.1400, 11.5900]]}]}\n");
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir.file("scenario.json"),
                              "--interval", "250", "--duration", "120"});
  auto first = sim.read_line(10000);
  ASSERT_TRUE(first);
  const int port = sim_test::listening_port(*first);
  quartest::write_file(dir.file("zones.geojson"),
                       alarm_test::collection({alarm_test::field_zone(",\"cameras\":[\"cam-ptz\"]")}));
  quartest::write_file(dir.file("devices.ini"),
                       sim_test::radar_section("radar-north", port, alarm_test::kAt) +
                           "[cam-ptz]\ninterface = Camera\nSNAPSHOT_URL = " + cam.url("/snapshot.jpg") +
                           "\nONVIF_URL = " + cam.url() + "\nUSERNAME = operator\nPASSWORD_FILE = " + pw +
                           "\nGEO_POSITION = [48.1362, 11.5738]\nCUE_INTERVAL_MS = 500\n");
  std::vector<std::string> env;
  if (!leaflet)
    env.push_back("QUAR_LEAFLET_DIR=/nonexistent");
  sim_test::ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                               dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--control", dir.file("control"),
                               "--zones", dir.file("zones.geojson"), "--http", "127.0.0.1:0", "--http-token-file",
                               write_token_file(dir)},
                              dir.file("quar.stderr"), false, env);
  const std::string url = wait_for_url(dir.file("quar.log"), 20000);
  ASSERT_FALSE(url.empty()) << quartest::read_file(dir.file("quar.log"));

  quartest::TempDir browser_dir;
  BrowserSession browser(browser_dir, login_link(url, kToken));
  ASSERT_TRUE(browser.ready()) << quartest::read_file(browser_dir.file("chromium.log"));
  const std::string wedge_js =
      "(() => { const e = document.querySelector('.camera-fov[data-device=\"cam-ptz\"]');"
      " return e ? [e.getAttribute('data-azimuth'), (e.getAttribute('d') || '').length] : null; })()";
  // The azimuth the wedge is drawn at; NaN while there is none.
  auto azimuth = [&]() {
    const std::string shown = browser.eval(wedge_js);
    const size_t q = shown.find('"');
    if (q == std::string::npos)
      return std::nan("");
    return std::atof(shown.c_str() + q + 1);
  };
  double first_az = std::nan("");
  const long long deadline = sim_test::now_ms() + 30000;
  while (std::isnan(first_az) && sim_test::now_ms() < deadline) {
    first_az = azimuth();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(std::isnan(first_az)) << browser.eval("document.body.innerHTML").substr(0, 3000)
                                     << quartest::read_file(dir.file("quar.log"));
  EXPECT_EQ(browser.eval("document.body.dataset.view"), leaflet ? "\"leaflet\"" : "\"plain\"");
  // North-east of the camera at first.
  EXPECT_GT(first_az, 0);
  EXPECT_LT(first_az, 90);
  // It turns (eastwards, clockwise) as the runner runs.
  double now_az = first_az;
  const long long turn_deadline = sim_test::now_ms() + 30000;
  while (now_az - first_az < 2.0 && sim_test::now_ms() < turn_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double a = azimuth();
    if (!std::isnan(a))
      now_az = a;
  }
  EXPECT_GE(now_az - first_az, 2.0) << "the wedge stayed at " << first_az;
  // Drawn as a shape, not an empty path (Leaflet puts its own d).
  EXPECT_NE(browser.eval(wedge_js).find(",0]"), 0u);

  sim.signal(SIGTERM);
  sim.wait_exit(5000);
  quar.signal(SIGTERM);
  EXPECT_TRUE(quar.wait_exit(15000));
}

INSTANTIATE_TEST_SUITE_P(Views, PtzPlanView, ::testing::Bool(),
                         [](const auto &view) { return view.param ? "Leaflet" : "Plain"; });

} // namespace
