// The alarms and zones over HTTP, through the real program: the simulator's
// targets in a zone that holds them all, quar with its zones file and its
// HTTP server, libcurl and raw sockets as the clients. The JSON of the
// alarms and zones, the alarm stream (the open and the clear), the writes
// (acknowledge, arm) with their access rule (the token or a session, the
// server's own Origin, never in the open form) and the alarm metrics.
#include <signal.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace {

using namespace http_test;
using sim_test::json_text;
using sim_test::Json;

bool eventually(const std::function<bool()> &pred, int timeout_ms)
{
  const long long deadline = sim_test::now_ms() + timeout_ms;
  for (;;) {
    if (pred())
      return true;
    if (sim_test::now_ms() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Json parse(const std::string &text)
{
  json_error_t error;
  return Json(json_loads(text.c_str(), 0, &error));
}

// A rectangular zone feature from (lat0, lon0) to (lat1, lon1).
std::string rectangle(const std::string &name, const std::string &kind, double lat0, double lon0, double lat1,
                      double lon1, const std::string &more = "")
{
  char ring[512];
  std::snprintf(ring, sizeof ring, "[[[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f]]]", lon0, lat0, lon1,
                lat0, lon1, lat1, lon0, lat1, lon0, lat0);
  return R"({"type":"Feature","properties":{"name":")" + name + R"(","kind":")" + kind + "\"" + more +
         R"(},"geometry":{"type":"Polygon","coordinates":)" + ring + "}}";
}

// The zones: "field" holds every target the simulator makes (they stay
// within 10 km of its position); "trees" and "road" lie far off.
std::string zones_file(const TempDir &dir)
{
  const std::string path = dir.file("zones.geojson");
  quartest::write_file(path, R"({"type":"FeatureCollection","features":[)" +
                                 rectangle("field", "alarm", 47.937, 11.275, 48.337, 11.875,
                                           R"(,"severity":"high","min_sightings":3)") +
                                 "," + rectangle("trees", "exclusion", 40.0, 1.0, 40.1, 1.1) + "," +
                                 rectangle("road", "watch", 41.0, 1.0, 41.1, 1.1) + "]}\n");
  return path;
}

// quar with the zones and its HTTP server (the token, unless access says
// otherwise); its tracks are lost after 1 s and alarms clear 1 s later.
struct AlarmPicture {
  explicit AlarmPicture(int targets, std::vector<std::string> access = {})
      : p(targets, options(access), 200)
  {
  }
  std::vector<std::string> options(const std::vector<std::string> &access)
  {
    std::vector<std::string> o{"--zones", zones_file(zones), "--track-lost-after", "1", "--alarm-hold", "1"};
    o.insert(o.end(), access.begin(), access.end());
    return o;
  }
  std::string log_path() const { return p.dir.file("alarms.jsonl"); }
  std::vector<Json> lines() const { return std::move(sim_test::read_audit(log_path()).events); }
  // The alarm log's lines of one change ("opened", "acknowledged", ...).
  size_t count(const std::string &key, const std::string &value) const
  {
    size_t n = 0;
    for (const Json &line : lines())
      n += json_text(line.get(), key.c_str()) == value;
    return n;
  }
  // The open alarms' identities, as GET /api/alarms gives them.
  std::vector<std::string> open_alarms(const std::vector<std::string> &headers = {bearer()})
  {
    std::vector<std::string> ids;
    Json doc = parse(request(p.url + "api/alarms", headers).body);
    size_t i;
    json_t *a;
    json_array_foreach(json_object_get(doc.get(), "alarms"), i, a)
    {
      if (json_text(a, "state") != "closed")
        ids.push_back(json_text(a, "id"));
    }
    return ids;
  }
  std::string origin() const { return p.url.substr(0, p.url.size() - 1); }

  TempDir zones;
  Picture p;
};

const json_t *feature_named(const json_t *collection, const std::string &name)
{
  size_t i;
  json_t *f;
  json_array_foreach(json_object_get(collection, "features"), i, f)
  {
    if (json_text(json_object_get(f, "properties"), "name") == name)
      return f;
  }
  return nullptr;
}

// An alarm opens for the target; the API gives it with its history, the
// zones with their state and open count, and the stream the open line;
// the target gone, the stream gives the clear.
TEST(HttpAlarms, TheApiGivesAlarmsAndZonesAndTheStreamTheOpenAndTheClear)
{
  AlarmPicture a(1);
  ASSERT_FALSE(a.p.url.empty()) << a.p.log();

  // The stream, before anything opens.
  const int fd = connect_raw(url_port(a.p.url));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, "GET /api/alarms/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n\r\n"));
  const std::string head = read_raw(fd, "alarm log lines follow", 5000);
  ASSERT_EQ(raw_status(head), 200) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;

  ASSERT_TRUE(eventually([&] { return a.open_alarms().size() == 1; }, 15000)) << a.p.log();
  const std::string stream = read_raw(fd, "\"opened\"", 5000);
  const std::string id = a.open_alarms()[0];
  EXPECT_NE(stream.find("data: {"), std::string::npos) << stream;
  EXPECT_NE(stream.find(id), std::string::npos) << stream;

  Reply alarms = request(a.p.url + "api/alarms", {bearer()});
  ASSERT_EQ(alarms.status, 200);
  EXPECT_EQ(alarms.headers["content-type"], "application/json");
  Json doc = parse(alarms.body);
  ASSERT_TRUE(doc) << alarms.body;
  const json_t *alarm = json_array_get(json_object_get(doc.get(), "alarms"), 0);
  EXPECT_EQ(json_text(alarm, "id"), id);
  EXPECT_EQ(json_text(alarm, "zone"), "field");
  EXPECT_EQ(json_text(alarm, "severity"), "high");
  EXPECT_EQ(json_text(alarm, "state"), "active-unacknowledged");
  EXPECT_EQ(json_text(alarm, "device"), "radar-north");
  EXPECT_FALSE(json_text(alarm, "track").empty()) << alarms.body;
  EXPECT_FALSE(json_text(alarm, "track_number").empty()) << alarms.body;
  for (const char *where : {"opened", "last"}) {
    const json_t *pos = json_object_get(alarm, where);
    EXPECT_TRUE(std::regex_match(json_text(pos, "time"), std::regex(R"(\d{4}-\d\d-\d\dT.*Z)"))) << alarms.body;
    EXPECT_NEAR(json_number_value(json_object_get(pos, "lat")), 48.137, 0.2) << where;
    EXPECT_NEAR(json_number_value(json_object_get(pos, "lon")), 11.575, 0.3) << where;
  }
  const json_t *history = json_object_get(alarm, "history");
  ASSERT_EQ(json_array_size(history), 1u) << alarms.body;
  EXPECT_TRUE(json_is_null(json_object_get(json_array_get(history, 0), "from")));
  EXPECT_EQ(json_text(json_array_get(history, 0), "to"), "active-unacknowledged");
  EXPECT_EQ(json_text(json_array_get(history, 0), "by"), "quar");

  Reply zones = request(a.p.url + "api/zones", {bearer()});
  ASSERT_EQ(zones.status, 200);
  EXPECT_EQ(zones.headers["content-type"], "application/geo+json");
  Json collection = parse(zones.body);
  ASSERT_TRUE(collection) << zones.body;
  EXPECT_EQ(json_text(collection.get(), "type"), "FeatureCollection");
  EXPECT_EQ(json_array_size(json_object_get(collection.get(), "features")), 3u) << zones.body;
  struct ZoneCase {
    const char *name, *kind;
    int armed;  // 1, 0, or -1 for null (not an alarm zone)
    long long open;
  } cases[] = {{"field", "alarm", 1, 1}, {"trees", "exclusion", -1, 0}, {"road", "watch", -1, 0}};
  for (const ZoneCase &c : cases) {
    SCOPED_TRACE(c.name);
    const json_t *f = feature_named(collection.get(), c.name);
    ASSERT_NE(f, nullptr) << zones.body;
    const json_t *props = json_object_get(f, "properties");
    EXPECT_EQ(json_text(props, "kind"), c.kind);
    const json_t *armed = json_object_get(props, "armed");
    EXPECT_EQ(c.armed < 0 ? json_is_null(armed) : json_is_true(armed) == (c.armed == 1) && json_is_boolean(armed), true);
    EXPECT_TRUE(json_is_null(json_object_get(props, "setting")));
    EXPECT_EQ(json_integer_value(json_object_get(props, "open_alarms")), c.open);
    const json_t *geometry = json_object_get(f, "geometry");
    EXPECT_EQ(json_text(geometry, "type"), "MultiPolygon");
    EXPECT_EQ(json_array_size(json_array_get(json_array_get(json_object_get(geometry, "coordinates"), 0), 0)), 5u);
  }

  // The target gone: lost, then cleared, and the stream says so.
  a.p.sim.signal(SIGTERM);
  const std::string cleared = read_raw(fd, "\"cleared\"", 15000);
  EXPECT_NE(cleared.find("\"cleared\""), std::string::npos) << stream << cleared;
  EXPECT_NE(cleared.find(id), std::string::npos) << cleared;
  close(fd);
}

