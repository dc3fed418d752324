// quar publishing to a JetStream cluster of the test's own (three
// nats-server nodes on loopback): every audit entry in the stream exactly
// once across a kill of quar, catch-up after the cluster was away, and the
// command line's rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <curl/curl.h>

#include "bus_test_util.h"

namespace {

using namespace bustest;

size_t keep_body(char *data, size_t size, size_t n, void *out)
{
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

// quar's /metrics text ("" when it does not answer).
std::string metrics(const std::string &log_path)
{
  const std::string log = quartest::read_file(log_path);
  const std::string marker = "HTTP server on ";
  const size_t at = log.find(marker);
  if (at == std::string::npos)
    return "";
  std::string url = log.substr(at + marker.size(), log.find_first_of(" \n", at + marker.size()) - at -
                                                             marker.size());
  std::string body;
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (url + (!url.empty() && url.back() == '/' ? "" : "/") + "metrics").c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  return ok ? body : "";
}

TEST(BusPublish, EveryEntryOnceAcrossAQuarKilledAndRestartedMidFlood)
{
  quartest::TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.wait_ready(30000)) << cluster.log(0);
  Flood flood(40000);
  ASSERT_GT(flood.port, 0);
  const std::vector<std::string> args{"--bus", cluster.urls(), "--site", "edge.one"};
  {
    sim_test::QuarRun first(dir, flood.devices(), args);
    ASSERT_TRUE(wait_until([&] { return cluster.count("QUAR_EVENTS") >= 5000; }, 90000))
        << quartest::read_file(first.log_path);
    first.process.signal(SIGKILL);
    ASSERT_TRUE(first.process.wait_exit(5000));
  }
  {
    sim_test::QuarRun second(dir, flood.devices(), args);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    flood.stop();
    expect_exactly_once(cluster, dir.file("events.jsonl"), "edge%2Eone");
    long long elapsed = 0;
    ASSERT_TRUE(second.terminate(15000, elapsed));
    EXPECT_NE(quartest::read_file(second.log_path).find("every entry is in the stream"), std::string::npos)
        << quartest::read_file(second.log_path);
  }
  // The device's state changes went out on its status subject.
  std::vector<StoredMsg> states = cluster.read_all("QUAR_EVENTS", "quar.*.status.>");
  bool connected = false;
  for (const StoredMsg &m : states)
    connected = connected || (m.subject == "quar.edge%2Eone.status.radar%2Enorth%201" &&
                              m.data.find("\"state\":\"connected\"") != std::string::npos);
  EXPECT_TRUE(connected) << states.size() << " state messages";
}

// With zones in force the alarm log is followed too: each of its lines on
// quar.SITE.alarms in the stream QUAR_ALARMS, as the file has it.
TEST(BusPublish, TheAlarmLogGoesOutBesideTheEvents)
{
  quartest::TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.wait_ready(30000)) << cluster.log(0);
  // A target standing in a zone of one sighting: an alarm at its first report.
  quartest::write_file(dir.file("scene.json"),
                       R"({"radar": {"position": [48.137, 11.575]}, "interval_ms": 100,
                           "targets": [{"name": "walker", "waypoints": [[48.1390, 11.5740]]}]})");
  quartest::write_file(dir.file("zones.geojson"),
                       R"({"type": "FeatureCollection", "features": [{"type": "Feature",
                           "properties": {"name": "field", "kind": "alarm", "min_sightings": 1},
                           "geometry": {"type": "Polygon", "coordinates": [[[11.5725, 48.1374], [11.5770, 48.1374],
                             [11.5770, 48.1396], [11.5725, 48.1396], [11.5725, 48.1374]]]}}]})");
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir.file("scene.json")});
  auto listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  sim_test::QuarRun quar(dir,
                         sim_test::radar_section("radar-field", sim_test::listening_port(*listening),
                                                 "GEO_POSITION = [48.137, 11.575]\n"),
                         {"--bus", cluster.urls(), "--site", "edge", "--zones", dir.file("zones.geojson")});
  // (A cluster just up may refuse the streams' placement for a while: the
  // sink's backoff then takes up to 30 s between tries.)
  ASSERT_TRUE(wait_until([&] { return cluster.count("QUAR_ALARMS") >= 1; }, 90000))
      << quartest::read_file(quar.log_path);
  std::vector<StoredMsg> alarms = cluster.read_all("QUAR_ALARMS", "quar.*.alarms");
  ASSERT_FALSE(alarms.empty());
  EXPECT_EQ(alarms[0].subject, "quar.edge.alarms");
  const std::vector<std::string> lines = quartest::split_lines(quartest::read_file(dir.file("alarms.jsonl")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(alarms[0].data, lines[0]);
  EXPECT_NE(alarms[0].data.find("\"change\":\"opened\""), std::string::npos) << alarms[0].data;
  EXPECT_GE(cluster.count("QUAR_EVENTS"), 1);
}

TEST(BusPublish, TheClusterAwayThenBackCatchesUpFromTheFile)
{
  quartest::TempDir dir;
  auto cluster = std::make_unique<NatsCluster>(dir);
  ASSERT_TRUE(cluster->wait_ready(30000));
  const std::string urls = cluster->urls();
  cluster->stop_all();
  Flood flood(20000);
  sim_test::QuarRun quar(dir, flood.devices(),
                         {"--bus", urls, "--site", "edge.one", "--http", "127.0.0.1:0", "--http-open-loopback"});
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "Bus: unreachable", 15000)) << quartest::read_file(quar.log_path);
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        text = metrics(quar.log_path);
        return text.find("\nquar_bus_connected 0\n") != std::string::npos &&
               text.find("\nquar_bus_pending_entries 0\n") == std::string::npos &&
               text.find("\nquar_bus_published_total 0\n") != std::string::npos;
      },
      15000))
      << text;
  ASSERT_TRUE(sim_test::wait_for_lines(dir.file("events.jsonl"), 5000, 30000));  // the radar goes on
  std::string status;
  ASSERT_TRUE(wait_until(
      [&] {
        sim_test::ChildProcess ask({QUAR_BINARY, "--control", quar.control_path, "-x", "status"}, "", true);
        status = ask.read_line_starting("Bus:", 5000).value_or("");
        ask.wait_exit(10000);
        return status.find("unreachable") != std::string::npos && status.find("0 published") != std::string::npos;
      },
      15000))
      << status;
  flood.stop();
  for (int i = 0; i < 3; ++i)
    cluster->start(i);
  ASSERT_TRUE(cluster->wait_ready(30000));
  expect_exactly_once(*cluster, dir.file("events.jsonl"), "edge%2Eone");
  // Said once going down and once coming back, not once a retry.
  const std::string log = quartest::read_file(quar.log_path);
  size_t downs = 0;
  for (size_t at = 0; (at = log.find("Bus: unreachable", at)) != std::string::npos; ++at)
    ++downs;
  EXPECT_EQ(downs, 1u) << log;
  EXPECT_NE(log.find("Bus: connected"), std::string::npos) << log;
  // Caught up: connected, nothing pending, a stream sequence acknowledged.
  EXPECT_TRUE(wait_until(
      [&] {
        text = metrics(quar.log_path);
        return text.find("\nquar_bus_connected 1\n") != std::string::npos &&
               text.find("\nquar_bus_pending_entries 0\n") != std::string::npos &&
               text.find("\nquar_bus_last_stream_sequence 0\n") == std::string::npos &&
               text.find("\nquar_bus_last_stream_sequence ") != std::string::npos;
      },
      15000))
      << text;
}

