// The plan view in a real browser (headless Chromium) shows what the
// devices are doing: a radar that goes down turns its marker and rings,
// raises a banner with its state and since when, turns its tracks stale
// and the header says no radar is connected; cameras are listed apart,
// placed by their GEO_POSITION, with their state and last picture; a
// track's details show the pictures taken for its own events, with their
// times, as the snapshot log records them.
#include <jansson.h>

#include <set>

#include <gtest/gtest.h>

#include "browser_util.h"
#include "fake_camera.h"
#include "http_test_util.h"

namespace {

using namespace http_test;

struct JsonDeleter {
  void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

JsonPtr parse(const std::string &text) { return JsonPtr(json_loads(text.c_str(), 0, nullptr)); }

// A JSON string's text; "" for anything else (a field missing).
std::string text(json_t *j)
{
  const char *s = json_string_value(j);
  return s ? s : "";
}

// The state /api/devices gives the device; "" when it is not listed.
std::string device_state(const Picture &p, const std::string &id)
{
  JsonPtr fc = parse(request(p.url + "api/devices", auth()).body);
  json_t *f;
  size_t i;
  json_array_foreach(fc ? json_object_get(fc.get(), "features") : nullptr, i, f)
    if (id == text(json_object_get(f, "id")))
      return text(json_object_get(json_object_get(f, "properties"), "state"));
  return "";
}

// Waits until the radar has reported n tracks.
bool wait_for_tracks(const Picture &p, size_t n)
{
  const long long deadline = sim_test::now_ms() + 20000;
  while (sim_test::now_ms() < deadline) {
    JsonPtr fc = parse(request(p.url + "api/tracks", auth()).body);
    if (fc && json_array_size(json_object_get(fc.get(), "features")) >= n)
      return true;
    usleep(200000);
  }
  return false;
}

std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

class PlanViewHealth : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override
  {
    if (access(kChromium, X_OK) != 0)
      GTEST_SKIP() << "no " << kChromium;
    leaflet_ = GetParam();
    if (leaflet_ && access("/usr/share/javascript/leaflet/leaflet.js", R_OK) != 0)
      GTEST_SKIP() << "no Leaflet package";
    if (!leaflet_)
      env_.push_back("QUAR_LEAFLET_DIR=/nonexistent");
  }
  bool leaflet_ = false;
  std::vector<std::string> env_;
};

TEST_P(PlanViewHealth, ARadarThatGoesDownShowsOnTheMapInTheBannerAndTheHeader)
{
  Picture p(2, {}, 200, env_);
  ASSERT_FALSE(p.url.empty()) << p.log();
  ASSERT_TRUE(wait_for_tracks(p, 2)) << p.log();
  {
    SCOPED_TRACE("connected");
    TempDir browser;
    const std::string dom = dump_dom(browser, login_link(p.url, kToken), 4000);
    ASSERT_NE(dom.find("data-view=\""), std::string::npos) << dom.substr(0, 3000);
    EXPECT_EQ(attribute_of_class(dom, "radar-marker", "data-health"), std::vector<std::string>{"up"});
    EXPECT_NE(dom.find("<div id=\"banner\" hidden=\"\"></div>"), std::string::npos) << "a banner while all is well";
    EXPECT_NE(dom.find("class=\"status\">live, "), std::string::npos);
    EXPECT_EQ(as_set(attribute_of_class(dom, "track-marker", "data-stale")), std::set<std::string>{"no"});
  }
  // The radar goes away: its device pauses and tries again later.
  p.sim.signal(SIGTERM);
  ASSERT_TRUE(p.sim.wait_exit(10000));
  const long long deadline = sim_test::now_ms() + 20000;
  std::string state;
  while ((state = device_state(p, "radar-north")) != "paused" && sim_test::now_ms() < deadline)
    usleep(200000);
  ASSERT_EQ(state, "paused") << p.log();
  TempDir browser;
  const std::string dom = dump_dom(browser, login_link(p.url, kToken), 4000);
  ASSERT_NE(dom.find("data-view=\""), std::string::npos) << dom.substr(0, 3000);
  // On the map and in the list, down; the tracks it reported, stale.
  EXPECT_EQ(attribute_of_class(dom, "radar-marker", "data-health"), std::vector<std::string>{"down"});
  EXPECT_EQ(attribute_of_class(dom, "radar", "data-health"), std::vector<std::string>{"down"});
  const auto stale = attribute_of_class(dom, "track-marker", "data-stale");
  EXPECT_FALSE(stale.empty()) << "the tracks went before their time-out";
  EXPECT_EQ(as_set(stale), std::set<std::string>{"yes"});
  // The banner names it, its state and since when; the header says it.
  const auto banner = attribute_of_class(dom, "down-radar", "data-device");
  EXPECT_EQ(banner, std::vector<std::string>{"radar-north"}) << dom.substr(0, 3000);
  EXPECT_NE(dom.find(">radar-north paused since "), std::string::npos) << dom.substr(0, 3000);
  EXPECT_EQ(dom.find("<div id=\"banner\" hidden"), std::string::npos) << "the banner stayed hidden";
  EXPECT_NE(dom.find("class=\"status bad\">no radar connected<"), std::string::npos) << dom.substr(0, 3000);
}

// The snapshot log's lines for one track and camera that a picture answered.
std::vector<JsonPtr> pictures_logged(const std::string &log_path, const std::string &track, const std::string &camera)
{
  std::vector<JsonPtr> out;
  const std::string all = quartest::read_file(log_path);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos)
      break;
    JsonPtr line = parse(all.substr(at, end - at));
    at = end + 1;
    if (!line || !json_object_get(line.get(), "file"))
      continue;
    if (camera != text(json_object_get(line.get(), "camera")))
      continue;
    // A line answers the track when it names it: as its one event (one line
    // per request), among the events it lists, among its tracks, or as its
    // first or last request.
    bool names = track == text(json_object_get(json_object_get(line.get(), "event"), "id"));
    for (const char *list : {"events", "tracks"}) {
      size_t i;
      json_t *each;
      json_array_foreach(json_object_get(line.get(), list), i, each) names = names || track == text(json_object_get(each, "id"));
    }
    for (const char *one : {"first", "last"})
      names = names || track == text(json_object_get(json_object_get(line.get(), one), "id"));
    if (names)
      out.push_back(std::move(line));
  }
  return out;
}