// The writes' access rule on an acknowledgement: each refusal acts on
// nothing; the token acts as "http", a session from the same origin as
// "http session", and both land in the alarm log with the note.
TEST(HttpAlarms, AnAcknowledgementNeedsTheTokenOrASessionAndTheServersOwnOrigin)
{
  AlarmPicture a(2);
  ASSERT_FALSE(a.p.url.empty()) << a.p.log();
  ASSERT_TRUE(eventually([&] { return a.open_alarms().size() == 2; }, 15000)) << a.p.log();
  const std::vector<std::string> ids = a.open_alarms();
  const std::string ack = a.p.url + "api/alarms/" + ids[0] + "/ack";
  const std::string form = "Content-Type: application/x-www-form-urlencoded";

  Reply login = request(a.p.url + "login", auth(), "POST");
  ASSERT_EQ(login.status, 204);
  std::smatch m;
  const std::string set_cookie = login.headers["set-cookie"];
  ASSERT_TRUE(std::regex_search(set_cookie, m, std::regex("^quar_session=([^;]*)")));
  const std::string cookie = "Cookie: quar_session=" + m[1].str();

  struct Refused {
    const char *name;
    std::vector<std::string> headers;
    const char *method;
    long status;
  } refused[] = {
      {"no token", {form}, "POST", 401},
      {"a wrong token", {form, bearer("wrong-token-0123456789abcdef")}, "POST", 401},
      {"a dead session", {form, "Cookie: quar_session=" + std::string(64, 'a'), "Origin: " + a.origin()}, "POST", 401},
      {"a foreign Origin with the token", {form, bearer(), "Origin: http://evil.example"}, "POST", 403},
      {"the Origin of another port", {form, bearer(), "Origin: http://127.0.0.1:1"}, "POST", 403},
      {"Origin null", {form, bearer(), "Origin: null"}, "POST", 403},
      {"a session without an Origin", {form, cookie}, "POST", 403},
      {"a session from a foreign Origin", {form, cookie, "Origin: http://evil.example"}, "POST", 403},
      {"GET", {bearer()}, "GET", 405},
  };
  for (const Refused &c : refused) {
    Reply r = request(ack, c.headers, c.method, std::string(c.method) == "POST" ? "note=nope" : "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(a.count("change", "acknowledged"), 0u) << quartest::read_file(a.log_path());

  // The token, no Origin (not a browser): acknowledged, with the note.
  Reply done = request(ack, {form, bearer()}, "POST", "note=walker+%26+dog");
  ASSERT_EQ(done.status, 200) << done.body;
  Json alarm = parse(done.body);
  ASSERT_TRUE(alarm) << done.body;
  EXPECT_EQ(json_text(alarm.get(), "id"), ids[0]);
  EXPECT_EQ(json_text(alarm.get(), "state"), "active-acknowledged");
  const json_t *last = json_array_get(json_object_get(alarm.get(), "history"), 1);
  EXPECT_EQ(json_text(last, "by"), "http");
  EXPECT_EQ(json_text(last, "note"), "walker & dog");

  // Again: refused by the rules, with the reason; unknown: 404.
  Reply again = request(ack, {form, bearer()}, "POST");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("acknowledged"), std::string::npos) << again.body;
  EXPECT_EQ(request(a.p.url + "api/alarms/0190-nothing/ack", {bearer()}, "POST").status, 404);

  // A session from the server's own origin, a JSON note.
  Reply by_session = request(a.p.url + "api/alarms/" + ids[1] + "/ack",
                             {"Content-Type: application/json", cookie, "Origin: " + a.origin()}, "POST",
                             R"({"note":"checked on camera"})");
  ASSERT_EQ(by_session.status, 200) << by_session.body;

  ASSERT_TRUE(eventually([&] { return a.count("change", "acknowledged") == 2; }, 5000))
      << quartest::read_file(a.log_path());
  for (const Json &line : a.lines()) {
    if (json_text(line.get(), "change") != "acknowledged")
      continue;
    const bool first = json_text(line.get(), "alarm") == ids[0];
    EXPECT_EQ(json_text(line.get(), "by"), first ? "http" : "http session");
    EXPECT_EQ(json_text(line.get(), "note"), first ? "walker & dog" : "checked on camera");
  }

  // Bodies it does not take: each 4xx, nothing acted on.
  struct Bad {
    const char *name;
    std::vector<std::string> headers;
    std::string body;
    long status;
  } bad[] = {
      {"too large", {form, bearer()}, "note=" + std::string(8000, 'x'), 413},
      {"a note too long", {form, bearer()}, "note=" + std::string(1500, 'x'), 400},
      {"a control character", {form, bearer()}, "note=a%0Ab", 400},
      {"an unknown field", {form, bearer()}, "state=closed", 400},
      {"not JSON", {"Content-Type: application/json", bearer()}, "{note", 400},
      {"another type", {"Content-Type: text/plain", bearer()}, "note=x", 400},
  };
  for (const Bad &c : bad) {
    Reply r = request(a.p.url + "api/alarms/" + ids[1] + "/ack", c.headers, "POST", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(a.count("change", "acknowledged"), 2u);
}

// The open form serves the reads to all on loopback, and takes no write:
// it has no token to name a writer by.
TEST(HttpAlarms, TheOpenFormReadsButTakesNoWrite)
{
  AlarmPicture a(1, {"--http-open-loopback"});
  ASSERT_FALSE(a.p.url.empty()) << a.p.log();
  ASSERT_TRUE(eventually([&] { return a.open_alarms({}).size() == 1; }, 15000)) << a.p.log();
  const std::string id = a.open_alarms({})[0];
  for (const std::vector<std::string> &headers :
       {std::vector<std::string>{}, {"Authorization: Bearer "}, {bearer()}, {"Origin: " + a.origin()}}) {
    Reply r = request(a.p.url + "api/alarms/" + id + "/ack", headers, "POST");
    EXPECT_EQ(r.status, 401) << r.body;
  }
  EXPECT_EQ(request(a.p.url + "api/zones/field/arm", {}, "POST", "setting=off").status, 401);
  EXPECT_EQ(a.count("change", "acknowledged"), 0u);
  size_t zone_changes = 0;
  for (const Json &line : a.lines())
    zone_changes += json_object_get(line.get(), "armed") != nullptr;
  EXPECT_EQ(zone_changes, 0u);
}

// Disarmed for 2 s, a zone says so (JSON, metrics, alarm log) and re-arms
// by itself; the rules' refusals come back as 404 and 409.
TEST(HttpAlarms, AZoneDisarmedForSecondsReArmsByItself)
{
  AlarmPicture a(1);
  ASSERT_FALSE(a.p.url.empty()) << a.p.log();
  ASSERT_TRUE(eventually([&] { return a.open_alarms().size() == 1; }, 15000)) << a.p.log();
  const std::string form = "Content-Type: application/x-www-form-urlencoded";

  const std::string metrics = request(a.p.url + "metrics", {bearer()}).body;
  for (const char *line : {"quar_alarms_open{zone=\"field\",severity=\"high\"} 1\n",
                           "quar_alarms_opened_total{zone=\"field\"} 1\n", "quar_zone_armed{zone=\"field\"} 1\n",
                           "quar_alarm_reports_dropped_total 0\n", "quar_http_alarm_stream_dropped_total 0\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  EXPECT_EQ(metrics.find("zone=\"trees\""), std::string::npos) << "an exclusion zone has no alarm metrics";

  Reply off = request(a.p.url + "api/zones/field/arm", {form, bearer()}, "POST", "setting=off&seconds=2");
  ASSERT_EQ(off.status, 200) << off.body;
  Json zone = parse(off.body);
  ASSERT_TRUE(zone) << off.body;
  const json_t *props = json_object_get(zone.get(), "properties");
  EXPECT_EQ(json_text(props, "name"), "field");
  EXPECT_TRUE(json_is_false(json_object_get(props, "armed"))) << off.body;
  EXPECT_EQ(json_text(props, "setting"), "off");
  EXPECT_FALSE(json_text(props, "until").empty()) << off.body;
  EXPECT_NE(request(a.p.url + "metrics", {bearer()}).body.find("quar_zone_armed{zone=\"field\"} 0\n"),
            std::string::npos);

  // Re-armed once the 2 s ran out.
  ASSERT_TRUE(eventually(
      [&] {
        Json zones = parse(request(a.p.url + "api/zones", {bearer()}).body);
        const json_t *f = feature_named(zones.get(), "field");
        return f && json_is_true(json_object_get(json_object_get(f, "properties"), "armed"));
      },
      10000));
  std::vector<std::pair<bool, std::string>> changes;
  ASSERT_TRUE(eventually(
      [&] {
        changes.clear();
        for (const Json &line : a.lines())
          if (json_text(line.get(), "zone") == "field" && json_object_get(line.get(), "armed"))
            changes.emplace_back(json_is_true(json_object_get(line.get(), "armed")), json_text(line.get(), "by"));
        return changes.size() >= 2;
      },
      5000))
      << quartest::read_file(a.log_path());
  EXPECT_EQ(changes[0], std::make_pair(false, std::string("http")));
  EXPECT_TRUE(changes[1].first) << "re-armed";

  struct Case {
    const char *name, *path;
    std::string body;
    long status;
  } cases[] = {
      {"JSON, until changed", "field", R"({"setting":"on"})", 200},
      {"an unknown zone", "nowhere", "setting=on", 404},
      {"an exclusion zone", "trees", "setting=off", 409},
      {"a watch zone", "road", "setting=off", 409},
      {"no setting", "field", "seconds=5", 400},
      {"a bad setting", "field", "setting=maybe", 400},
      {"bad seconds", "field", "setting=off&seconds=-1", 400},
  };
  for (const Case &c : cases) {
    const bool json = c.body[0] == '{';
    Reply r = request(a.p.url + "api/zones/" + c.path + "/arm",
                      {json ? "Content-Type: application/json" : form, bearer()}, "POST", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
}

} // namespace