// What the command line refuses before anything starts; no secret in the
// message.
TEST(BusPublish, CommandLineRules)
{
  quartest::TempDir dir;
  const std::string open_token = dir.file("open-token");
  quartest::write_file(open_token, "s3cret\n");
  ::chmod(open_token.c_str(), 0644);
  const std::string token = token_file(dir, "token", "s3cret");
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--bus", "nats://127.0.0.1:4222"}, "needs an audit file (-a FILE)"},
      {{"-a", dir.file("e.jsonl"), "--bus", "http://127.0.0.1:4222"}, "is not a nats:// or tls:// URL"},
      {{"-a", dir.file("e.jsonl"), "--bus", "nats://u:s3cret@127.0.0.1:4222"}, "holds credentials"},
      {{"-a", dir.file("e.jsonl"), "--bus", "nats://127.0.0.1:4222", "--bus-token-file", open_token}, "token file"},
      {{"-a", dir.file("e.jsonl"), "--bus", "nats://127.0.0.1:4222", "--bus-token-file", token, "--bus-creds", token},
       "give one of"},
      {{"-a", dir.file("e.jsonl"), "--bus", "nats://127.0.0.1:4222", "--bus-max-pending", "0"}, "not a number"},
      // A centre viewing the bus: the cluster's addresses, no zones of its own, all or sites.
      {{"--bus-view", "all"}, "--bus-view needs --bus"},
      {{"--bus", "nats://127.0.0.1:4222", "--bus-view", "all", "--zones", dir.file("z.geojson")}, "takes no --zones"},
      {{"--bus", "nats://127.0.0.1:4222", "--bus-view", "north,,south"}, "not all or a list of sites"},
      {{"--bus", "nats://127.0.0.1:4222", "--bus-view", "north,all"}, "all stands alone"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--control", dir.file("control"), "-x", "module show"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string err = dir.file("stderr");
    sim_test::ChildProcess quar(argv, err, false);
    ASSERT_TRUE(quar.wait_exit(5000));
    EXPECT_TRUE(quar.exited_with(1));
    const std::string text = quartest::read_file(err);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

} // namespace