// "2027-01-02T10:00:00.123Z" as the page writes it: "2027-01-02 10:00:00.123 UTC".
std::string page_time(std::string iso)
{
  if (iso.size() > 10 && iso[10] == 'T')
    iso[10] = ' ';
  if (!iso.empty() && iso.back() == 'Z')
    iso.replace(iso.size() - 1, 1, " UTC");
  return iso;
}

class PlanViewCameras : public PlanViewHealth {
 protected:
  void SetUp() override
  {
    PlanViewHealth::SetUp();
    if (IsSkipped())
      return;
    quartest::write_file(camera_dir_.file("pw"), "right-password\n");
    chmod(camera_dir_.file("pw").c_str(), 0600);
    camera_ = std::make_unique<camera_test::FakeCamera>(camera_dir_, camera_dir_.file("pw"), 3.0);
    ASSERT_GT(camera_->port(), 0);
  }
  std::string cameras() const
  {
    return "[cam-north]\ninterface = Camera\nSNAPSHOT_URL = " + camera_->url("/snapshot.jpg") +
           "\nMIN_INTERVAL_MS = 0\nGEO_POSITION = [48.01, 11.02]\n\n"
           "[cam-east]\ninterface = Camera\nSNAPSHOT_URL = " + camera_->url("/snapshot.jpg") + "\n";
  }
  TempDir camera_dir_;
  std::unique_ptr<camera_test::FakeCamera> camera_;
};

TEST_P(PlanViewCameras, CamerasAreListedApartPlacedAndShowTheirLastPicture)
{
  Picture p(1, {}, 300, env_, "radar-north", cameras());
  ASSERT_FALSE(p.url.empty()) << p.log();
  ASSERT_TRUE(wait_for_tracks(p, 1)) << p.log();
  const long long deadline = sim_test::now_ms() + 20000;
  // A picture of cam-north first, so the page has one to show.
  while (quartest::read_file(p.dir.file("snapshots/snapshots.jsonl")).find("\"outcome\":\"fetched\",\"camera\":\"cam-north\"") ==
             std::string::npos &&
         sim_test::now_ms() < deadline)
    usleep(200000);
  // The devices tell cameras from radars.
  JsonPtr devices = parse(request(p.url + "api/devices", auth()).body);
  ASSERT_TRUE(devices) << p.log();
  std::map<std::string, std::string> roles;
  json_t *f;
  size_t i;
  json_array_foreach(json_object_get(devices.get(), "features"), i, f)
    roles[text(json_object_get(f, "id"))] =
        text(json_object_get(json_object_get(f, "properties"), "role"));
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"radar-north", "radar"}, {"cam-north", "camera"}, {"cam-east", "camera"}}));
  TempDir browser;
  const std::string dom = dump_dom(browser, login_link(p.url, kToken), 6000);
  ASSERT_NE(dom.find("data-view=\""), std::string::npos) << dom.substr(0, 3000);
  EXPECT_EQ(attribute_of_class(dom, "radar", "data-device"), std::vector<std::string>{"radar-north"});
  EXPECT_EQ(as_set(attribute_of_class(dom, "camera", "data-device")), (std::set<std::string>{"cam-north", "cam-east"}));
  // Placed where its GEO_POSITION says; the other has none.
  EXPECT_EQ(attribute_of_class(dom, "camera-marker", "data-device"), std::vector<std::string>{"cam-north"});
  EXPECT_EQ(attribute_of_class(dom, "camera-marker", "data-health"), std::vector<std::string>{"up"});
  // Its state and last picture.
  EXPECT_NE(dom.find("cam-north \u2014 running, last picture "), std::string::npos) << dom.substr(0, 6000);
  EXPECT_NE(dom.find("<img alt=\"last picture of cam-north\""), std::string::npos);
}

