// quar's HTTP server against the simulator: GeoJSON that follows RFC 7946
// and the audit log, devices with the radar's own position, metrics that a
// Prometheus parser reads, the event stream under a flood, bad requests,
// and the access token.
#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace {

using namespace http_test;
using sim_test::now_ms;

using JsonPtr = std::unique_ptr<json_t, decltype(&json_decref)>;

JsonPtr parse(const std::string &text)
{
  json_error_t error;
  return JsonPtr(json_loads(text.c_str(), JSON_REJECT_DUPLICATES, &error), json_decref);
}

// Positions of the audit log by track identity: "lon,lat" texts as written.
std::map<std::string, std::set<std::pair<double, double>>> audit_positions(const std::string &path)
{
  std::map<std::string, std::set<std::pair<double, double>>> out;
  auto events = sim_test::read_audit(path);
  for (const auto &e : events.events) {
    const std::string lat = sim_test::classifier_value(e.get(), "GEO-lat");
    const std::string lng = sim_test::classifier_value(e.get(), "GEO-lng");
    out[sim_test::json_text(e.get(), "id")].insert({std::strtod(lng.c_str(), nullptr), std::strtod(lat.c_str(), nullptr)});
  }
  return out;
}

// A position of RFC 7946: two or three numbers, longitude then latitude, in range.
void expect_position(const json_t *p, const std::string &where)
{
  ASSERT_TRUE(json_is_array(p)) << where;
  ASSERT_GE(json_array_size(p), 2u) << where;
  ASSERT_LE(json_array_size(p), 3u) << where;
  for (size_t i = 0; i < json_array_size(p); ++i)
    ASSERT_TRUE(json_is_number(json_array_get(p, i))) << where << ": not a number";
  const double lon = json_number_value(json_array_get(p, 0)), lat = json_number_value(json_array_get(p, 1));
  EXPECT_GE(lon, -180.0) << where;
  EXPECT_LE(lon, 180.0) << where;
  EXPECT_GE(lat, -90.0) << where;
  EXPECT_LE(lat, 90.0) << where;
}

// Waits until /api/tracks?trails=1 shows tracks tracks, each with a trail of points positions.
JsonPtr wait_for_tracks(const std::string &url, size_t tracks, size_t points, int timeout_ms)
{
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    Reply r = request(url + "api/tracks?trails=1", auth());
    JsonPtr fc = parse(r.body);
    if (fc) {
      size_t long_trails = 0, points_seen = 0;
      size_t i;
      json_t *f;
      json_array_foreach(json_object_get(fc.get(), "features"), i, f) {
        json_t *g = json_object_get(f, "geometry");
        if (std::string(json_string_value(json_object_get(g, "type"))) == "Point")
          ++points_seen;
        else if (json_array_size(json_object_get(g, "coordinates")) >= points)
          ++long_trails;
      }
      if (points_seen >= tracks && long_trails >= tracks)
        return fc;
    }
    if (now_ms() > deadline)
      return JsonPtr(nullptr, json_decref);
    usleep(100000);
  }
}

