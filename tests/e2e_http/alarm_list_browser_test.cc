// The alarm list of the plan view in a real browser (headless Chromium,
// driven over its DevTools pipe), logged in through the login link: an
// alarm shows in the list within 2 s of the report that opened it, its
// track marked; a note typed and Acknowledge pressed on the page lands in
// the alarm log as by the browser's session, with the note. The zones are
// drawn by kind and armed state, and a zone disarmed shows so. With
// Leaflet and on the page's own drawing.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "browser_session.h"
#include "http_test_util.h"

namespace {

using namespace http_test;
using sim_test::json_text;

std::string zones(const TempDir &dir)
{
  const std::string path = dir.file("zones.geojson");
  quartest::write_file(path, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"field",)"
                             R"("kind":"alarm","severity":"high","min_sightings":3},"geometry":{"type":"Polygon",)"
                             R"("coordinates":[[[11.275,47.937],[11.875,47.937],[11.875,48.337],[11.275,48.337],)"
                             R"([11.275,47.937]]]}}]})");
  return path;
}

// The first open alarm's identity and the time of its opening report (ms).
bool first_alarm(const std::string &url, std::string &id, long long &opened_ms)
{
  Reply r = request(url + "api/alarms", {bearer()});
  json_error_t error;
  sim_test::Json doc(json_loads(r.body.c_str(), 0, &error));
  const json_t *a = json_array_get(json_object_get(doc.get(), "alarms"), 0);
  if (!a)
    return false;
  id = json_text(a, "id");
  opened_ms = json_integer_value(json_object_get(json_object_get(a, "opened"), "time_ms"));
  return true;
}

// The value of expression once it is want, polled for up to timeout_ms.
bool page_shows(BrowserSession &browser, const std::string &expression, const std::string &want, int timeout_ms)
{
  const long long deadline = sim_test::now_ms() + timeout_ms;
  while (sim_test::now_ms() < deadline) {
    if (browser.eval(expression) == want)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class PlanViewAlarms : public ::testing::TestWithParam<bool> {};

TEST_P(PlanViewAlarms, AnAlarmShowsInTheListAndIsAcknowledgedFromThePage)
{
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "no " << kChromium;
  const bool leaflet = GetParam();
  if (leaflet && access("/usr/share/javascript/leaflet/leaflet.js", R_OK) != 0)
    GTEST_SKIP() << "no Leaflet package";
  std::vector<std::string> env;
  if (!leaflet)
    env.push_back("QUAR_LEAFLET_DIR=/nonexistent");
  TempDir zone_dir;
  Picture p(1, {"--zones", zones(zone_dir)}, 300, env);
  ASSERT_FALSE(p.url.empty()) << p.log();
  TempDir browser_dir;
  BrowserSession browser(browser_dir, login_link(p.url, kToken));
  ASSERT_TRUE(browser.ready()) << quartest::read_file(browser_dir.file("chromium.log"));

  // The page's list, polled the way an operator looks at it.
  const std::string list_js =
      "JSON.stringify([...document.querySelectorAll('#alarm-list .alarm')].map((e) => e.dataset.alarm))";
  std::string id;
  long long opened = 0;
  long long seen_ms = 0;
  const long long deadline = sim_test::now_ms() + 30000;
  while (sim_test::now_ms() < deadline) {
    if (id.empty())
      first_alarm(p.url, id, opened);
    const std::string shown = browser.eval(list_js);
    if (!id.empty() && shown.find(id) != std::string::npos) {
      seen_ms = sim_test::now_ms();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(id.empty()) << p.log();
  ASSERT_GT(seen_ms, 0) << browser.eval("document.body.innerHTML");
  ASSERT_TRUE(first_alarm(p.url, id, opened));
  // From the report that opened it to the list: the page asks every second.
  EXPECT_LE(seen_ms - opened, 2000) << "shown " << seen_ms - opened << " ms after the report";
  // Its track marked in the list of tracks.
  EXPECT_TRUE(page_shows(browser, "document.querySelectorAll('#track-list .track.alarmed').length", "1", 4000))
      << browser.eval("document.getElementById('track-list').innerHTML");
  EXPECT_EQ(browser.eval("document.body.dataset.view"), leaflet ? "\"leaflet\"" : "\"plain\"");
  // The zone on the map, armed.
  const std::string zone_js = "(() => { const z = document.querySelector('.zone[data-zone=\"field\"]');"
                              " return z ? z.getAttribute('data-kind') + ' ' + z.getAttribute('data-armed') : ''; })()";
  EXPECT_TRUE(page_shows(browser, zone_js, "\"alarm yes\"", 8000)) << browser.eval(zone_js);

  // A note typed, the button pressed.
  const std::string act = "(() => { const li = document.querySelector('#alarm-list .alarm[data-alarm=\"" + id +
                          "\"]'); li.querySelector('input[name=note]').value = 'seen from the page';"
                          " li.querySelector('button').click(); return true; })()";
  ASSERT_EQ(browser.eval(act), "true");
  const std::string log = p.dir.file("alarms.jsonl");
  bool acknowledged = false;
  for (int i = 0; i < 100 && !acknowledged; ++i) {
    for (const sim_test::Json &line : sim_test::read_audit(log).events)
      if (json_text(line.get(), "change") == "acknowledged" && json_text(line.get(), "alarm") == id) {
        acknowledged = true;
        EXPECT_EQ(json_text(line.get(), "by"), "http session");
        EXPECT_EQ(json_text(line.get(), "note"), "seen from the page");
      }
    if (!acknowledged)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(acknowledged) << quartest::read_file(log) << browser.eval("document.getElementById('alarm-status').textContent");

  // Disarmed (by a script): the page draws it so.
  ASSERT_EQ(request(p.url + "api/zones/field/arm", {bearer()}, "POST", "setting=off").status, 200);
  EXPECT_TRUE(page_shows(browser, zone_js, "\"alarm no\"", 10000)) << browser.eval(zone_js);
}

INSTANTIATE_TEST_SUITE_P(Views, PlanViewAlarms, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &view) { return view.param ? "Leaflet" : "Plain"; });

} // namespace
