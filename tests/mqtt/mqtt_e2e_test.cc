// quar publishing to a mosquitto broker of the test's own, read back by a
// real subscriber: every alarm change as the alarm log has it, across a
// broker restart and a quar restart; the retained status and the last will;
// a wrong password; the tracks' topics; the command line's rules.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <map>
#include <set>

#include "mqtt_broker.h"
#include "quar_run.h"

namespace {

using namespace mqtttest;

// A target standing in a zone of one sighting: an alarm at its first report.
void write_alarm_scene(const quartest::TempDir &dir)
{
  quartest::write_file(dir.file("scene.json"),
                       R"({"radar": {"position": [48.137, 11.575]}, "interval_ms": 100,
                           "targets": [{"name": "walker", "waypoints": [[48.1390, 11.5740]]}]})");
  quartest::write_file(dir.file("zones.geojson"),
                       R"({"type": "FeatureCollection", "features": [{"type": "Feature",
                           "properties": {"name": "field", "kind": "alarm", "min_sightings": 1},
                           "geometry": {"type": "Polygon", "coordinates": [[[11.5725, 48.1374], [11.5770, 48.1374],
                             [11.5770, 48.1396], [11.5725, 48.1396], [11.5725, 48.1374]]]}}]})");
}

// An alarm log of an earlier run: count closed alarms, a crossing line
// (not an alarm change) every 100.
void write_earlier_alarms(const std::string &path, int count)
{
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string id = "0190aaaa-0000-7000-8000-" + std::to_string(100000000000LL + i);
    text += R"({"time":"2027-01-01T00:00:00.000Z","alarm":")" + id +
            R"(","change":"cleared","state":"closed","zone":"field","severity":"high","by":"quar","note":"",)"
            R"("device":"radar-field","track":"t)" + std::to_string(i) +
            R"(","track_number":"1","opened_at":"2027-01-01T00:00:00.000Z","opened_lat":48.1,"opened_lon":11.5,)"
            R"("last_report":"2027-01-01T00:00:00.000Z","lat":48.1,"lon":11.5})" "\n";
    if (i % 100 == 0)
      text += R"({"time":"2027-01-01T00:00:00.000Z","zone":"road","crossing":"entered","device":"radar-field",)"
              R"("track":"t","track_number":"1","lat":48.1,"lon":11.5})" "\n";
  }
  quartest::write_file(path, text);
}

std::string alarm_of(const std::string &line)
{
  json_error_t err;
  json_t *root = json_loads(line.c_str(), 0, &err);
  const char *a = root ? json_string_value(json_object_get(root, "alarm")) : nullptr;
  std::string out = a ? a : "";
  json_decref(root);
  return out;
}

// The alarm changes of the alarm log, in order.
std::vector<std::string> alarm_lines(const std::string &path)
{
  std::vector<std::string> out;
  for (const std::string &l : quartest::split_lines(quartest::read_file(path)))
    if (!alarm_of(l).empty())
      out.push_back(l);
  return out;
}

// The payloads in the order they first came.
std::vector<std::string> first_arrivals(const std::vector<Message> &got)
{
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Message &m : got)
    if (seen.insert(m.payload).second)
      out.push_back(m.payload);
  return out;
}

size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    ++n;
  return n;
}

std::string control_status(const sim_test::QuarRun &quar, const char *line_start)
{
  sim_test::ChildProcess ask({QUAR_BINARY, "--control", quar.control_path, "-x", "status"}, "", true);
  std::string line = ask.read_line_starting(line_start, 5000).value_or("");
  ask.wait_exit(10000);
  return line;
}

std::vector<std::string> broker_args(const Broker &broker, const std::string &password_path)
{
  std::vector<std::string> args{"--mqtt", broker.url(), "--mqtt-user", Broker::kUser, "--mqtt-password-file",
                                password_path, "--site", "edge"};
  if (broker.tls()) {
    args.push_back("--mqtt-ca");
    args.push_back(broker.ca_file());
  }
  return args;
}