TEST(HttpPicture, TracksAreGeoJsonInLongitudeLatitudeOrderAsInTheAuditLog)
{
  Picture p(3);
  ASSERT_FALSE(p.url.empty()) << p.log();
  JsonPtr fc = wait_for_tracks(p.url, 3, 3, 15000);
  ASSERT_TRUE(fc) << "no three tracks with trails; log:\n" << p.log();
  Reply r = request(p.url + "api/tracks?trails=1", auth());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/geo+json");
  fc = parse(r.body);
  ASSERT_TRUE(fc) << r.body;
  usleep(300000);  // the audit log is written within 100 ms of a push
  const auto audit = audit_positions(p.events_path());

  EXPECT_STREQ(json_string_value(json_object_get(fc.get(), "type")), "FeatureCollection");
  json_t *features = json_object_get(fc.get(), "features");
  ASSERT_TRUE(json_is_array(features));
  std::set<std::string> ids, trail_of;
  size_t i;
  json_t *f;
  json_array_foreach(features, i, f) {
    const std::string where = "feature " + std::to_string(i);
    EXPECT_STREQ(json_string_value(json_object_get(f, "type")), "Feature") << where;
    json_t *id = json_object_get(f, "id");
    ASSERT_TRUE(json_is_string(id) || json_is_number(id)) << where;
    EXPECT_TRUE(ids.insert(json_string_value(id)).second) << where << ": id given twice";
    json_t *props = json_object_get(f, "properties");
    ASSERT_TRUE(json_is_object(props)) << where;
    json_t *g = json_object_get(f, "geometry");
    ASSERT_TRUE(json_is_object(g)) << where;
    const std::string type = json_string_value(json_object_get(g, "type"));
    const std::string track = json_string_value(json_object_get(props, "track"));
    ASSERT_TRUE(audit.count(track)) << where << ": track " << track << " is in no audit entry";
    const auto &positions = audit.at(track);
    auto in_audit = [&](const json_t *pos) {
      const double lon = json_number_value(json_array_get(pos, 0)), lat = json_number_value(json_array_get(pos, 1));
      for (const auto &[alon, alat] : positions)
        if (std::fabs(alon - lon) < 5e-7 && std::fabs(alat - lat) < 5e-7)
          return true;
      return false;
    };
    if (type == "Point") {
      json_t *pos = json_object_get(g, "coordinates");
      expect_position(pos, where);
      EXPECT_TRUE(in_audit(pos)) << where << ": [lon, lat] is no position of the track's audit entries";
      EXPECT_STREQ(json_string_value(json_object_get(props, "device")), "radar-north");
      EXPECT_TRUE(json_is_string(json_object_get(props, "track_number"))) << where;
      EXPECT_EQ(json_string_value(id), track);
      for (const char *t : {"first_seen", "last_report"}) {
        const std::string iso = json_string_value(json_object_get(props, t));
        ASSERT_EQ(iso.size(), 24u) << t << " " << iso;
        EXPECT_EQ(iso.back(), 'Z');
        EXPECT_TRUE(json_is_integer(json_object_get(props, (std::string(t) + "_ms").c_str()))) << t;
      }
      EXPECT_TRUE(json_is_number(json_object_get(props, "speed_mps")) || json_is_null(json_object_get(props, "speed_mps")));
      EXPECT_TRUE(json_is_number(json_object_get(props, "course_deg")) || json_is_null(json_object_get(props, "course_deg")));
      EXPECT_EQ(json_array_size(json_object_get(props, "witnesses")), 2u);
    } else {
      ASSERT_EQ(type, "LineString") << where;
      json_t *line = json_object_get(g, "coordinates");
      ASSERT_GE(json_array_size(line), 2u) << where;
      size_t k;
      json_t *pos;
      json_array_foreach(line, k, pos) {
        expect_position(pos, where + " position " + std::to_string(k));
        EXPECT_TRUE(in_audit(pos)) << where << " position " << k << " is no position of the track's audit entries";
      }
      EXPECT_TRUE(trail_of.insert(track).second);
    }
  }
  EXPECT_GE(trail_of.size(), 3u);

  // Without trails: points only.
  JsonPtr points = parse(request(p.url + "api/tracks", auth()).body);
  ASSERT_TRUE(points);
  json_array_foreach(json_object_get(points.get(), "features"), i, f)
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(f, "geometry"), "type")), "Point");
}

