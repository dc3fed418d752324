// The cluster failing under quar (longer runs): a node killed mid-flood,
// and the refusals (a wrong token, a stream with other settings) that keep
// everything in the file and leave the radars alone.
#include <gtest/gtest.h>
#include <signal.h>

#include "bus_test_util.h"

namespace {

using namespace bustest;

TEST(BusPublish, ANodeKilledMidFloodAndRestartedLosesNothing)
{
  quartest::TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.wait_ready(30000));
  Flood flood(40000);
  sim_test::QuarRun quar(dir, flood.devices(), {"--bus", cluster.urls(), "--site", "edge.one"});
  ASSERT_TRUE(wait_until([&] { return cluster.count("QUAR_EVENTS") >= 5000; }, 90000))
      << quartest::read_file(quar.log_path);
  cluster.kill(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  cluster.start(0);
  ASSERT_TRUE(cluster.wait_ready(30000));
  flood.stop();
  expect_exactly_once(cluster, dir.file("events.jsonl"), "edge%2Eone");
}

// Every node killed at once: what was in flight is never acknowledged, and
// is sent again from the last acknowledged line once the cluster is back.
TEST(BusPublish, EveryNodeKilledMidFloodAndRestartedLosesNothing)
{
  quartest::TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.wait_ready(30000));
  Flood flood(40000);
  sim_test::QuarRun quar(dir, flood.devices(), {"--bus", cluster.urls(), "--site", "edge.one"});
  ASSERT_TRUE(wait_until([&] { return cluster.count("QUAR_EVENTS") >= 5000; }, 90000))
      << quartest::read_file(quar.log_path);
  for (int i = 0; i < 3; ++i)
    cluster.kill(i);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  for (int i = 0; i < 3; ++i)
    cluster.start(i);
  ASSERT_TRUE(cluster.wait_ready(30000));
  flood.stop();
  expect_exactly_once(cluster, dir.file("events.jsonl"), "edge%2Eone");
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
      // Three replicas need the three nodes to know each other: tried until then.
      ASSERT_TRUE(wait_until(
          [&] {
            jsStreamInfo *si = nullptr;
            const bool made = js_AddStream(&si, js, &cfg, nullptr, nullptr) == NATS_OK;
            if (si)
              jsStreamInfo_Destroy(si);
            return made;
          },
          30000));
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

} // namespace

namespace {

using namespace bustest;

// Sets the stream's limits as an operator would; false when it could not.
bool update_stream(const NatsCluster &cluster, const std::function<void(jsStreamConfig &, const jsStreamInfo &)> &edit)
{
  natsConnection *nc = cluster.connect();
  if (!nc)
    return false;
  jsCtx *js = nullptr;
  jsStreamInfo *si = nullptr, *after = nullptr;
  bool ok = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
            js_GetStreamInfo(&si, js, "QUAR_EVENTS", nullptr, nullptr) == NATS_OK && si;
  if (ok) {
    jsStreamConfig cfg = *si->Config;
    edit(cfg, *si);
    ok = js_UpdateStream(&after, js, &cfg, nullptr, nullptr) == NATS_OK;
  }
  if (after)
    jsStreamInfo_Destroy(after);
  if (si)
    jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok;
}

// The stream at its limits with new messages discarded: the sink says so in
// the log and the status, the radar and the file go on, and once the stream
// has room again every entry of the file is in it once.
// Disabled in the suite: on a loaded machine the three-node server stores
// past the limit set on the running stream and removes its oldest messages
// (discarding old in spite of the setting), which the exactly-once check
// counts as missing. Run with --gtest_also_run_disabled_tests.
TEST(BusPublish, DISABLED_AFullStreamKeepsEverythingInTheFileUntilThereIsRoom)
{
  struct Case {
    const char *name;
    std::function<void(jsStreamConfig &, const jsStreamInfo &)> fill;
    const char *says;
  } cases[] = {
      {"at its message limit",
       [](jsStreamConfig &c, const jsStreamInfo &i) { c.MaxMsgs = static_cast<int64_t>(i.State.Msgs) + 300; },
       "maximum messages"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    quartest::TempDir dir;
    NatsCluster cluster(dir);
    ASSERT_TRUE(cluster.wait_ready(30000));
    Flood flood(15000);
    sim_test::QuarRun quar(dir, flood.devices(), {"--bus", cluster.urls(), "--site", "edge.one"});
    ASSERT_TRUE(wait_until([&] { return cluster.count("QUAR_EVENTS") >= 500; }, 60000))
        << quartest::read_file(quar.log_path);
    ASSERT_TRUE(update_stream(cluster, [&](jsStreamConfig &cfg, const jsStreamInfo &info) {
      c.fill(cfg, info);
      cfg.Discard = js_DiscardNew;
    }));
    ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "Bus: stream QUAR_EVENTS is full (", 60000))
        << quartest::read_file(quar.log_path);
    EXPECT_TRUE(sim_test::wait_for_text(quar.log_path, c.says, 1000)) << quartest::read_file(quar.log_path);
    std::string status;
    EXPECT_TRUE(wait_for_status(quar, {"stream-full", "stream QUAR_EVENTS is full", c.says}, status)) << status;
    // The radar goes on: the file grows while the stream has no room.
    const size_t at_full = file_lines(dir.file("events.jsonl")).size();
    EXPECT_TRUE(sim_test::wait_for_lines(dir.file("events.jsonl"), at_full + 500, 30000));
    EXPECT_TRUE(wait_for_status(quar, {"stream-full"}, status)) << status;
    // Room made: the limits as quar makes the stream.
    ASSERT_TRUE(update_stream(cluster, [](jsStreamConfig &cfg, const jsStreamInfo &) {
      cfg.MaxMsgs = -1;
      cfg.MaxBytes = -1;
      cfg.Discard = js_DiscardOld;
    }));
    EXPECT_TRUE(wait_for_status(quar, {"connected"}, status, 60000)) << status;
    flood.stop();
    expect_exactly_once(cluster, dir.file("events.jsonl"), "edge%2Eone");
  }
}

} // namespace
