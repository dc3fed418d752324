// The centre's picture from the bus: two edge quar processes (sites north
// and south), each with its simulator and zones, publishing to a
// three-node JetStream cluster of the test's own, and one centre quar
// viewing every site (--bus-view all) with no radars of its own. The
// centre's GeoJSON holds both sites' tracks tagged by site, an alarm raised
// at north shows at the centre, acknowledged there over HTTP it is recorded
// in north's alarm log (by the centre's user at the centre) and comes back
// acknowledged; an action for a site that does not have the alarm, or for
// no site at all, is refused and the centre says so. Its status and
// /metrics give each site's last message, tracks and lag; its page (in
// headless Chromium) shows both sites' tracks and the alarm.
#include <gtest/gtest.h>
#include <signal.h>

#include <jansson.h>

#include <cmath>

#include "browser_session.h"
#include "bus_test_util.h"
#include "http_test_util.h"
#include "program/bus_sites.h"

namespace {

using namespace bustest;
using sim_test::json_text;

// A zone around north's walker; south's target stands outside it.
const char *kZones = R"({"type": "FeatureCollection", "features": [{"type": "Feature",
    "properties": {"name": "field", "kind": "alarm", "min_sightings": 1},
    "geometry": {"type": "Polygon", "coordinates": [[[11.5725, 48.1374], [11.5770, 48.1374],
      [11.5770, 48.1396], [11.5725, 48.1396], [11.5725, 48.1374]]]}}]})";

