// /metrics as an operator alerts on it, read with Prometheus's own text
// parser: a state per radar (a silent one shows), the time of each radar's
// last line, cameras in families of their own with their snapshot outcomes,
// the database sink's backlog, the audit file's free space, the build and
// the process's own figures.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_camera.h"
#include "http_test_util.h"
#include "loopback_peer.h"
#include "pg_server.h"

namespace {

using namespace http_test;
using sim_test::now_ms;

// The wall clock in seconds since the epoch, as the metrics give times.
double wall_s()
{
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// A metrics text as the Prometheus client library's parser reads it.
struct ParsedMetrics {
  std::map<std::string, std::string> families; // family name -> type
  std::map<std::string, double> samples;       // "name{label=value,...}" (labels sorted) -> value
  std::string output;                          // the parser's output, or its complaint
};

ParsedMetrics parse_metrics(const TempDir &dir, const std::string &text)
{
  quartest::write_file(dir.file("metrics.txt"), text);
  quartest::write_file(dir.file("parse_metrics.py"),
                       "import sys\n"
                       "from prometheus_client.parser import text_string_to_metric_families\n"
                       "families, samples = {}, {}\n"
                       "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                       "    if fam.name in families:\n"
                       "        sys.exit('family %s given twice' % fam.name)\n"
                       "    families[fam.name] = fam.type\n"
                       "    for s in fam.samples:\n"
                       "        key = s.name + ('{' + ','.join('%s=%s' % kv for kv in sorted(s.labels.items())) + '}'\n"
                       "                        if s.labels else '')\n"
                       "        if key in samples:\n"
                       "            sys.exit('sample %s given twice' % key)\n"
                       "        samples[key] = s.value\n"
                       "for name in sorted(families):\n"
                       "    print('family', name, families[name])\n"
                       "for key in sorted(samples):\n"
                       "    print('sample', key, repr(samples[key]))\n");
  const std::string out = dir.file("parsed.txt");
  ParsedMetrics parsed;
  const int rc = std::system(("/usr/bin/python3 " + dir.file("parse_metrics.py") + " " + dir.file("metrics.txt") +
                              " > " + out + " 2>&1").c_str());
  parsed.output = quartest::read_file(out);
  if (rc != 0)
    return parsed;
  std::istringstream lines(parsed.output);
  for (std::string kind, name, value; lines >> kind >> name >> value;) {
    if (kind == "family")
      parsed.families[name] = value;
    else
      parsed.samples[name] = std::strtod(value.c_str(), nullptr);
  }
  return parsed;
}

// quar with two radars (one that sends, one connected and silent), a camera
// (the fake camera on loopback), a witness that no camera declares, and a
// database sink whose server does not answer.
class MetricsQuar : public ::testing::Test {
 protected:
  void SetUp() override
  {
    start_s = wall_s();
    pw = dir.file("pw");
    quartest::write_file(pw, "right-password\n");
    ::chmod(pw.c_str(), 0600);
    camera = std::make_unique<camera_test::FakeCamera>(dir, pw, 3.0);
    ASSERT_GT(camera->port(), 0) << quartest::read_file(dir.file("camera.stderr"));
    ASSERT_TRUE(quiet.ok());
    sim = std::make_unique<sim_test::ChildProcess>(std::vector<std::string>{
        SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "2", "--interval", "200", "--duration", "100"});
    auto first = sim->read_line(5000);
    ASSERT_TRUE(first);
    const std::string devices =
        sim_test::radar_section("radar-north", sim_test::listening_port(*first),
                                "GEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = [\"cam-north\", \"cam-east\"]") +
        sim_test::radar_section("radar-quiet", quiet.port(), "GEO_POSITION = [48.2, 11.6]") +
        "[cam-north]\ninterface = Camera\nSNAPSHOT_URL = " + camera->url("/snapshot.jpg") + "\n";
    quartest::write_file(dir.file("devices.ini"), devices);
    const std::string no_database =
        "host=127.0.0.1 port=" + std::to_string(free_port()) + " dbname=quar user=quar connect_timeout=2";
    quar = std::make_unique<sim_test::ChildProcess>(
        std::vector<std::string>{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                                 dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--control", dir.file("control"),
                                 "--http", "127.0.0.1:0", "--http-token-file", write_token_file(dir),
                                 "--silent-after", "0.5", "--audit-min-free", "1", "--audit-db", no_database},
        dir.file("quar.stderr"), false);
    url = wait_for_url(dir.file("quar.log"), 10000);
    ASSERT_FALSE(url.empty()) << quartest::read_file(dir.file("quar.log"));
  }
  void TearDown() override
  {
    if (quar) {
      quar->signal(SIGTERM);
      quar->wait_exit(15000);
    }
    if (sim) {
      sim->signal(SIGTERM);
      sim->wait_exit(5000);
    }
  }
  // The metrics once every text in wanted is in them (or after timeout_ms).
  std::string metrics_with(const std::vector<std::string> &wanted, int timeout_ms)
  {
    std::string body;
    for (const long long deadline = now_ms() + timeout_ms; now_ms() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
      body = request(url + "metrics", auth()).body;
      bool all = true;
      for (const std::string &w : wanted)
        all = all && body.find(w) != std::string::npos;
      if (all)
        break;
    }
    return body;
  }

  TempDir dir;
  double start_s = 0;
  std::string pw, url;
  std::unique_ptr<camera_test::FakeCamera> camera;
  quar_test::LoopbackPeer quiet{quar_test::PeerScript{{}, quar_test::PeerEnd::hold}};
  std::unique_ptr<sim_test::ChildProcess> sim, quar;
};

TEST_F(MetricsQuar, StatesTimesCamerasTheSinkAndTheProcessCanBeAlertedOn)
{
  const std::string body =
      metrics_with({"quar_device_state{device=\"radar-quiet\",state=\"silent\"} 1",
                    "quar_device_state{device=\"radar-north\",state=\"connected\"} 1",
                    "quar_snapshot_requests_unknown_camera_total{witness=\"cam-east\"}",
                    "quar_audit_db_state{state=\"unreachable\"} 1"},
                   20000);
  // The camera has stored a picture and the sink has entries waiting.
  std::string later = body;
  for (const long long deadline = now_ms() + 15000; now_ms() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    later = request(url + "metrics", auth()).body;
    if (later.find("outcome=\"fetched\"} 0\n") == std::string::npos &&
        later.find("quar_audit_db_pending_entries 0\n") == std::string::npos)
      break;
  }
  const ParsedMetrics m = parse_metrics(dir, later);
  ASSERT_FALSE(m.samples.empty()) << m.output << "\n" << later;
  const double now_s = wall_s();

  struct Want {
    const char *key;
    double low, high;
  } wanted[] = {
      {"quar_build_info{version=0.1.0}", 1, 1},
      {"quar_device_state{device=radar-north,state=connected}", 1, 1},
      {"quar_device_state{device=radar-north,state=silent}", 0, 0},
      {"quar_device_state{device=radar-quiet,state=silent}", 1, 1},
      {"quar_device_state{device=radar-quiet,state=connected}", 0, 0},
      {"quar_device_connected{device=radar-quiet}", 1, 1},
      {"quar_device_last_line_timestamp_seconds{device=radar-north}", start_s - 1, now_s + 1},
      {"quar_device_last_line_timestamp_seconds{device=radar-quiet}", 0, 0},
      {"quar_device_state_since_timestamp_seconds{device=radar-quiet}", start_s - 1, now_s + 1},
      {"quar_device_read_bytes_total{device=radar-north}", 1, 1e12},
      {"quar_camera_state{camera=cam-north,state=running}", 1, 1},
      {"quar_camera_snapshot_requests_total{camera=cam-north,outcome=fetched}", 1, 1e12},
      {"quar_camera_snapshot_requests_total{camera=cam-north,outcome=failed}", 0, 0},
      {"quar_camera_last_picture_timestamp_seconds{camera=cam-north}", start_s - 1, now_s + 1},
      {"quar_snapshot_requests_unknown_camera_total{witness=cam-east}", 1, 1e12},
      {"quar_audit_db_connected", 0, 0},
      {"quar_audit_db_state{state=unreachable}", 1, 1},
      {"quar_audit_db_pending_entries", 1, 1e12},
      {"quar_audit_db_sent_total", 0, 0},
      {"quar_audit_min_free_bytes", 1048576, 1048576},
      {"quar_audit_free_bytes", 1048576, 1e18},
      {"quar_audit_below_min_free", 0, 0},
      {"process_cpu_seconds_total", 1e-9, 1e6},
      {"process_resident_memory_bytes", 1e6, 1e11},
      {"process_virtual_memory_bytes", 1e6, 1e15},
      {"process_open_fds", 5, 1e6},
      {"process_max_fds", 5, 1e9},
      {"process_start_time_seconds", start_s - 5, now_s + 1},
  };
  for (const Want &w : wanted) {
    auto at = m.samples.find(w.key);
    if (at == m.samples.end()) {
      ADD_FAILURE() << w.key << " is missing in\n" << m.output;
      continue;
    }
    EXPECT_GE(at->second, w.low) << w.key;
    EXPECT_LE(at->second, w.high) << w.key;
  }
  // The old name of the byte count stays for a release, with the same value.
  EXPECT_EQ(m.samples.at("quar_device_read_bytes_total{device=radar-north}"),
            m.samples.at("quar_device_bytes_read_total{device=radar-north}"));
  EXPECT_LE(m.samples.at("process_open_fds"), m.samples.at("process_max_fds"));
  // Cameras are no devices of the radar families (no "connected 0" for them).
  for (const auto &[key, value] : m.samples)
    EXPECT_EQ(key.find("device=cam-north"), std::string::npos) << key;

  const std::pair<const char *, const char *> types[] = {
      {"quar_build_info", "gauge"},
      {"quar_device_state", "gauge"},
      {"quar_device_last_line_timestamp_seconds", "gauge"},
      {"quar_device_read_bytes", "counter"},
      {"quar_camera_state", "gauge"},
      {"quar_camera_snapshot_requests", "counter"},
      {"quar_audit_db_pending_entries", "gauge"},
      {"quar_audit_free_bytes", "gauge"},
      {"process_cpu_seconds", "counter"},
      {"process_resident_memory_bytes", "gauge"},
  };
  for (const auto &[family, type] : types) {
    auto at = m.families.find(family);
    ASSERT_NE(at, m.families.end()) << family << " is missing in\n" << m.output;
    EXPECT_EQ(at->second, type) << family;
  }
}

// The audit file's free-space floor: below it (a floor above any disk's
// size) quar logs an error at once and status and /metrics say so; above
// it neither does.
TEST(AuditFloor, BelowTheFloorTheLogStatusAndMetricsSaySo)
{
  struct Case {
    const char *floor_mib;
    bool below;
  } cases[] = {{"1000000000", true}, {"1", false}, {"0", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("--audit-min-free ") + c.floor_mib);
    Picture p(1, {"--audit-min-free", c.floor_mib});
    ASSERT_FALSE(p.url.empty()) << p.log();
    std::string body;
    for (const long long deadline = now_ms() + 10000; now_ms() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      body = request(p.url + "metrics", auth()).body;
      if (body.find("quar_audit_free_bytes ") != std::string::npos)
        break;
    }
    const long long floor_bytes = std::atoll(c.floor_mib) * 1048576ll;
    EXPECT_NE(body.find("quar_audit_below_min_free " + std::string(c.below ? "1" : "0") + "\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("quar_audit_min_free_bytes " + std::to_string(floor_bytes) + "\n"), std::string::npos) << body;

    sim_test::ChildProcess status({QUAR_BINARY, "--control", p.dir.file("control"), "-x", "status"});
    std::string shown;
    while (auto line = status.read_line(10000))
      shown += *line + "\n";
    status.wait_exit(10000);
    EXPECT_NE(shown.find("Audit disk: "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("BELOW THE FLOOR") != std::string::npos, c.below) << shown;
    EXPECT_EQ(p.log().find("AUDIT LOG DISK LOW") != std::string::npos, c.below) << p.log();
  }
}

} // namespace

namespace {

// The value of an unlabelled or labelled sample in a metrics text ("name" or
// "name{label=\"value\"}" as written); -1 when absent.
double sample_value(const std::string &text, const std::string &key)
{
  const size_t at = text.find("\n" + key + " ");
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size() + 2, nullptr);
}

// The database sink against a PostgreSQL server of the test's own: while it
// runs the sink is connected and commits; once it stops the sink is
// unreachable and the entries not yet in the database grow.
TEST(DbSinkMetrics, ShowTheSinkConnectedThenItsBacklogWhenTheServerGoes)
{
  if (!quartest::PgServer::available())
    GTEST_SKIP() << "PostgreSQL is not installed (scripts/deps.sh test)";
  quartest::PgServer pg;
  std::string error;
  ASSERT_TRUE(pg.start(error)) << error;
  ASSERT_TRUE(pg.create_database("quar_metrics", false));
  Picture p(3, {"--audit-db", pg.conninfo("quar_metrics") + " connect_timeout=2"}, 100);
  ASSERT_FALSE(p.url.empty()) << p.log();
  auto wait_for = [&](const std::function<bool(const std::string &)> &done) {
    std::string body;
    for (const long long deadline = now_ms() + 30000; now_ms() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
      body = request(p.url + "metrics", auth()).body;
      if (done(body))
        break;
    }
    return body;
  };
  std::string body = wait_for([](const std::string &b) {
    return sample_value(b, "quar_audit_db_state{state=\"connected\"}") == 1 &&
           sample_value(b, "quar_audit_db_sent_total") > 0;
  });
  EXPECT_EQ(sample_value(body, "quar_audit_db_connected"), 1) << body;
  EXPECT_GT(sample_value(body, "quar_audit_db_sent_total"), 0) << body;
  EXPECT_GE(sample_value(body, "quar_audit_db_pending_entries"), 0) << body;
  // The same per followed file: the audit file's, and the snapshot log's
  // (not written yet: nothing pending, nothing sent).
  EXPECT_EQ(sample_value(body, "quar_audit_db_log_sent_total{log=\"events\"}"),
            sample_value(body, "quar_audit_db_sent_total")) << body;
  EXPECT_EQ(sample_value(body, "quar_audit_db_log_pending_lines{log=\"snapshots\"}"), 0) << body;
  EXPECT_EQ(sample_value(body, "quar_audit_db_log_sent_total{log=\"snapshots\"}"), 0) << body;
  EXPECT_GE(sample_value(body, "quar_audit_db_log_seconds_since_commit{log=\"snapshots\"}"), 0) << body;

  ASSERT_TRUE(pg.stop("fast"));
  body = wait_for([](const std::string &b) {
    return sample_value(b, "quar_audit_db_state{state=\"unreachable\"}") == 1 &&
           sample_value(b, "quar_audit_db_pending_entries") > 0;
  });
  EXPECT_EQ(sample_value(body, "quar_audit_db_connected"), 0) << body;
  EXPECT_EQ(sample_value(body, "quar_audit_db_state{state=\"connected\"}"), 0) << body;
  const double pending = sample_value(body, "quar_audit_db_pending_entries");
  EXPECT_GT(pending, 0) << body;
  body = wait_for([&](const std::string &b) { return sample_value(b, "quar_audit_db_pending_entries") > pending; });
  EXPECT_GT(sample_value(body, "quar_audit_db_pending_entries"), pending) << "the backlog does not grow\n" << body;
  EXPECT_EQ(sample_value(body, "quar_audit_db_log_pending_lines{log=\"events\"}"),
            sample_value(body, "quar_audit_db_pending_entries")) << body;
}

} // namespace
