// quar publishing to a JetStream cluster of the test's own (three
// nats-server nodes on loopback): every audit entry in the stream exactly
// once across kills of quar and of a node, catch-up after the cluster was
// away, and the refusals (a wrong token, a stream with other settings)
// that keep everything in the file and leave the radars alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "nats_cluster.h"
#include "quar_run.h"

namespace {

using bustest::NatsCluster;
using bustest::StoredMsg;

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
  const long long until = sim_test::now_ms() + timeout_ms;
  while (!cond()) {
    if (sim_test::now_ms() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The whole lines of the audit file.
std::vector<std::string> file_lines(const std::string &path)
{
  std::vector<std::string> out;
  const std::string text = quartest::read_file(path);
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

std::string token_file(const quartest::TempDir &dir, const std::string &name, const std::string &token)
{
  const std::string path = dir.file(name);
  quartest::write_file(path, token + "\n");
  ::chmod(path.c_str(), 0600);
  return path;
}

// A flooding simulator and the devices file section for it.
struct Flood {
  explicit Flood(int reports)
      : sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", std::to_string(reports), "--targets", "5",
             "--duration", "120"})
  {
    std::optional<std::string> listening = sim.read_line(5000);
    port = listening ? sim_test::listening_port(*listening) : 0;
  }
  std::string devices() const { return sim_test::radar_section("radar.north 1", port); }
  void stop()
  {
    sim.signal(SIGTERM);
    sim.wait_exit(5000);
  }
  sim_test::ChildProcess sim;
  int port = 0;
};

// Every line of the file is in the stream once, on its device's subject,
// with nothing else there: the check after each fault.
void expect_exactly_once(const NatsCluster &cluster, const std::string &events_path, const std::string &site_token)
{
  sim_test::wait_until_quiet(events_path, 1000, 30000);
  const std::vector<std::string> lines = file_lines(events_path);
  ASSERT_FALSE(lines.empty());
  std::vector<StoredMsg> got;
  ASSERT_TRUE(wait_until(
      [&] {
        got = cluster.read_all("QUAR_EVENTS", "quar.*.events.>");
        return got.size() >= lines.size();
      },
      60000))
      << got.size() << " messages for " << lines.size() << " lines";
  // The stream's own count agrees (state changes may still come meanwhile).
  long long events_counted = -1;
  wait_until(
      [&] {
        const size_t before = cluster.read_all("QUAR_EVENTS", "quar.*.status.>").size();
        const long long all = cluster.count("QUAR_EVENTS");
        if (cluster.read_all("QUAR_EVENTS", "quar.*.status.>").size() != before)
          return false;
        events_counted = all - static_cast<long long>(before);
        return true;
      },
      10000);
  EXPECT_EQ(events_counted, static_cast<long long>(lines.size()));
  ASSERT_EQ(got.size(), lines.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(ids.insert(got[i].id).second) << "message id " << got[i].id << " twice";
    // In file order, one for one.
    ASSERT_EQ(got[i].data, lines[i]) << "message " << i;
    EXPECT_EQ(got[i].subject, "quar." + site_token + ".events.radar%2Enorth%201") << got[i].subject;
  }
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
    ASSERT_TRUE(wait_until([&] { return cluster.count("QUAR_EVENTS") >= 5000; }, 30000))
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

TEST(BusPublish, ANodeKilledMidFloodAndRestartedLosesNothing)
{
  quartest::TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.wait_ready(30000));
  Flood flood(40000);
  sim_test::QuarRun quar(dir, flood.devices(), {"--bus", cluster.urls(), "--site", "edge.one"});
  ASSERT_TRUE(wait_until([&] { return cluster.count("QUAR_EVENTS") >= 5000; }, 30000))
      << quartest::read_file(quar.log_path);
  cluster.kill(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  cluster.start(0);
  ASSERT_TRUE(cluster.wait_ready(30000));
  flood.stop();
  expect_exactly_once(cluster, dir.file("events.jsonl"), "edge%2Eone");
}

TEST(BusPublish, TheClusterAwayThenBackCatchesUpFromTheFile)
{
  quartest::TempDir dir;
  auto cluster = std::make_unique<NatsCluster>(dir);
  ASSERT_TRUE(cluster->wait_ready(30000));
  const std::string urls = cluster->urls();
  cluster->stop_all();
  Flood flood(20000);
  sim_test::QuarRun quar(dir, flood.devices(), {"--bus", urls, "--site", "edge.one"});
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "Bus: unreachable", 15000)) << quartest::read_file(quar.log_path);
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
}

// Refused by the cluster: the reason logged and shown, the radar and the
// file unaffected; put right, the stream gets every entry from the file.
TEST(BusPublish, RefusalsKeepEverythingInTheFile)
{
  struct Case {
    const char *name;
    bool wrong_token;
    const char *says;   // in the log and the status
    const char *state;
  } cases[] = {
      {"a wrong token", true, "the bus refused the credentials", "refused"},
      {"a stream with other settings", false, "has other settings: max age 60 s, wanted 604800 s", "stream-mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    quartest::TempDir dir;
    NatsCluster cluster(dir, 3, "right-token");
    ASSERT_TRUE(cluster.wait_ready(30000));
    if (!c.wrong_token) {
      natsConnection *nc = cluster.connect();
      ASSERT_TRUE(nc);
      jsCtx *js = nullptr;
      ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
      jsStreamConfig cfg;
      jsStreamConfig_Init(&cfg);
      const char *subjects[] = {"quar.*.events.>", "quar.*.status.>"};
      cfg.Name = "QUAR_EVENTS";
      cfg.Subjects = subjects;
      cfg.SubjectsLen = 2;
      cfg.MaxAge = 60LL * 1000000000LL;
      cfg.Duplicates = 60LL * 1000000000LL;
      cfg.Replicas = 3;
      jsStreamInfo *si = nullptr;
      ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
      jsStreamInfo_Destroy(si);
      jsCtx_Destroy(js);
      natsConnection_Destroy(nc);
    }
    Flood flood(5000);
    const std::string token = token_file(dir, "token", c.wrong_token ? "wrong-token" : "right-token");
    {
      sim_test::QuarRun quar(dir, flood.devices(),
                             {"--bus", cluster.urls(), "--site", "edge.one", "--bus-token-file", token});
      ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, c.says, 20000)) << quartest::read_file(quar.log_path);
      ASSERT_TRUE(sim_test::wait_for_lines(dir.file("events.jsonl"), 2000, 30000));
      std::string status;
      ASSERT_TRUE(wait_until(
          [&] {
            sim_test::ChildProcess ask({QUAR_BINARY, "--control", quar.control_path, "-x", "status"}, "", true);
            status = ask.read_line_starting("Bus:", 5000).value_or("");
            ask.wait_exit(10000);
            return status.find(c.state) != std::string::npos && status.find(c.says) != std::string::npos;
          },
          15000))
          << status;
      EXPECT_EQ(quartest::read_file(quar.log_path).find("right-token"), std::string::npos);
      EXPECT_EQ(quartest::read_file(quar.log_path).find("wrong-token"), std::string::npos);
      long long elapsed = 0;
      ASSERT_TRUE(quar.terminate(15000, elapsed));
    }
    // Put right: the right token, the stream as quar makes it.
    if (!c.wrong_token) {
      natsConnection *nc = cluster.connect();
      jsCtx *js = nullptr;
      ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
      ASSERT_EQ(js_DeleteStream(js, "QUAR_EVENTS", nullptr, nullptr), NATS_OK);
      jsCtx_Destroy(js);
      natsConnection_Destroy(nc);
    }
    const std::string right = token_file(dir, "token", "right-token");
    flood.stop();
    sim_test::QuarRun again(dir, flood.devices(), {"--bus", cluster.urls(), "--site", "edge.one", "--bus-token-file", right});
    expect_exactly_once(cluster, dir.file("events.jsonl"), "edge%2Eone");
  }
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
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-x", "module show"};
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