// An edge: its simulator standing one target at where, and quar publishing
// as site with the zones above.
struct Edge {
  Edge(NatsCluster &cluster, const std::string &site, const char *where)
  {
    quartest::write_file(dir.file("scene.json"),
                         std::string(R"({"radar": {"position": [48.137, 11.575]}, "interval_ms": 200,
                             "targets": [{"name": "t", "waypoints": [)") +
                             where + "]}]}");
    quartest::write_file(dir.file("zones.geojson"), kZones);
    sim = std::make_unique<sim_test::ChildProcess>(
        std::vector<std::string>{SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir.file("scene.json")});
    auto listening = sim->read_line(5000);
    const int port = listening ? sim_test::listening_port(*listening) : 0;
    quar = std::make_unique<sim_test::QuarRun>(
        dir, sim_test::radar_section("radar-1", port, "GEO_POSITION = [48.137, 11.575]\n"),
        std::vector<std::string>{"--bus", cluster.urls(), "--site", site, "--zones", dir.file("zones.geojson")});
  }
  ~Edge()
  {
    long long elapsed = 0;
    quar->terminate(15000, elapsed);
    sim->signal(SIGTERM);
    sim->wait_exit(5000);
  }
  std::vector<std::string> alarm_lines() const { return quartest::split_lines(quartest::read_file(dir.file("alarms.jsonl"))); }

  quartest::TempDir dir;
  std::unique_ptr<sim_test::ChildProcess> sim;
  std::unique_ptr<sim_test::QuarRun> quar;
};

sim_test::Json parsed(const std::string &text)
{
  json_error_t error;
  return sim_test::Json(json_loads(text.c_str(), 0, &error));
}

// The sites of the track features of the centre's /api/tracks.
std::set<std::string> track_sites(const std::string &url)
{
  std::set<std::string> out;
  const http_test::Reply r = http_test::request(url + "api/tracks", {http_test::bearer()});
  sim_test::Json doc = parsed(r.body);
  size_t i;
  json_t *f;
  json_array_foreach(json_object_get(doc.get(), "features"), i, f)
  {
    json_t *p = json_object_get(f, "properties");
    if (json_text(p, "kind") == "track")
      out.insert(json_text(p, "site"));
  }
  return out;
}

// The centre's alarm at site with its state; false when there is none.
bool centre_alarm(const std::string &url, const std::string &site, std::string &id, std::string &state)
{
  const http_test::Reply r = http_test::request(url + "api/alarms", {http_test::bearer()});
  sim_test::Json doc = parsed(r.body);
  size_t i;
  json_t *a;
  json_array_foreach(json_object_get(doc.get(), "alarms"), i, a) if (json_text(a, "site") == site)
  {
    id = json_text(a, "id");
    state = json_text(a, "state");
    return true;
  }
  return false;
}

http_test::Reply ack(const std::string &url, const std::string &id, const std::string &body)
{
  return http_test::request(url + "api/alarms/" + id + "/ack",
                            {http_test::bearer(), "Content-Type: application/x-www-form-urlencoded"}, "POST", body,
                            15000);
}

TEST(BusCentre, TheCentreSeesBothSitesAndAcknowledgesAtTheSiteThatOwnsTheAlarm)
{
  quartest::TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.wait_ready(30000)) << cluster.log(0);
  Edge north(cluster, "north", "[48.1390, 11.5740]");
  Edge south(cluster, "south", "[48.1300, 11.5600]");

  quartest::TempDir centre_dir;
  const std::string token = http_test::write_token_file(centre_dir);
  sim_test::QuarRun centre(centre_dir, "",
                           {"--bus", cluster.urls(), "--site", "centre", "--bus-view", "all", "--http", "127.0.0.1:0",
                            "--http-token-file", token});
  const std::string url = http_test::wait_for_url(centre.log_path, 15000);
  ASSERT_FALSE(url.empty()) << quartest::read_file(centre.log_path) << quartest::read_file(centre_dir.file("quar.stderr"));

  // Both sites' tracks, each tagged with its site.
  std::set<std::string> sites;
  EXPECT_TRUE(wait_until(
      [&] {
        sites = track_sites(url);
        return sites.count("north") && sites.count("south");
      },
      60000))
      << sites.size() << " sites; centre log: " << quartest::read_file(centre.log_path);
  EXPECT_FALSE(sites.count("")) << "a track without its site";

  // The devices of both sites, with the position their states carried.
  {
    const http_test::Reply r = http_test::request(url + "api/devices", {http_test::bearer()});
    sim_test::Json doc = parsed(r.body);
    std::set<std::string> placed;
    size_t i;
    json_t *f;
    json_array_foreach(json_object_get(doc.get(), "features"), i, f)
    {
      json_t *at = json_object_get(json_object_get(f, "geometry"), "coordinates");
      if (json_array_size(at) == 2 && std::abs(json_number_value(json_array_get(at, 1)) - 48.137) < 1e-6)
        placed.insert(json_text(f, "id") + " " + json_text(json_object_get(f, "properties"), "site"));
    }
    EXPECT_EQ(placed, (std::set<std::string>{"north/radar-1 north", "south/radar-1 south"})) << r.body;
  }

  // North's alarm at the centre.
  std::string id, state;
  ASSERT_TRUE(wait_until([&] { return centre_alarm(url, "north", id, state); }, 60000))
      << http_test::request(url + "api/alarms", {http_test::bearer()}).body;
  EXPECT_EQ(state, "active-unacknowledged");
  std::string other_id, other_state;
  EXPECT_FALSE(centre_alarm(url, "south", other_id, other_state)) << "south raised no alarm";

  // Sent to south, which does not have it: refused, and the centre says so.
  http_test::Reply r = ack(url, id, "note=wrong+site&site=south");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_NE(r.body.find("site south refused: no such alarm"), std::string::npos) << r.body;
  // To a site nobody answers for.
  r = ack(url, id, "note=x&site=west");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(r.body.find("site west takes no actions"), std::string::npos) << r.body;
  // An alarm no site has.
  r = ack(url, "01890000-0000-7000-8000-000000000000", "note=x");
  EXPECT_EQ(r.status, 404) << r.body;
  for (const std::string &line : north.alarm_lines())
    EXPECT_EQ(line.find("\"acknowledged\""), std::string::npos) << "a refused action changed north: " << line;

  // The centre's alarm stream, open before the acknowledgement.
  const int stream = http_test::connect_raw(http_test::url_port(url));
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(http_test::send_text(stream, "GET /api/alarms/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                               http_test::bearer() + "\r\n\r\n"));
  const std::string head = http_test::read_raw(stream, "alarm log lines follow", 5000);
  ASSERT_EQ(http_test::raw_status(head), 200) << head;

  // Acknowledged at the centre: applied and recorded at north, who and where.
  r = ack(url, id, "note=seen+at+the+centre");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"site\":\"north\""), std::string::npos) << r.body;
  bool recorded = false;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string &line : north.alarm_lines()) {
          sim_test::Json o = parsed(line);
          if (json_text(o.get(), "alarm") == id && json_text(o.get(), "change") == "acknowledged") {
            EXPECT_EQ(json_text(o.get(), "by"), "http@centre") << line;
            EXPECT_EQ(json_text(o.get(), "note"), "seen at the centre") << line;
            recorded = true;
          }
        }
        return recorded;
      },
      15000))
      << quartest::read_file(north.dir.file("quar.log"));
  // ...and it came back over the bus, to the list and to the stream.
  EXPECT_TRUE(wait_until([&] { return centre_alarm(url, "north", id, state) && state == "active-acknowledged"; }, 30000))
      << state;
  const std::string streamed = http_test::read_raw(stream, "\"site\":\"north\"}", 10000);
  ::close(stream);
  EXPECT_NE(streamed.find("\"change\":\"acknowledged\""), std::string::npos) << streamed;
  EXPECT_NE(streamed.find(id), std::string::npos) << streamed;
  // Again: the site refuses (nothing left to acknowledge), the centre relays it.
  r = ack(url, id, "note=twice");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("site north refused"), std::string::npos) << r.body;
  // The centre's console: the list by site, and the same refusal relayed.
  {
    sim_test::ChildProcess ask({QUAR_BINARY, "--control", centre.control_path, "-x", "alarm list"}, "", true);
    const std::string row = ask.read_line_starting(id, 10000).value_or("");
    ask.wait_exit(10000);
    EXPECT_NE(row.find("north"), std::string::npos) << row;
    EXPECT_NE(row.find("active-acknowledged"), std::string::npos) << row;
  }
  {
    sim_test::ChildProcess ask({QUAR_BINARY, "--control", centre.control_path, "-x", "alarm ack " + id + " again"}, "",
                               true);
    const std::string said = ask.read_line_starting("Not acknowledged", 15000).value_or("");
    ask.wait_exit(10000);
    EXPECT_NE(said.find("site north refused"), std::string::npos) << said;
  }

  // Per site: last message, tracks, lag.
  std::string text;
  EXPECT_TRUE(wait_until(
      [&] {
        text = http_test::request(url + "metrics", {http_test::bearer()}).body;
        return text.find("\nquar_bus_view_connected 1\n") != std::string::npos &&
               text.find("quar_site_tracks{site=\"north\"} 1\n") != std::string::npos &&
               text.find("quar_site_tracks{site=\"south\"} 1\n") != std::string::npos &&
               text.find("quar_site_open_alarms{site=\"north\"} 1\n") != std::string::npos &&
               text.find("quar_site_last_message_timestamp_seconds{site=\"south\"} ") != std::string::npos &&
               text.find("quar_site_lag_seconds{site=\"north\"} ") != std::string::npos;
      },
      15000))
      << text;
  {
    sim_test::ChildProcess ask({QUAR_BINARY, "--control", centre.control_path, "-x", "status"}, "", true);
    const std::string line = ask.read_line_starting("Site north:", 10000).value_or("");
    ask.wait_exit(10000);
    EXPECT_NE(line.find("1 tracks"), std::string::npos) << line;
    EXPECT_NE(line.find("lag "), std::string::npos) << line;
    EXPECT_NE(line.find("1 open alarms"), std::string::npos) << line;
  }

  // The centre's page: both sites' tracks and north's alarm.
  if (access(http_test::kChromium, X_OK) != 0)
    GTEST_SKIP() << "no " << http_test::kChromium;
  quartest::TempDir browser_dir;
  http_test::BrowserSession browser(browser_dir, http_test::login_link(url, http_test::kToken));
  ASSERT_TRUE(browser.ready()) << quartest::read_file(browser_dir.file("chromium.log"));
  const std::string tracks_js =
      "JSON.stringify([...new Set([...document.querySelectorAll('#track-list .track')].map((e) => e.dataset.site))]"
      ".sort())";
  const std::string alarm_js = "(() => { const a = document.querySelector('#alarm-list .alarm[data-alarm=\"" + id +
                               "\"]'); return a ? a.dataset.site + ' ' + a.dataset.state : ''; })()";
  std::string shown_tracks, shown_alarm;
  EXPECT_TRUE(wait_until(
      [&] {
        shown_tracks = browser.eval(tracks_js);
        shown_alarm = browser.eval(alarm_js);
        return shown_tracks == "\"[\\\"north\\\",\\\"south\\\"]\"" && shown_alarm == "\"north active-acknowledged\"";
      },
      20000))
      << shown_tracks << " / " << shown_alarm << "\n"
      << browser.eval("document.body.innerHTML");
}