TEST(HttpPicture, DevicesCarryTheRadarsOwnPositionAndMetricsParse)
{
  Picture p(3);
  ASSERT_FALSE(p.url.empty()) << p.log();
  ASSERT_TRUE(wait_for_tracks(p.url, 3, 2, 15000)) << p.log();
  Reply r = request(p.url + "api/devices", auth());
  ASSERT_EQ(r.status, 200);
  JsonPtr fc = parse(r.body);
  ASSERT_TRUE(fc) << r.body;
  json_t *features = json_object_get(fc.get(), "features");
  ASSERT_EQ(json_array_size(features), 1u) << r.body;
  json_t *d = json_array_get(features, 0);
  EXPECT_STREQ(json_string_value(json_object_get(d, "id")), "radar-north");
  // The simulator's $RAGLL (48.137, 11.575) replaced the attribute's [48.0, 11.0].
  json_t *pos = json_object_get(json_object_get(d, "geometry"), "coordinates");
  EXPECT_NEAR(json_number_value(json_array_get(pos, 0)), 11.575, 1e-9) << r.body;
  EXPECT_NEAR(json_number_value(json_array_get(pos, 1)), 48.137, 1e-9) << r.body;
  json_t *props = json_object_get(d, "properties");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(props, "position"), "source")), "RAGLL");
  EXPECT_STREQ(json_string_value(json_object_get(props, "interface")), "Pathfinder");
  EXPECT_TRUE(json_is_string(json_object_get(props, "state")));
  EXPECT_GT(json_integer_value(json_object_get(props, "events")), 0);
  EXPECT_GE(json_integer_value(json_object_get(props, "live_tracks")), 3);

  // The metrics through Prometheus's own text parser.
  Reply m = request(p.url + "metrics", auth());
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u) << m.headers["content-type"];
  quartest::write_file(p.dir.file("metrics.txt"), m.body);
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "seen = {}\n"
      "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in fam.samples:\n"
      "        key = s.name + ('{' + ','.join('%s=%s' % kv for kv in sorted(s.labels.items())) + '}' if s.labels else '')\n"
      "        seen[key] = s.value\n"
      "for key in sorted(seen):\n"
      "    print(key, seen[key])\n";
  quartest::write_file(p.dir.file("parse.py"), script);
  const std::string out = p.dir.file("parsed.txt");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + p.dir.file("parse.py") + " " + p.dir.file("metrics.txt") + " > " + out +
                         " 2>&1").c_str()),
            0)
      << quartest::read_file(out) << "\n" << m.body;
  std::map<std::string, double> parsed;
  std::istringstream lines(quartest::read_file(out));
  for (std::string key, value; lines >> key >> value;)
    parsed[key] = std::strtod(value.c_str(), nullptr);
  for (const char *key : {"quar_device_events_total{device=radar-north}", "quar_device_connects_total{device=radar-north}",
                          "quar_device_connected{device=radar-north}", "quar_audit_entries_written_total",
                          "quar_audit_entries_pushed_total", "quar_http_connections", "quar_http_event_clients",
                          "quar_live_tracks", "quar_device_position_reports_total{device=radar-north}"})
    EXPECT_TRUE(parsed.count(key)) << key << " missing in\n" << quartest::read_file(out);
  EXPECT_GT(parsed["quar_device_events_total{device=radar-north}"], 0);
  EXPECT_GE(parsed["quar_live_tracks"], 3);
  EXPECT_EQ(parsed["quar_device_connected{device=radar-north}"], 1);
}

TEST(HttpPicture, BadRequestsGetA4xxWithAOneLineReason)
{
  Picture p(1);
  ASSERT_FALSE(p.url.empty()) << p.log();
  struct Case {
    std::string path;
    const char *method;
    std::vector<std::string> headers;
    std::string body;
    long status;
  } cases[] = {
      {"nowhere", "GET", {}, "", 404},
      {"api/tracks/../../etc/passwd", "GET", {}, "", 404},
      {"api/tracks?trails=2", "GET", {}, "", 400},
      {"api/tracks?trails=1&trails=0", "GET", {}, "", 400},
      {"api/tracks?colour=red", "GET", {}, "", 400},
      {"api/devices?x", "GET", {}, "", 400},
      {"api/events?device=", "GET", {}, "", 400},
      {"metrics?format=json", "GET", {}, "", 400},
      {"api/tracks", "POST", {}, "x=1", 405},
      {"api/tracks", "DELETE", {}, "", 405},
      {"api/tracks", "GET", {"X-Big: " + std::string(40000, 'a')}, "", 431},
      {"api/tracks?trails=" + std::string(40000, '1'), "GET", {}, "", 414},
  };
  for (const Case &c : cases) {
    Reply r = request(p.url + c.path, auth(c.headers), c.method, c.body);
    SCOPED_TRACE(c.method + std::string(" ") + c.path.substr(0, 60));
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (r.status != 414 && r.status != 431) {
      // Our own reasons: one line.
      ASSERT_FALSE(r.body.empty());
      EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;
    }
  }
  // A GET with a body: refused as well.
  Reply body = request(p.url + "api/tracks", auth({"Content-Type: text/plain"}), "GET", "a body");
  EXPECT_EQ(body.status, 400) << body.body;
  // The server still answers after all that.
  EXPECT_EQ(request(p.url + "api/tracks", auth()).status, 200);
  EXPECT_EQ(request(p.url + "api/tracks", auth(), "HEAD").status, 200);
}

