// The alarm list of the plan view in a real browser (headless Chromium,
// driven over its DevTools pipe), logged in through the login link: an
// alarm shows in the list within 2 s of the report that opened it, its
// track marked; a note typed and Acknowledge pressed on the page lands in
// the alarm log as by the browser's session, with the note.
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

TEST(PlanViewAlarms, AnAlarmShowsInTheListAndIsAcknowledgedFromThePage)
{
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "no " << kChromium;
  TempDir zone_dir;
  // The targets come after the browser is on the page.
  Picture p(1, {"--zones", zones(zone_dir)}, 300);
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
  EXPECT_TRUE([&] {
    for (int i = 0; i < 40; ++i) {
      if (browser.eval("document.querySelectorAll('#track-list .track.alarmed').length") == "1")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }()) << browser.eval("document.getElementById('track-list').innerHTML");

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
}

} // namespace
