// The operator points a camera from the plan view in a real browser
// (headless Chromium): the camera aims south-west (an order over HTTP),
// the page's "Point cam-ptz at this track" in the track's details sends
// it after the walker north-east, and the camera's wedge turns toward it;
// "Go to a clicked point" then a click on the map sends it there; with
// Leaflet and without it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "alarm_test_util.h"
#include "browser_session.h"
#include "browser_util.h"
#include "fake_onvif_camera.h"
#include "http_test_util.h"
#include "quar_run.h"

namespace {

using namespace http_test;

class PtzOrderView : public ::testing::TestWithParam<bool> {};

template <typename Fn> bool wait_until(Fn done, int timeout_ms)
{
  const long long deadline = sim_test::now_ms() + timeout_ms;
  while (!done()) {
    if (sim_test::now_ms() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

TEST_P(PtzOrderView, FollowThisTrackTurnsTheCamerasWedgeTowardIt)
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
  // A walker standing some 400 m north-east of the camera.
  quartest::write_file(dir.file("scenario.json"),
                       "{\"radar\": {\"position\": [48.137, 11.575]}, \"targets\": [{\"name\": \"walker\", "
                       "\"waypoints\": [[48.1391, 11.5790]]}]}\n");
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir.file("scenario.json"),
                              "--interval", "250", "--duration", "120"});
  auto first = sim.read_line(10000);
  ASSERT_TRUE(first);
  const int port = sim_test::listening_port(*first);
  quartest::write_file(dir.file("devices.ini"),
                       sim_test::radar_section("radar-north", port, alarm_test::kAt) +
                           "[cam-ptz]\ninterface = Camera\nSNAPSHOT_URL = " + cam.url("/snapshot.jpg") +
                           "\nONVIF_URL = " + cam.url() + "\nUSERNAME = operator\nPASSWORD_FILE = " + pw +
                           "\nGEO_POSITION = [48.1362, 11.5738]\nMIN_INTERVAL_MS = 0\n");
  std::vector<std::string> env;
  if (!leaflet)
    env.push_back("QUAR_LEAFLET_DIR=/nonexistent");
  sim_test::ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                               dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--control", dir.file("control"),
                               "--http", "127.0.0.1:0", "--http-token-file", write_token_file(dir)},
                              dir.file("quar.stderr"), false, env);
  const std::string url = wait_for_url(dir.file("quar.log"), 20000);
  ASSERT_FALSE(url.empty()) << quartest::read_file(dir.file("quar.log"));
  // The HTTP server answers before the devices start: the camera first.
  ASSERT_TRUE(sim_test::wait_for_text(dir.file("quar.log"), "Device 'cam-ptz' started", 20000))
      << quartest::read_file(dir.file("quar.log"));
  // South-west first.
  const Reply sw = request(url + "api/cameras/cam-ptz/goto", auth({"Content-Type: application/json"}), "POST",
                           "{\"lat\":48.1340,\"lon\":11.5700}");
  ASSERT_EQ(sw.status, 200) << sw.body;

  quartest::TempDir browser_dir;
  BrowserSession browser(browser_dir, login_link(url, kToken, "select-first"));
  ASSERT_TRUE(browser.ready()) << quartest::read_file(browser_dir.file("chromium.log"));
  const std::string wedge_js = "(() => { const e = document.querySelector('.camera-fov[data-device=\"cam-ptz\"]');"
                               " return e ? e.getAttribute('data-azimuth') : null; })()";
  auto azimuth = [&]() {
    const std::string shown = browser.eval(wedge_js);
    const size_t q = shown.find('"');
    return q == std::string::npos ? std::nan("") : std::atof(shown.c_str() + q + 1);
  };
  double az = std::nan("");
  ASSERT_TRUE(wait_until([&] { return (az = azimuth()) > 180 && az < 270; }, 30000))
      << "the wedge is at " << az << "; " << browser.eval("document.body.innerHTML").substr(0, 3000);

  // The track's details offer the camera; a click sends it after the track.
  const std::string follow_js = "(() => { const b = document.querySelector('#d-ptz .ptz-follow[data-camera=\"cam-ptz\"]');"
                                " if (!b) return 'none'; b.click(); return 'clicked'; })()";
  ASSERT_TRUE(wait_until([&] { return browser.eval(follow_js) == "\"clicked\""; }, 20000))
      << browser.eval("document.body.innerHTML").substr(0, 3000);
  EXPECT_TRUE(wait_until([&] { return (az = azimuth()) > 0 && az < 90; }, 30000))
      << "the wedge stayed at " << az << "; " << quartest::read_file(dir.file("quar.log"));
  EXPECT_TRUE(wait_until(
      [&] { return browser.eval("document.getElementById('ptz-status').textContent").find("follow taken") !=
                   std::string::npos; },
      10000));
  EXPECT_NE(quartest::read_file(dir.file("quar.log")).find("Camera cam-ptz follows track "), std::string::npos);

  // Go to a clicked point: the button, then a click on the map south-west
  // of the camera (below and left of the map's middle, where the camera is
  // once the view was fitted to it and the radar).
  ASSERT_EQ(browser.eval("(() => { const b = document.querySelector('.ptz-goto[data-camera=\"cam-ptz\"]');"
                         " if (!b) return 'none'; b.click(); return 'clicked'; })()"),
            "\"clicked\"");
  const std::string click_js =
      "(() => { const m = document.getElementById('map'), r = m.getBoundingClientRect();"
      " const t = " + std::string(leaflet ? "m" : "m.querySelector('svg')") + ";"
      " t.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: r.left + 5, clientY: r.bottom - 5 }));"
      " return 'sent'; })()";
  EXPECT_EQ(browser.eval(click_js), "\"sent\"");
  EXPECT_TRUE(wait_until([&] { return (az = azimuth()) > 180 && az < 270; }, 30000))
      << "the wedge stayed at " << az << "; " << browser.eval("document.getElementById('ptz-status').textContent");

  sim.signal(SIGTERM);
  sim.wait_exit(5000);
  quar.signal(SIGTERM);
  EXPECT_TRUE(quar.wait_exit(15000));
}

INSTANTIATE_TEST_SUITE_P(Views, PtzOrderView, ::testing::Bool(),
                         [](const auto &view) { return view.param ? "Leaflet" : "Plain"; });

} // namespace