// Reads the event stream of url into events until stop, or count events came.
struct StreamReader {
  std::vector<std::string> events;
  std::string partial;
  size_t want = 0;
  std::atomic<bool> done{false};
  long status = 0;

  static size_t take(char *data, size_t size, size_t n, void *self)
  {
    auto *r = static_cast<StreamReader *>(self);
    r->partial.append(data, size * n);
    size_t end;
    while ((end = r->partial.find("\n\n")) != std::string::npos) {
      std::string message = r->partial.substr(0, end);
      r->partial.erase(0, end + 2);
      if (message.rfind("data: ", 0) == 0)
        r->events.push_back(message.substr(6));
    }
    return size * n;
  }
  static int progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
  {
    auto *r = static_cast<StreamReader *>(self);
    return r->done.load() || (r->want > 0 && r->events.size() >= r->want) ? 1 : 0;
  }
  void run(const std::string &url, long timeout_ms, const std::vector<std::string> &headers = auth())
  {
    CURL *curl = curl_easy_init();
    curl_slist *list = nullptr;
    for (const auto &h : headers)
      list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);
  }
};

TEST(HttpPicture, EventStreamDeliversEveryEventOfAFloodAndDropsAClientThatNeverReads)
{
  constexpr int kFlood = 30000;
  TempDir dir;
  const int radar_port = free_port();
  quartest::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-flood", radar_port,
                                                                          "GEO_POSITION = [48.137, 11.575]\n"));
  sim_test::ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                               dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--http", "127.0.0.1:0",
                               "--http-token-file", write_token_file(dir), "--control", dir.file("control")},
                              dir.file("quar.stderr"), false);
  const std::string url = wait_for_url(dir.file("quar.log"), 10000);
  ASSERT_FALSE(url.empty()) << quartest::read_file(dir.file("quar.log"));

  // A client that asks for the stream and then never reads.
  int stuck = connect_raw(url_port(url), 4096);
  ASSERT_GE(stuck, 0);
  const std::string ask = "GET /api/events HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n\r\n";
  ASSERT_EQ(write(stuck, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));

  StreamReader reader, filtered_out;
  reader.want = kFlood;
  std::thread reading([&] { reader.run(url + "api/events?device=radar-flood", 60000); });
  std::thread other([&] { filtered_out.run(url + "api/events?device=radar-elsewhere", 60000); });
  // Both streams are on before the radar exists.
  long long until = now_ms() + 5000;
  for (;;) {
    Reply m = request(url + "metrics", auth());
    if (m.body.find("quar_http_event_clients 3") != std::string::npos || now_ms() > until)
      break;
    usleep(50000);
  }
  // 3,000 reports a second: far more than the never-reading client's buffer
  // holds, at a pace the event feed keeps up with in a sanitized build on a
  // busy machine (at full speed its bounded queue may fill, and dropping
  // every stream client then is the design, not this test's subject).
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:" + std::to_string(radar_port), "--targets", "300",
                              "--interval", "100", "--duration", "60"});
  ASSERT_TRUE(sim.read_line(5000));
  ASSERT_TRUE(sim_test::wait_for_lines(dir.file("events.jsonl"), kFlood, 60000))
      << sim_test::count_lines(dir.file("events.jsonl")) << " lines";
  sim.signal(SIGTERM);
  sim.wait_exit(5000);
  reading.join();
  filtered_out.done = true;
  other.join();

  // Every event, in the order of the audit log, each line as written there.
  sim_test::wait_until_quiet(dir.file("events.jsonl"), 300, 5000);
  const auto audit = sim_test::read_audit(dir.file("events.jsonl"));
  ASSERT_GE(audit.lines.size(), static_cast<size_t>(kFlood));
  // The reader stops once it has kFlood; the last chunk may hold a few more.
  ASSERT_GE(reader.events.size(), static_cast<size_t>(kFlood)) << quartest::read_file(dir.file("quar.log"));
  ASSERT_GE(audit.lines.size(), reader.events.size());
  for (size_t i = 0; i < reader.events.size(); ++i)
    ASSERT_EQ(reader.events[i], audit.lines[i]) << "event " << i;
  EXPECT_TRUE(filtered_out.events.empty());

  // The client that never read was dropped, with a log line; the log lost nothing.
  EXPECT_TRUE(sim_test::wait_for_text(dir.file("quar.log"), "fell behind", 5000)) << quartest::read_file(dir.file("quar.log"));
  Reply m = request(url + "metrics", auth());
  EXPECT_NE(m.body.find("quar_http_event_clients_dropped_total 1"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("quar_http_feed_lost_total 0"), std::string::npos) << m.body;
  close(stuck);
  quar.signal(SIGTERM);
  EXPECT_TRUE(quar.wait_exit(10000));
  EXPECT_TRUE(quar.exited_with(0));
}