// What a site answers to an action before its alarm service is asked: the
// action must be for this site, of a known kind, name an alarm and who acts.
TEST(BusCentre, ASiteRefusesActionsNotForItOrOfUnknownKinds)
{
  struct Case {
    const char *request, *says;
    int status;
  } cases[] = {
      {R"({"action":"ack","site":"south","alarm":"A","by":"http@centre"})", "this is site north, not south", 400},
      {R"({"action":"arm","site":"north","alarm":"A","by":"http@centre"})", "unknown action 'arm'", 400},
      {R"({"action":"ack","site":"north","by":"http@centre"})", "no alarm named", 400},
      {R"({"action":"ack","site":"north","alarm":"A"})", "who acts must be given", 400},
      {R"({"action":"ack","site":"north","alarm":"A","by":"a\nb"})", "who acts must be given", 400},
      {R"(not json)", "not a JSON object", 400},
      // Sound, but no alarm service runs here.
      {R"({"action":"ack","site":"north","alarm":"A","by":"http@centre"})", "no zones are in force at site north", 404},
  };
  for (const Case &c : cases) {
    const std::string answer = quar_program::site_action_answer("north", c.request);
    sim_test::Json o = parsed(answer);
    EXPECT_FALSE(json_is_true(json_object_get(o.get(), "ok"))) << c.request;
    EXPECT_EQ(json_integer_value(json_object_get(o.get(), "status")), c.status) << c.request << " -> " << answer;
    EXPECT_NE(json_text(o.get(), "error").find(c.says), std::string::npos) << c.request << " -> " << answer;
  }
}

} // namespace
