// The Cursor on Target output through the real program: a replayed target
// that crosses an alarm zone and then goes silent, quar with --cot to a UDP
// and a TCP consumer at once, and TLS to a consumer that requires a client
// certificate. The consumer parses and validates every event with an
// independent CoT library; each event must pass, and the track's events,
// its trail, its lost event and the alarm must be there as sent.
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "alarm_test_util.h"

namespace {

using control_test::eventually;
using control_test::Sim;
using sim_test::ChildProcess;
using sim_test::json_text;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;

// Runs quar against simulated radars and checks the Cursor on Target events that come out at the
// far end. A Node script plays the receiving client and prints one JSON object per line; Consumer
// collects those lines and check_events judges them. A consumer has to be up before quar, because
// the port it reports goes into quar's --cot option. What it has read stays in its list for its
// whole life, so later checks see earlier events too. The last two tests need no consumer: they
// expect quar to refuse or report its settings, using certificates made afresh with openssl.
const std::string kNode = "/usr/bin/node";
const std::string kListen = std::string(COT_CHECK_DIR) + "/listen.mjs";

// Looks only for the readable package directory, so a machine without it skips the tests that need
// a consumer instead of failing them.
bool cot_check_installed() { return ::access((std::string(COT_CHECK_DIR) + "/node_modules/@tak-ps/node-cot").c_str(), R_OK) == 0; }

// The consumer: its events as JSON, as they come.
struct Consumer {
  explicit Consumer(std::vector<std::string> args)
      : process([&] {
          // The command line is put together inside the initializer because the child starts with
          // its constructor: node, the script, then the mode, the port and any certificate files
          // from args.
          std::vector<std::string> argv{kNode, kListen};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }())
  {
    // The prefix {"listening": is 13 characters long, so atoi starts right at the number. When no
    // such line comes within 20 s, port stays 0, which the tests check before going on.
    if (std::optional<std::string> line = process.read_line_starting("{\"listening\":", 20000))
      port = std::atoi(line->c_str() + 13);
  }
  // Reads what came so far (waiting up to wait_ms for the first line).
  void read(int wait_ms)
  {
    while (std::optional<std::string> line = process.read_line(wait_ms)) {
      // After the first line a pause of 50 ms ends the reading, so a long wait_ms is paid only
      // while nothing has come yet.
      wait_ms = 50;
      json_error_t error;
      // A line that is not JSON is dropped without a failure; a parsed one is owned by lines from
      // here on.
      json_t *value = json_loads(line->c_str(), 0, &error);
      if (value)
        lines.emplace_back(value);
    }
  }
  // Selects the collected objects that have the key, in order of arrival. The pointers are
  // borrowed from lines, so they must not be released by the caller or outlive the Consumer.
  std::vector<const json_t *> with(const char *key)
  {
    std::vector<const json_t *> out;
    for (const sim_test::Json &l : lines)
      if (json_object_get(l.get(), key))
        out.push_back(l.get());
    return out;
  }
  ChildProcess process;
  int port = 0;
  std::vector<sim_test::Json> lines;
};

int64_t parse_time(const std::string &text)
{
  struct tm tm {};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return -1;
  // struct tm counts years from 1900 and months from 0; timegm then reads the fields as UTC,
  // whatever the time zone of the machine.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

double number(const json_t *o, const char *key) { return alarm_test::number(o, key); }

// The replay: target 7 walks north through the gate zone for 6 s, then the
// radar falls silent (the replay ends and the connection stays closed).
std::string replay()
{
  std::string text = alarm_test::ragll();
  // Thirty reports from 0.90 to 1.045 nautical miles at a steady bearing of 0. At the simulator's
  // 200 ms per step they last 6 s, and 0.005 miles (9.26 m) per step makes about 46 m/s.
  for (int i = 0; i < 30; ++i)
    text += alarm_test::rattm(7, 0.90 + 0.005 * i, 0.0);
  return text;
}

// Everything one consumer saw of one run, checked.
void check_events(Consumer &c, const std::string &via, int64_t interval_ms)
{
  // A failed ASSERT leaves only this function, so the caller still goes on to the other consumer,
  // the status and the metrics.
  SCOPED_TRACE(via);
  std::vector<const json_t *> events = c.with("uid");
  ASSERT_FALSE(events.empty());
  // The message after << is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(c.with("invalid").empty()) << "an event the library refused: "
                                         << json_dumps(c.with("invalid").front(), 0);
  std::vector<const json_t *> track, trail, alarm;
  for (const json_t *e : events) {
    EXPECT_EQ(json_text(e, "via"), via);
    EXPECT_EQ(json_text(e, "version"), "2.0");
    // Only trails and alarms are told apart by type. Any other type lands among the track events,
    // where the check for a-h-G catches it.
    const std::string type = json_text(e, "type");
    if (type == "u-d-f")
      trail.push_back(e);
    else if (type == "b-a-g")
      alarm.push_back(e);
    else
      track.push_back(e);
  }
  ASSERT_GE(track.size(), 3u);
  const std::string uid = json_text(track.front(), "uid");
  EXPECT_EQ(uid.rfind("quar-track-", 0), 0u) << uid;
  bool moving = false;
  int64_t previous = -1;
  for (size_t i = 0; i < track.size(); ++i) {
    const json_t *e = track[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(json_text(e, "uid"), uid) << "one track, one uid for its life";
    EXPECT_EQ(json_text(e, "type"), "a-h-G") << "the device's COT_TYPE";
    EXPECT_EQ(json_text(e, "how"), "m-a");
    EXPECT_EQ(json_text(e, "callsign"), "radar-north T7");
    EXPECT_NE(json_text(e, "remarks").find("radar-north"), std::string::npos);
    EXPECT_NEAR(number(e, "lat"), alarm_test::kRadarLat + 0.0155, 0.01);
    EXPECT_NEAR(number(e, "lon"), alarm_test::kRadarLon, 0.001);
    EXPECT_EQ(number(e, "hae"), 9999999.0);
    EXPECT_EQ(number(e, "le"), 9999999.0);
    // About 1 NM out: 10 m plus one degree of bearing at that range.
    EXPECT_GT(number(e, "ce"), 35.0);
    // At 0.90 miles (1667 m) one degree is about 29 m across, giving 39 m; at 1.045 miles (1935 m)
    // it is about 34 m, giving 44 m. Both limits leave room around that.
    EXPECT_LT(number(e, "ce"), 50.0);
    const int64_t time = parse_time(json_text(e, "time")), stale = parse_time(json_text(e, "stale"));
    ASSERT_GT(time, 0);
    // The last track event is the lost one, which is stale at once and need not keep to the
    // interval, so these checks leave it out.
    if (i + 1 < track.size()) {
      // Stale once the track-lost time (2 s) passed after its last report.
      EXPECT_GT(stale, time);
      // The 2000 is the test's --track-lost-after of 2 s in milliseconds, with 5 ms of slack;
      // change them together.
      EXPECT_LE(stale - parse_time(json_text(e, "start")), 2000 + 5);
      // The first event has no predecessor, which the starting value of -1 marks.
      if (previous > 0) {
        EXPECT_GE(time - previous, interval_ms - 20) << "at most one event per track per interval";
      }
      previous = time;
      const json_t *motion = json_object_get(e, "track");
      // The first events may come without course and speed, so their absence is accepted here;
      // moving makes sure that at least one event had them.
      if (json_is_object(motion)) {
        moving = true;
        EXPECT_NEAR(std::atof(json_text(motion, "course").c_str()), 0.0, 5.0);
        EXPECT_GT(std::atof(json_text(motion, "speed").c_str()), 5.0);
      }
    }
  }
  EXPECT_TRUE(moving) << "course and speed once the trail tells them";
  // The last: the track lost, stale now, so that clients drop it.
  const json_t *lost = track.back();
  // Compared as text, so both times must agree to the last digit.
  EXPECT_EQ(json_text(lost, "stale"), json_text(lost, "time"));
  EXPECT_NE(json_text(lost, "remarks").find("lost"), std::string::npos);

  // The trail: a line through the track's positions, under its own uid.
  ASSERT_FALSE(trail.empty());
  // With two or more trail events the last but one is taken, so the closing one is not what gets
  // judged; a single one is used as it is.
  const json_t *last_trail = trail.size() > 1 ? trail[trail.size() - 2] : trail.back();
  EXPECT_EQ(json_text(last_trail, "uid"), uid + "-trail");
  EXPECT_EQ(json_text(last_trail, "geometry"), "LineString");
  // jansson gives size 0 for a missing array, so an event without coordinates or links fails here
  // instead of crashing.
  EXPECT_GE(json_array_size(json_object_get(last_trail, "coordinates")), 3u);
  EXPECT_GE(json_array_size(json_object_get(last_trail, "links")), 3u);

  // The alarm, with its zone, linked to the track.
  ASSERT_FALSE(alarm.empty());
  // Only the first alarm event is judged, as that is the one expected to report the zone being
  // opened.
  const json_t *zone = json_object_get(alarm.front(), "zone");
  EXPECT_EQ(json_text(zone, "name"), "gate");
  EXPECT_EQ(json_text(zone, "severity"), "critical");
  EXPECT_EQ(json_text(zone, "change"), "opened");
  EXPECT_EQ(json_text(alarm.front(), "uid").rfind("quar-alarm-", 0), 0u);
  const json_t *link = json_array_get(json_object_get(alarm.front(), "links"), 0);
  EXPECT_EQ(json_text(link, "uid"), uid);
}

TEST(CursorOnTarget, TracksTrailsLostTracksAndAlarmsReachUdpAndTcpConsumersAsValidEvents)
{
  if (!cot_check_installed())
    GTEST_SKIP() << "tools/cot-check has no node_modules (scripts/deps.sh test installs them)";
  TempDir dir;
  // The rectangle has to cover the path that replay() walks from the radar's position, for at
  // least the three sightings asked for. Moving the radar, the ranges or this box alone can leave
  // the run without an alarm.
  sim_test::write_file(dir.file("zones.geojson"),
                       alarm_test::collection({alarm_test::rectangle("gate", "alarm", 48.148, 11.570, 48.160,
                                                                     11.580, ",\"severity\":\"critical\",\"min_sightings\":3")}));
  sim_test::write_file(dir.file("replay.nmea"), replay());
  // Port 0 lets the system choose a free one, which each consumer then reports.
  Consumer udp({"udp", "0"}), tcp({"tcp", "0"});
  ASSERT_NE(udp.port, 0);
  ASSERT_NE(tcp.port, 0);
  Sim sim({"--replay", dir.file("replay.nmea"), "--interval", "200"});
  ASSERT_NE(sim.port, 0);
  // The 2 s and the 0.5 s here return as 2000 and 500 in the checks of check_events.
  QuarRun quar(dir, radar_section("radar-north", sim.port, alarm_test::kAt + "COT_TYPE = a-h-G\n"),
               {"--zones", dir.file("zones.geojson"), "--track-lost-after", "2", "--cot-interval", "0.5", "--cot",
                "udp://127.0.0.1:" + std::to_string(udp.port), "--cot", "tcp://127.0.0.1:" + std::to_string(tcp.port),
                "--http", "127.0.0.1:0", "--http-open-loopback"});
  // The lost event: 6 s of reports, then (the simulator gone: no second
  // replay) 2 s of silence.
  ASSERT_TRUE(sim_test::wait_for_lines(quar.events_path, 30, 30000))
      << read_file(quar.log_path) << read_file(dir.file("quar.stderr")) << sim_test::count_lines(quar.events_path);
  sim.process.signal(SIGTERM);
  ASSERT_TRUE(eventually(
      [&] {
        // Each poll adds to what was read before, so the search covers the whole run. Only the TCP
        // consumer is polled; the UDP one is read once the lost event is known to be out.
        tcp.read(100);
        for (const json_t *e : tcp.with("uid"))
          if (json_text(e, "remarks").find(", lost,") != std::string::npos)
            return true;
        return false;
      },
      30000))
      << read_file(quar.log_path);
  udp.read(1000);
  tcp.read(200);
  check_events(udp, "udp", 500);
  check_events(tcp, "tcp", 500);
  // Status and metrics name each target with its counts.
  quartest::ProcessResult status = control_test::quar_x(quar.control_path, {"status"});
  EXPECT_NE(status.out.find("CoT:     udp://127.0.0.1:" + std::to_string(udp.port) + " sending"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("CoT:     tcp://127.0.0.1:" + std::to_string(tcp.port) + " connected"), std::string::npos)
      << status.out;
  const std::string log = read_file(quar.log_path);
  const size_t at = log.find("HTTP server on ");
  ASSERT_NE(at, std::string::npos) << log;
  // "HTTP server on " has 15 characters, and the URL runs from there to the next space. Since
  // "metrics" is appended directly, the logged URL has to end in a slash.
  const std::string url = log.substr(at + 15, log.find(' ', at + 15) - at - 15);
  quartest::ProcessSpec curl;
  // --noproxy keeps curl from sending this loopback request through a proxy set in the
  // environment.
  curl.args = {"/usr/bin/curl", "-s", "--noproxy", "*", url + "metrics"};
  const std::string metrics = quartest::run_process(curl).out;
  for (const std::string &target : {"udp://127.0.0.1:" + std::to_string(udp.port), "tcp://127.0.0.1:" + std::to_string(tcp.port)}) {
    EXPECT_NE(metrics.find("quar_cot_target_up{target=\"" + target + "\"} 1"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("quar_cot_events_dropped_total{target=\"" + target + "\"} 0"), std::string::npos) << metrics;
    // The number sent varies from run to run, so only the presence of the counter is checked,
    // while dropped events must be exactly 0.
    EXPECT_NE(metrics.find("quar_cot_events_sent_total{target=\"" + target + "\"} "), std::string::npos) << metrics;
  }
  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(8000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
}

// openssl with arguments, in dir; true when it exited 0.
bool openssl(const TempDir &dir, const std::string &arguments)
{
  // The arguments reach the shell as they are, so names in them must not contain spaces, and the
  // directory must not contain a single quote. Output is thrown away; a failure shows only in the
  // result.
  const std::string command = "cd '" + dir.path() + "' && openssl " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A CA, the consumer's certificate for 127.0.0.1, a client certificate of
// that CA, and one of another CA; keys readable by their owner only.
bool make_certificates(const TempDir &dir)
{
  const char *subj = "-subj /CN=";
  for (const std::string ca : {"ca", "other-ca"})
    if (!openssl(dir, "req -x509 -newkey rsa:2048 -nodes -days 2 " + std::string(subj) + ca + " -keyout " + ca +
                          ".key -out " + ca + ".pem"))
      return false;
  // Written before the loop below, as signing the server certificate reads it through -extfile.
  sim_test::write_file(dir.file("server.ext"), "subjectAltName=IP:127.0.0.1\n");
  struct Leaf {
    std::string name, ca, ext;
  };
  // The stranger differs from the client only in its name and its CA, so a refusal of it comes
  // down to who signed it.
  for (const Leaf &leaf : {Leaf{"server", "ca", "-extfile server.ext"}, Leaf{"client", "ca", ""},
                           Leaf{"stranger", "other-ca", ""}}) {
    // The request must succeed first, since the signing step reads the .csr it leaves; || stops at
    // the first failure.
    if (!openssl(dir, "req -newkey rsa:2048 -nodes " + std::string(subj) + leaf.name + " -keyout " + leaf.name +
                          ".key -out " + leaf.name + ".csr") ||
        !openssl(dir, "x509 -req -in " + leaf.name + ".csr -CA " + leaf.ca + ".pem -CAkey " + leaf.ca +
                          ".key -CAcreateserial -days 2 -out " + leaf.name + ".pem " + leaf.ext))
      return false;
    ::chmod(dir.file(leaf.name + ".key").c_str(), 0600);
  }
  return true;
}

// One consumer serves two runs of quar, first with a certificate of its own CA and then with one
// of another.
TEST(CursorOnTarget, TlsWithAClientCertificateIsAcceptedAndAWrongOneIsRefusedAndReported)
{
  if (!cot_check_installed())
    GTEST_SKIP() << "tools/cot-check has no node_modules (scripts/deps.sh test installs them)";
  TempDir dir;
  ASSERT_TRUE(make_certificates(dir));
  Consumer tls({"tls", "0", dir.file("server.pem"), dir.file("server.key"), dir.file("ca.pem")});
  ASSERT_NE(tls.port, 0);
  const std::string target = "tls://127.0.0.1:" + std::to_string(tls.port);
  {
    // The inner block ends the first quar and simulator before the second pair starts. The
    // directory is declared first and therefore destroyed last, after the quar that writes into
    // it.
    TempDir run;
    Sim sim({"--targets", "1", "--interval", "200"});
    QuarRun quar(run, radar_section("radar-north", sim.port, alarm_test::kAt),
                 {"--cot", target, "--cot-cert", dir.file("client.pem"), "--cot-key", dir.file("client.key"),
                  "--cot-ca", dir.file("ca.pem")});
    ASSERT_TRUE(eventually([&] { tls.read(100); return tls.with("uid").size() >= 2; }, 20000))
        << read_file(quar.log_path);
    ASSERT_FALSE(tls.with("tls_client").empty());
    // "client" is the common name that make_certificates gave the client certificate, so the
    // consumer did see the one passed by --cot-cert.
    EXPECT_EQ(json_text(tls.with("tls_client").front(), "tls_client"), "client");
    EXPECT_TRUE(tls.with("invalid").empty());
    EXPECT_EQ(json_text(tls.with("uid").front(), "type"), "a-u-G") << "the default type";
    EXPECT_TRUE(sim_test::wait_for_text(quar.log_path, target + ": connected", 5000));
  }
  TempDir run;
  Sim sim({"--targets", "1", "--interval", "200"});
  // The list still holds the first run's events, so the refused run is judged by the count not
  // growing rather than by an empty list.
  const size_t before = tls.with("uid").size();
  QuarRun quar(run, radar_section("radar-north", sim.port, alarm_test::kAt),
               {"--cot", target, "--cot-cert", dir.file("stranger.pem"), "--cot-key", dir.file("stranger.key"),
                "--cot-ca", dir.file("ca.pem")});
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, target + ": down: TLS", 20000)) << read_file(quar.log_path);
  tls.read(500);
  EXPECT_FALSE(tls.with("tls_refused").empty());
  EXPECT_EQ(tls.with("uid").size(), before) << "no event over a refused link";
  quartest::ProcessResult status = control_test::quar_x(quar.control_path, {"status"});
  EXPECT_NE(status.out.find("CoT:     " + target + " down"), std::string::npos) << status.out;
}

// A key file that others may read is refused at the start, named.
TEST(CursorOnTarget, AKeyFileOthersMayReadStopsTheStart)
{
  TempDir dir;
  ASSERT_TRUE(make_certificates(dir));
  ::chmod(dir.file("client.key").c_str(), 0644);
  Sim sim({"--targets", "1", "--interval", "200"});
  // No consumer is started for this target: quar is expected to stop because of the key's mode,
  // whether or not anything answers there.
  QuarRun quar(dir, radar_section("radar-north", sim.port, alarm_test::kAt),
               {"--cot", "tls://127.0.0.1:9", "--cot-cert", dir.file("client.pem"), "--cot-key", dir.file("client.key"),
                "--cot-ca", dir.file("ca.pem")});
  ASSERT_TRUE(quar.process.wait_exit(20000));
  EXPECT_FALSE(quar.process.exited_with(0));
  const std::string err = read_file(dir.file("quar.stderr"));
  EXPECT_NE(err.find("client.key"), std::string::npos) << err;
}

// quar --check: each problem of the Cursor on Target settings and of a
// COT_TYPE, named where it is; a sound COT_TYPE passes.
TEST(CursorOnTarget, CheckNamesBadTargetsTypesAndKeyFiles)
{
  TempDir dir;
  ASSERT_TRUE(make_certificates(dir));
  ::chmod(dir.file("client.key").c_str(), 0644);
  // The :11 expected below is the line of the second COT_TYPE in the joined file. A line added to
  // what radar_section writes, or to the first device, shifts it.
  sim_test::write_file(dir.file("devices.ini"), radar_section("radar-north", 4000, "COT_TYPE = a-n-G\n") +
                                                    radar_section("radar-south", 4001, "COT_TYPE = a u G\n"));
  quartest::ProcessSpec how;
  // Several mistakes are given at once among sound settings, such as the tls target and the alarm
  // type, so the check must go on after its first finding.
  how.args = {QUAR_BINARY, "--check", "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "--cot", "tcp://host",
              "--cot", "tls://127.0.0.1:8089", "--cot-zone-type", "alarm=a-h-G", "--cot-zone-type", "exclusion=x",
              "--cot-cert", dir.file("client.pem"), "--cot-key", dir.file("client.key")};
  quartest::ProcessResult r = quartest::run_process(how);
  EXPECT_NE(r.status, 0);
  for (const std::string &want :
       {std::string("option '--cot': 'tcp://host' needs HOST:PORT"),
        std::string("option '--cot-zone-type': 'exclusion' is not a zone kind"),
        std::string("option '--cot-key': the key file"),
        dir.file("devices.ini") + ":11: device 'radar-south': key 'COT_TYPE': 'a u G' is not a Cursor on Target type"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // The whole output is searched, so any mention of radar-north fails this, not only a complaint
  // about its type.
  EXPECT_EQ(r.out.find("radar-north"), std::string::npos) << "a sound COT_TYPE: " << r.out;
}

} // namespace