// The value of a metric without labels in a Prometheus text; -1 when absent.
long long metric_value(const std::string &text, const std::string &name)
{
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

// Entries lost in failed writes (a full disk) are counted in /metrics, and
// are not shown as queued: the queue is empty once the writer is done.
TEST(HttpMetrics, LostAuditEntriesAreCountedAndNotQueued)
{
  Picture p(1, {"-a", "/dev/full"}, 50);
  ASSERT_FALSE(p.url.empty()) << p.log();
  ASSERT_TRUE(sim_test::wait_for_text(p.dir.file("quar.log"), "Audit log write failed", 10000)) << p.log();
  std::string body;
  for (long long deadline = now_ms() + 10000; now_ms() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    body = request(p.url + "metrics", auth()).body;
    if (metric_value(body, "quar_audit_entries_lost_total") >= 5 && metric_value(body, "quar_audit_queue_depth") == 0)
      break;
  }
  const long long lost = metric_value(body, "quar_audit_entries_lost_total");
  EXPECT_GE(lost, 5) << body;
  EXPECT_EQ(metric_value(body, "quar_audit_queue_depth"), 0) << body;
  EXPECT_LE(lost, metric_value(body, "quar_audit_entries_pushed_total")) << body;
  EXPECT_EQ(metric_value(body, "quar_audit_entries_written_total"), 0) << body;
}

TEST(HttpPicture, ThePageLearnsTheTileServerAndWhetherLeafletIsThere)
{
  Picture p(1, {"--http-tiles", "https://tiles.example.invalid/{z}/{x}/{y}.png", "--http-track-timeout", "30"});
  ASSERT_FALSE(p.url.empty()) << p.log();
  JsonPtr config = parse(request(p.url + "api/config", auth()).body);
  ASSERT_TRUE(config);
  EXPECT_STREQ(json_string_value(json_object_get(config.get(), "tiles")), "https://tiles.example.invalid/{z}/{x}/{y}.png");
  EXPECT_EQ(json_integer_value(json_object_get(config.get(), "track_timeout_s")), 30);
  const bool leaflet = access("/usr/share/javascript/leaflet/leaflet.js", R_OK) == 0;
  EXPECT_EQ(json_is_true(json_object_get(config.get(), "leaflet")), leaflet);
  Reply js = request(p.url + "leaflet/leaflet.js", auth());
  EXPECT_EQ(js.status, leaflet ? 200 : 404);
  Reply page = request(p.url, auth());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/plan.js"), std::string::npos);
  // The page itself names nothing outside quar.
  for (const char *path : {"", "plan.js", "plan.css"}) {
    std::string body = request(p.url + path, auth()).body;
    for (size_t at; (at = body.find("http://www.w3.org/2000/svg")) != std::string::npos;)
      body.erase(at, 26);  // the SVG namespace is a name, not a place
    EXPECT_EQ(body.find("://"), std::string::npos) << path;
  }
}

TEST(HttpAccess, ANonLoopbackAddressWithoutATokenIsRefusedBeforeAnythingStarts)
{
  TempDir dir;
  quartest::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-nowhere", free_port()));
  // Only the refusal is checked here: quar must stop before it binds.
  for (const char *address : {"0.0.0.0:0", "[::]:0"}) {
    sim_test::ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                                 dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--http", address,
                                 "--duration", "5", "--control", dir.file("control")},
                                dir.file("quar.stderr"), false);
    ASSERT_TRUE(quar.wait_exit(5000));
    EXPECT_TRUE(quar.exited_with(1)) << address;
    const std::string err = quartest::read_file(dir.file("quar.stderr"));
    EXPECT_NE(err.find("not a loopback address"), std::string::npos) << err;
    EXPECT_NE(err.find("--http-token-file"), std::string::npos) << err;
    EXPECT_EQ(quartest::read_file(dir.file("quar.log")).find("HTTP server on"), std::string::npos);
  }
  // Unusable token files are refused too.
  quartest::write_file(dir.file("short.token"), "abc\n");
  for (const std::string &file : {dir.file("missing.token"), dir.file("short.token")}) {
    sim_test::ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                                 dir.file("events.jsonl"), "--http", "127.0.0.1:0", "--http-token-file", file,
                                 "--duration", "5", "--control", dir.file("control")},
                                dir.file("quar.stderr"), false);
    ASSERT_TRUE(quar.wait_exit(5000));
    EXPECT_TRUE(quar.exited_with(1)) << file;
    EXPECT_NE(quartest::read_file(dir.file("quar.stderr")).find("access token"), std::string::npos);
  }
}