// Every alarm change of the log reaches a subscriber as the log has it, in
// its order, over TLS with a password; an alarm sent to a broker that never
// acknowledged it (frozen, then killed and started again from its
// persistence in the test's folder) is sent again once it is back.
TEST(MqttOutput, EveryAlarmChangeAsInTheLogAcrossABrokerRestart)
{
  quartest::TempDir dir;
  Broker broker(dir, true);
  ASSERT_TRUE(broker.wait_ready(15000)) << broker.log();
  // A subscriber whose session the broker keeps: what comes while it is
  // away waits for it.
  auto sub = std::make_unique<Subscriber>(broker, std::vector<std::string>{"quar/edge/alarms/#"}, true, "alarm-watcher");
  ASSERT_TRUE(sub->wait_subscribed(15000)) << broker.log();
  write_alarm_scene(dir);
  const std::string alarm_log = dir.file("alarms.jsonl");
  write_earlier_alarms(alarm_log, 3000);
  std::vector<std::string> args = broker_args(broker, password_file(dir, "mqtt-password", Broker::kPassword));
  args.insert(args.end(), {"--zones", dir.file("zones.geojson")});
  // The radar comes later, while the broker is away.
  const int radar_port = free_port();
  sim_test::QuarRun quar(dir, sim_test::radar_section("radar-field", radar_port, "GEO_POSITION = [48.137, 11.575]\n"),
                         args);
  std::vector<std::string> lines;
  std::vector<Message> got, before;
  auto all_came = [&] {
    lines = alarm_lines(alarm_log);
    got = before;
    for (Message &m : sub->messages())
      got.push_back(std::move(m));
    return first_arrivals(got).size() >= lines.size();
  };
  auto shown = [&] {
    return std::to_string(first_arrivals(got).size()) + " of " + std::to_string(lines.size()) + "\n" +
           control_status(quar, "MQTT:") + "\n" + quartest::read_file(quar.log_path);
  };
  ASSERT_TRUE(wait_until(all_came, 60000)) << shown();
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(first_arrivals(got), lines);

  // The subscriber's session saved by the broker (it saves once a second).
  const size_t saves = count_of(broker.log(), "Saving in-memory database");
  ASSERT_TRUE(wait_until([&] { return count_of(broker.log(), "Saving in-memory database") >= saves + 2; }, 15000));
  // The broker frozen: the new alarm goes out, no acknowledgement comes;
  // then the broker dies without saving and starts again from what it had.
  broker.signal(SIGSTOP);
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:" + std::to_string(radar_port), "--scenario",
                              dir.file("scene.json")});
  ASSERT_TRUE(wait_until([&] { return alarm_lines(alarm_log).size() > 3000; }, 60000))
      << quartest::read_file(quar.log_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  broker.signal(SIGKILL);
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "unreachable", 15000)) << quartest::read_file(quar.log_path);
  before = sub->messages();
  sub.reset();
  broker.start();
  ASSERT_TRUE(broker.wait_ready(15000)) << broker.log();
  sub = std::make_unique<Subscriber>(broker, std::vector<std::string>{"quar/edge/alarms/#"}, true, "alarm-watcher");
  ASSERT_TRUE(wait_until(all_came, 60000)) << shown();
  EXPECT_EQ(first_arrivals(got), lines);
  EXPECT_NE(got.back().payload.find("\"change\":\"opened\""), std::string::npos) << got.back().payload;
  for (const Message &m : got) {
    EXPECT_EQ(m.topic, "quar/edge/alarms/" + alarm_of(m.payload));
    EXPECT_EQ(m.qos, 1);
  }
  const std::string log = quartest::read_file(quar.log_path);
  EXPECT_EQ(count_of(log, "MQTT: connected"), 2u) << log;
  EXPECT_EQ(count_of(log, "unreachable"), 1u) << log;
  EXPECT_NE(quartest::read_file(alarm_log + ".mqttstate").find("\"line\":"), std::string::npos);
}