TEST_P(PlanViewCameras, ATracksDetailsShowThePicturesTakenForItsOwnEvents)
{
  Picture p(1, {}, 300, env_, "radar-north", cameras());
  ASSERT_FALSE(p.url.empty()) << p.log();
  ASSERT_TRUE(wait_for_tracks(p, 1)) << p.log();
  // The track and the pictures its events got, from the API.
  const std::string log_path = p.dir.file("snapshots/snapshots.jsonl");
  std::string track;
  JsonPtr picture;
  const long long deadline = sim_test::now_ms() + 20000;
  while (!picture && sim_test::now_ms() < deadline) {
    JsonPtr fc = parse(request(p.url + "api/tracks", auth()).body);
    json_t *f = fc ? json_array_get(json_object_get(fc.get(), "features"), 0) : nullptr;
    json_t *pictures = json_object_get(json_object_get(f, "properties"), "pictures");
    json_t *each;
    size_t i;
    json_array_foreach(pictures, i, each)
      if (text(json_object_get(each, "camera")) == "cam-north") {
        track = text(json_object_get(f, "id"));
        picture = JsonPtr(json_incref(each));
      }
    if (!picture)
      usleep(200000);
  }
  ASSERT_TRUE(picture) << p.log();
  // As the snapshot log has it: the file and its time, for this track's event.
  const std::string file = text(json_object_get(picture.get(), "file"));
  bool logged = false;
  for (const JsonPtr &line : pictures_logged(log_path, track, "cam-north"))
    logged = logged || (file == text(json_object_get(line.get(), "file")) &&
                        text(json_object_get(picture.get(), "fetched")) ==
                            text(json_object_get(line.get(), "fetched")));
  EXPECT_TRUE(logged) << file << " is no picture the snapshot log gives track " << track;
  // Served: the file itself.
  const std::string url = text(json_object_get(picture.get(), "url"));
  Reply served = request(p.url + url.substr(1), auth());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers["content-type"], "image/jpeg");
  EXPECT_EQ(served.body, quartest::read_file(p.dir.file("snapshots/" + file)));
  struct Case {
    const char *name;
    std::string path;
  } missing[] = {
      {"a camera without a picture of it", "api/tracks/" + track + "/pictures/cam-nowhere.jpg"},
      {"a track without pictures", "api/tracks/no-such-track/pictures/cam-north.jpg"},
      {"no camera", "api/tracks/" + track + "/pictures/.jpg"},
  };
  for (const Case &c : missing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(p.url + c.path, auth()).status, 404);
  }
  EXPECT_EQ(request(p.url + url.substr(1)).status, 401);

  // In the browser: the event's picture and its time in the details, not
  // the camera's latest.
  TempDir browser;
  const std::string dom = dump_dom(browser, login_link(p.url, kToken, "select-first"), 6000);
  const size_t from = dom.find("<section id=\"details\">");
  ASSERT_NE(from, std::string::npos) << dom.substr(0, 3000);
  const std::string details = dom.substr(from, dom.find("</section>", from) - from);
  EXPECT_EQ(details.find("latest.jpg"), std::string::npos) << details;
  const size_t img = details.find("<img alt=\"picture of cam-north\" src=\"/api/tracks/");
  ASSERT_NE(img, std::string::npos) << details;
  // The caption's time is one the snapshot log gives for the track shown.
  const std::string shown = details.substr(details.find("<dd id=\"d-id\">") + 14);
  const std::string shown_track = shown.substr(0, shown.find('<'));
  const std::string caption = details.substr(details.find("<figcaption>cam-north, ") + 23, 27);
  bool known = false;
  for (const JsonPtr &line : pictures_logged(log_path, shown_track, "cam-north"))
    known = known || caption == page_time(text(json_object_get(line.get(), "fetched")));
  EXPECT_TRUE(known) << caption << " is no time of a picture of track " << shown_track;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutLeaflet, PlanViewHealth, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) { return param.param ? "Leaflet" : "OwnDrawing"; });
INSTANTIATE_TEST_SUITE_P(WithAndWithoutLeaflet, PlanViewCameras, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) { return param.param ? "Leaflet" : "OwnDrawing"; });

} // namespace