TEST(HttpAccess, WithATokenEveryRequestNeedsItAndItIsNeverLogged)
{
  TempDir token_dir;
  const std::string token = "s3cr3t-token-0123456789abcdef";
  Picture p(1, {"--http-token-file", write_token_file(token_dir, token)});
  ASSERT_FALSE(p.url.empty()) << p.log();
  auto base64 = [](const std::string &in) {
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = -6;
    for (unsigned char c : in) {
      v = (v << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out += t[(v >> bits) & 0x3f];
        bits -= 6;
      }
    }
    if (bits > -6)
      out += t[((v << 8) >> (bits + 8)) & 0x3f];
    while (out.size() % 4)
      out += '=';
    return out;
  };
  struct Case {
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {{}, 401},
      {{"Authorization: Bearer wrong-token-0123456789abcdef"}, 401},
      {{"Authorization: Bearer " + token.substr(0, token.size() - 1)}, 401},
      {{"Authorization: Bearer " + token + "x"}, 401},
      {{"Authorization: Basic " + base64("operator:wrong")}, 401},
      {{"Authorization: Bearer " + token}, 200},
      {{"Authorization: bearer " + token}, 200},
      {{"Authorization: Basic " + base64("operator:" + token)}, 200},
  };
  for (const char *path : {"", "api/tracks", "api/devices", "metrics", "nowhere"}) {
    for (const Case &c : cases) {
      Reply r = request(p.url + path, c.headers);
      // Refused, the page sends a browser to the login form.
      const long expected = c.status == 200 && std::string(path) == "nowhere" ? 404
                            : c.status == 401 && std::string(path).empty() ? 303
                                                                            : c.status;
      EXPECT_EQ(r.status, expected) << path << " " << (c.headers.empty() ? "no header" : c.headers[0]);
      if (r.status == 303) {
        EXPECT_EQ(r.headers["location"], "/login");
      }
      if (r.status == 401) {
        EXPECT_EQ(r.headers["www-authenticate"].rfind("Basic", 0), 0u);
      }
    }
  }
  const std::string log = p.log();
  EXPECT_EQ(log.find(token), std::string::npos) << "the token is in the log";
  EXPECT_NE(log.find("access token required"), std::string::npos) << log;
}

} // namespace