// The acknowledged position is kept beside the log: quar stopped and
// started again sends only what came after it.
TEST(MqttOutput, AQuarRestartGoesOnFromTheAcknowledgedPosition)
{
  quartest::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.wait_ready(15000)) << broker.log();
  Subscriber sub(broker, {"quar/edge/alarms/#"});
  ASSERT_TRUE(sub.wait_subscribed(15000));
  write_alarm_scene(dir);
  const std::string alarm_log = dir.file("alarms.jsonl");
  write_earlier_alarms(alarm_log, 300);
  const std::vector<std::string> args = [&] {
    std::vector<std::string> a = broker_args(broker, password_file(dir, "mqtt-password", Broker::kPassword));
    a.insert(a.end(), {"--zones", dir.file("zones.geojson")});
    return a;
  }();
  // A radar that sends nothing: no new alarm.
  const std::string devices = sim_test::radar_section("radar-field", free_port(), "GEO_POSITION = [48.137, 11.575]\n");
  {
    sim_test::QuarRun first(dir, devices, args);
    ASSERT_TRUE(wait_until([&] { return sub.messages().size() >= 300; }, 30000))
        << quartest::read_file(first.log_path);
    long long elapsed = 0;
    ASSERT_TRUE(first.terminate(15000, elapsed));
    EXPECT_NE(quartest::read_file(first.log_path).find("every alarm change is with the broker"), std::string::npos)
        << quartest::read_file(first.log_path);
  }
  EXPECT_EQ(sub.messages().size(), 300u);
  std::remove(dir.file("quar.log").c_str());
  sim_test::QuarRun second(dir, devices, args);
  ASSERT_TRUE(sim_test::wait_for_text(second.log_path, "MQTT: connected", 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(sub.messages().size(), 300u) << "the second run sent the log again";
}

// PREFIX/status says online (retained) while quar runs; quar killed, the
// broker publishes the last will: offline, retained. A device's status is
// retained on its own topic, its name one escaped level.
TEST(MqttOutput, RetainedStatusAndTheLastWill)
{
  quartest::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.wait_ready(15000)) << broker.log();
  Subscriber watcher(broker, {"quar/edge/status", "quar/edge/devices/#"});
  ASSERT_TRUE(watcher.wait_subscribed(15000));
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "100000", "--targets", "2",
                              "--duration", "120"});
  auto listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  const std::string device_topic = "quar/edge/devices/radar%2Fnorth%201/status";
  {
    sim_test::QuarRun quar(dir, sim_test::radar_section("radar/north 1", sim_test::listening_port(*listening)),
                           broker_args(broker, password_file(dir, "mqtt-password", Broker::kPassword)));
    ASSERT_TRUE(wait_until(
        [&] {
          for (const Message &m : watcher.under(device_topic))
            if (m.payload.find("\"state\":\"connected\"") != std::string::npos)
              return true;
          return false;
        },
        20000))
        << quartest::read_file(quar.log_path);
    // A subscriber that comes later gets what is retained.
    Subscriber late(broker, {"quar/edge/status", "quar/edge/devices/+/status"});
    ASSERT_TRUE(wait_until([&] { return late.messages().size() >= 2; }, 10000));
    std::map<std::string, Message> retained;
    for (const Message &m : late.messages())
      retained[m.topic] = m;
    EXPECT_EQ(retained["quar/edge/status"].payload, "online");
    EXPECT_TRUE(retained["quar/edge/status"].retained);
    ASSERT_TRUE(retained.count(device_topic)) << retained.begin()->first;
    EXPECT_TRUE(retained[device_topic].retained);
    EXPECT_NE(retained[device_topic].payload.find("\"device\":\"radar/north 1\""), std::string::npos)
        << retained[device_topic].payload;
    EXPECT_EQ(retained[device_topic].qos, 1);

    quar.process.signal(SIGKILL);
    ASSERT_TRUE(quar.process.wait_exit(5000));
  }
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = watcher.under("quar/edge/status");
        return !s.empty() && s.back().payload == "offline";
      },
      15000));
  Subscriber after(broker, {"quar/edge/status"});
  ASSERT_TRUE(wait_until([&] { return !after.messages().empty(); }, 10000));
  EXPECT_EQ(after.messages()[0].payload, "offline");
  EXPECT_TRUE(after.messages()[0].retained);

  // A clean stop says offline too (the will is not sent then).
  std::remove(dir.file("quar.log").c_str());
  {
    sim_test::QuarRun quar(dir, sim_test::radar_section("radar/north 1", sim_test::listening_port(*listening)),
                           broker_args(broker, password_file(dir, "mqtt-password", Broker::kPassword)));
    ASSERT_TRUE(wait_until(
        [&] {
          auto s = watcher.under("quar/edge/status");
          return !s.empty() && s.back().payload == "online";
        },
        15000));
    long long elapsed = 0;
    ASSERT_TRUE(quar.terminate(15000, elapsed));
  }
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = watcher.under("quar/edge/status");
        return !s.empty() && s.back().payload == "offline";
      },
      15000));
}

