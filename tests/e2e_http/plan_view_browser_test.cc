// The plan view in a real browser (headless Chromium): logged in through
// the login link, against quar and the simulator with three targets, the
// page shows the radar with its range rings and three tracks, each with its
// number and a trail; with Leaflet from the Debian package, and without it
// on the page's own drawing. Without a session the browser meets the login
// form; a name with markup in it is shown as text.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "browser_util.h"
#include "http_test_util.h"

namespace {

using namespace http_test;

void expect_picture(const std::string &dom, const std::string &view, const TempDir &dir)
{
  ASSERT_FALSE(dom.empty()) << quartest::read_file(dir.file("chromium.log"));
  EXPECT_NE(dom.find("data-view=\"" + view + "\""), std::string::npos) << dom.substr(0, 2000);
  // The radar, drawn and listed with its own position.
  EXPECT_GE(attribute_of_class(dom, "radar-marker", "class").size(), 1u);
  EXPECT_GE(attribute_of_class(dom, "range-ring", "class").size(), 2u);
  const auto radars = attribute_of_class(dom, "radar", "data-device");
  ASSERT_EQ(radars.size(), 1u);
  EXPECT_EQ(radars[0], "radar-north");
  // Three tracks, each a marker and a trail of several positions.
  const auto markers = attribute_of_class(dom, "track-marker", "data-track");
  const auto trails = attribute_of_class(dom, "track-trail", "data-points");
  const std::set<std::string> tracks(markers.begin(), markers.end());
  EXPECT_EQ(tracks.size(), 3u) << "markers: " << markers.size();
  ASSERT_EQ(trails.size(), 3u);
  for (const std::string &points : trails)
    EXPECT_GE(std::atoi(points.c_str()), 3) << "a trail of " << points << " positions";
  // Their numbers as labels, and the list beside the map.
  EXPECT_EQ(attribute_of_class(dom, "track", "data-track").size(), 3u);
  EXPECT_NE(dom.find("3 track(s)"), std::string::npos);
  // The details of the selected track (the page opened with #select-first).
  EXPECT_NE(dom.find("<section id=\"details\">"), std::string::npos) << "details hidden";
  EXPECT_NE(dom.find("<dd id=\"d-device\">radar-north</dd>"), std::string::npos);
  EXPECT_NE(dom.find("<dd id=\"d-witnesses\">cam-north, cam-east</dd>"), std::string::npos);
  EXPECT_NE(dom.find(" kn ("), std::string::npos) << "no speed in the details";
  EXPECT_NE(dom.find("<dd id=\"d-lat\">48."), std::string::npos);
}

class PlanView : public ::testing::TestWithParam<bool> {};

TEST_P(PlanView, ShowsTheRadarAndThreeTracksWithTrails)
{
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "no " << kChromium;
  const bool leaflet = GetParam();
  if (leaflet && access("/usr/share/javascript/leaflet/leaflet.js", R_OK) != 0)
    GTEST_SKIP() << "no Leaflet package";
  std::vector<std::string> env;
  if (!leaflet)
    env.push_back("QUAR_LEAFLET_DIR=/nonexistent");
  Picture p(3, {"--http-trail", "30"}, 300, env);
  ASSERT_FALSE(p.url.empty()) << p.log();
  // Every track with a few positions before the browser looks.
  long long deadline = sim_test::now_ms() + 20000;
  for (;;) {
    Reply r = request(p.url + "api/tracks?trails=1", auth());
    size_t trails = 0;
    for (size_t at = 0; (at = r.body.find("\"LineString\",\"coordinates\":[[", at)) != std::string::npos; ++at) {
      const size_t end = r.body.find("]]", at);
      size_t points = 0;
      for (size_t k = at; k < end; ++k)
        points += r.body[k] == '[' ? 1 : 0;
      trails += points - 1 >= 4 ? 1 : 0;
    }
    if (trails >= 3)
      break;
    ASSERT_LT(sim_test::now_ms(), deadline) << "no three trails: " << r.body;
    usleep(200000);
  }
  TempDir browser;
  expect_picture(dump_dom(browser, login_link(p.url, kToken, "select-first"), 6000), leaflet ? "leaflet" : "plain",
                 browser);
  EXPECT_EQ(p.log().find("Leaflet not found") == std::string::npos, leaflet);
}

TEST(PlanViewLogin, WithoutASessionTheBrowserMeetsTheFormAndAWrongTokenStaysOut)
{
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "no " << kChromium;
  Picture p(1);
  ASSERT_FALSE(p.url.empty()) << p.log();
  struct Case {
    const char *name;
    std::string address;
    const char *shows;
  } cases[] = {
      {"the page without a session", p.url, "<form id=\"login\""},
      {"a link with a wrong token", login_link(p.url, "wrong-token-0123456789abcdef"), "data-login=\"refused\""},
      {"a link with the token as it is", login_link(p.url, kToken), "data-view=\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir browser;
    const std::string dom = dump_dom(browser, c.address, 4000);
    ASSERT_FALSE(dom.empty()) << quartest::read_file(browser.file("chromium.log"));
    EXPECT_NE(dom.find(c.shows), std::string::npos) << dom.substr(0, 3000);
    if (std::string(c.shows) != "data-view=\"") {
      EXPECT_EQ(dom.find("data-view="), std::string::npos) << "the plan view without a session";
    }
  }
}

// Names come from the configuration (and the radars): the page shows
// them as text, never as markup, in every place it puts them.
TEST_P(PlanView, ANameWithMarkupIsShownAsText)
{
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "no " << kChromium;
  const bool leaflet = GetParam();
  if (leaflet && access("/usr/share/javascript/leaflet/leaflet.js", R_OK) != 0)
    GTEST_SKIP() << "no Leaflet package";
  std::vector<std::string> env;
  if (!leaflet)
    env.push_back("QUAR_LEAFLET_DIR=/nonexistent");
  const std::string name = "radar-<img src=x onerror=document.body.setAttribute('data-injected','yes')>\"<b>bold</b>";
  Picture p(1, {}, 300, env, name);
  ASSERT_FALSE(p.url.empty()) << p.log();
  ASSERT_TRUE(sim_test::wait_for_lines(p.events_path(), 1, 15000)) << p.log();
  TempDir browser;
  const std::string dom = dump_dom(browser, login_link(p.url, kToken), 6000);
  ASSERT_NE(dom.find("data-view=\"" + std::string(leaflet ? "leaflet" : "plain") + "\""), std::string::npos)
      << dom.substr(0, 3000);
  EXPECT_EQ(dom.find("data-injected=\"yes\""), std::string::npos) << "the name ran as markup";
  EXPECT_EQ(dom.find("<img src=\"x\""), std::string::npos) << "the name made an element";
  EXPECT_EQ(dom.find("<b>bold</b>"), std::string::npos) << "the name made an element";
  // The label on the map and the line in the list, as the text of the name.
  size_t shown = 0;
  for (size_t at = 0; (at = dom.find("radar-&lt;img src=x onerror=", at)) != std::string::npos; ++at)
    ++shown;
  EXPECT_GE(shown, 2u) << dom.substr(0, 6000);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutLeaflet, PlanView, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) { return param.param ? "Leaflet" : "OwnDrawing"; });

} // namespace