size_t keep_body(char *data, size_t size, size_t n, void *out)
{
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

std::string metrics(const std::string &log_path)
{
  const std::string log = quartest::read_file(log_path);
  const std::string marker = "HTTP server on ";
  const size_t at = log.find(marker);
  if (at == std::string::npos)
    return "";
  std::string url = log.substr(at + marker.size(), log.find_first_of(" \n", at + marker.size()) - at - marker.size());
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

long long metric(const std::string &text, const std::string &name)
{
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

// A wrong password: said once in the log, shown by status and /metrics,
// tried again with a growing wait (not hammered), and taken as soon as the
// file holds the right one. The password is never in the log.
TEST(MqttOutput, AWrongPasswordIsReportedOnceAndRetriedWithBackoff)
{
  quartest::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.wait_ready(15000)) << broker.log();
  const std::string password = password_file(dir, "mqtt-password", "not-the-password");
  std::vector<std::string> args = broker_args(broker, password);
  args.insert(args.end(), {"--http", "127.0.0.1:0", "--http-open-loopback"});
  sim_test::QuarRun quar(dir, sim_test::radar_section("radar-1", free_port()), args);
  const long long started = sim_test::now_ms();
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        text = metrics(quar.log_path);
        return metric(text, "quar_mqtt_refusals_total") >= 3;
      },
      30000))
      << text << quartest::read_file(quar.log_path);
  // Tries at 0, 1 s, 3 s: no third refusal before two waits have passed.
  EXPECT_GE(sim_test::now_ms() - started, 2500);
  EXPECT_EQ(metric(text, "quar_mqtt_refused"), 1);
  EXPECT_EQ(metric(text, "quar_mqtt_connected"), 0);
  const std::string status = control_status(quar, "MQTT:");
  EXPECT_NE(status.find("refused"), std::string::npos) << status;
  std::string log = quartest::read_file(quar.log_path);
  EXPECT_EQ(count_of(log, "refused the connection"), 1u) << log;
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);

  password_file(dir, "mqtt-password", Broker::kPassword);
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "MQTT: connected", 40000)) << quartest::read_file(quar.log_path);
  EXPECT_TRUE(wait_until([&] { return metric(metrics(quar.log_path), "quar_mqtt_connected") == 1; }, 10000));
  log = quartest::read_file(quar.log_path);
  EXPECT_EQ(count_of(log, "refused the connection"), 1u) << log;
}

// The tracks of a flooding radar: each on PREFIX/tracks/DEVICE/TRACK (the
// device's name one escaped level), the track's GeoJSON feature, at most
// one a second per track.
TEST(MqttOutput, TracksOnTheirTopicsAtMostOnceASecond)
{
  quartest::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.wait_ready(15000)) << broker.log();
  Subscriber sub(broker, {"quar/edge/tracks/#"});
  ASSERT_TRUE(sub.wait_subscribed(15000));
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "1000000", "--targets", "5",
                              "--duration", "120"});
  auto listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  sim_test::QuarRun quar(dir, sim_test::radar_section("radar.north 1", sim_test::listening_port(*listening)),
                         broker_args(broker, password_file(dir, "mqtt-password", Broker::kPassword)));
  ASSERT_TRUE(wait_until([&] { return !sub.messages().empty(); }, 20000)) << quartest::read_file(quar.log_path);
  const long long first = sim_test::now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const std::vector<Message> got = sub.messages();
  const double seconds = static_cast<double>(sim_test::now_ms() - first) / 1000.0;
  std::map<std::string, int> per_topic;
  const std::string base = "quar/edge/tracks/radar.north%201/";
  for (const Message &m : got) {
    ASSERT_EQ(m.topic.rfind(base, 0), 0u) << m.topic;
    const std::string id = m.topic.substr(base.size());
    ++per_topic[m.topic];
    json_error_t err;
    json_t *root = json_loads(m.payload.c_str(), 0, &err);
    ASSERT_TRUE(root) << m.payload;
    EXPECT_STREQ(json_string_value(json_object_get(root, "type")), "Feature");
    EXPECT_EQ(json_string_value(json_object_get(root, "id")), id);
    json_t *props = json_object_get(root, "properties");
    EXPECT_STREQ(json_string_value(json_object_get(props, "device")), "radar.north 1");
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(root, "geometry"), "type")), "Point");
    EXPECT_TRUE(json_is_integer(json_object_get(props, "reports")));
    json_decref(root);
  }
  EXPECT_GE(per_topic.size(), 5u);
  for (const auto &[topic, n] : per_topic)
    EXPECT_LE(n, static_cast<int>(seconds) + 2) << topic << " in " << seconds << " s";
}

// A broker that takes the connection and never answers: the radar's flood
// goes into the audit file all the same, and quar stops in its usual time.
TEST(MqttOutput, AFrozenBrokerHoldsNeitherTheRadarNorTheStop)
{
  quartest::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.wait_ready(15000)) << broker.log();
  broker.signal(SIGSTOP);
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "200000", "--targets", "5",
                              "--duration", "120"});
  auto listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  sim_test::QuarRun quar(dir, sim_test::radar_section("radar-1", sim_test::listening_port(*listening)),
                         broker_args(broker, password_file(dir, "mqtt-password", Broker::kPassword)));
  EXPECT_TRUE(sim_test::wait_for_lines(quar.events_path, 200000, 60000))
      << sim_test::count_lines(quar.events_path) << " lines\n" << quartest::read_file(quar.log_path);
  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(20000, elapsed));
  EXPECT_LT(elapsed, 5000);
  EXPECT_NE(quartest::read_file(quar.log_path).find("MQTT: 127.0.0.1:" + std::to_string(broker.port()) + " unreachable"),
            std::string::npos)
      << quartest::read_file(quar.log_path);
  broker.signal(SIGCONT);
}

// What the command line refuses before anything starts; no secret in the
// message.
TEST(MqttOutput, CommandLineRules)
{
  quartest::TempDir dir;
  const std::string open_file = dir.write("open-password", "s3cret\n");
  ::chmod(open_file.c_str(), 0644);
  const std::string password = password_file(dir, "password", "s3cret");
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--mqtt", "http://127.0.0.1:1883"}, "is not an mqtt:// or mqtts:// URL"},
      {{"--mqtt", "mqtt://u:s3cret@127.0.0.1:1883"}, "holds credentials"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-user", "u", "--mqtt-password-file", open_file}, "password file"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-password-file", password}, "without a user"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-ca", password}, "TLS is mqtts://"},
      {{"--mqtt", "mqtts://127.0.0.1:8883", "--mqtt-ca", dir.file("missing.pem")}, "cannot read the MQTT CA file"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-prefix", "site/#"}, "wildcard"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-prefix", "a//b"}, "empty level"},
  };
  for (const Case &c : cases) {
    // A control socket of its own: never an attach to another quar on the machine.
    std::vector<std::string> argv{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--control", dir.file("control"), "-x",
                                  "module show"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string err = dir.file("stderr");
    sim_test::ChildProcess quar(argv, err, false);
    ASSERT_TRUE(quar.wait_exit(5000));
    EXPECT_TRUE(quar.exited_with(1)) << c.says;
    const std::string text = quartest::read_file(err);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

} // namespace
