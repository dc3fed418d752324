// The bus sink's publishing rate against a floor in the same run: a minimal
// libnats program publishing the same lines with the same acknowledgement
// rule (asynchronous, the same window, a message id each, done when every
// acknowledgement is in). Both into a three-replica QUAR_EVENTS stream of a
// three-node cluster on loopback that the benchmark starts and stops.
//
//   build/bench/bench_bus [--benchmark_repetitions=3]
//
// Items per second are lines acknowledged by the stream.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_sink.h"
#include "nats_cluster.h"
#include "temp_dir.h"

namespace {

// Compares two ways of getting the same generated lines acknowledged by a replicated stream:
// direct asynchronous publishing in BM_Floor, and the bus sink fed from a file in BM_BusSink. Both
// draw on one shared Bench, which holds the running cluster and a round counter that goes up once
// per iteration in either benchmark. The round number enters the lines, the floor's subjects and
// message ids, and the sink's file and site names, so no iteration reuses another's. Lines are
// made while the clock is paused; publishing and the wait for acknowledgements are timed.
constexpr int kLines = 200000;
constexpr int kWindow = 4096;

// The cluster is built on dir, so dir is declared first and would be destroyed last.
struct Bench {
  quartest::TempDir dir{"quar-bench-bus"};
  std::unique_ptr<bustest::NatsCluster> cluster;
  int round = 0;
  Bench()
  {
    cluster = std::make_unique<bustest::NatsCluster>(dir);
    if (!cluster->wait_ready(60000))
      std::fprintf(stderr, "bench_bus: the cluster did not come up\n");
  }
};

// Built on first use and never deleted, so no destructor runs at exit and main has to stop the
// cluster itself.
Bench &bench()
{
  static Bench *b = new Bench;
  return *b;
}

// Audit lines of the shape quar writes for target reports, ten radars.
std::vector<std::string> make_lines(int round)
{
  std::vector<std::string> lines;
  lines.reserve(kLines);
  char buf[512];
  for (int i = 0; i < kLines; ++i) {
    // For i = 725 this gives second 05.725, radar-5, target 25, range 825.25 and bearing 5.5. As
    // 10 divides 100, a target number stays with one radar.
    std::snprintf(buf, sizeof buf,
                  "{\"time\":\"2027-01-02T19:00:%02d.%03dZ\",\"time_ms\":%lld,\"uuid\":\"%08x-51c2-11ef-9d4e-%012d\","
                  "\"device\":\"radar-%d\",\"category\":\"target\",\"classifiers\":{\"target\":{\"value\":\"%d\"},"
                  "\"range\":{\"value\":\"%d.25\"},\"bearing\":{\"value\":\"%d.5\"},\"speed\":{\"value\":\"12.0\"},"
                  "\"course\":{\"value\":\"87.0\"},\"status\":{\"value\":\"T\"}},\"round\":%d}",
                  i % 60, i % 1000, 1798916400000LL + i, i, round, i % 10, i % 100, 100 + i % 5000, i % 360, round);
    lines.emplace_back(buf);
  }
  return lines;
}

struct FloorCounts {
  std::atomic<long> acked{0}, failed{0};
};

// Called by libnats from its own thread, hence the atomics. A null pa means the publish failed.
// The handler owns msg and must destroy it.
void floor_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *, void *closure)
{
  auto *c = static_cast<FloorCounts *>(closure);
  (pa ? c->acked : c->failed).fetch_add(1);
  natsMsg_Destroy(msg);
}

void BM_Floor(benchmark::State &state)
{
  Bench &b = bench();
  natsConnection *nc = b.cluster->connect();
  if (!nc) {
    state.SkipWithError("no cluster");
    return;
  }
  FloorCounts counts;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = kWindow;
  jo.PublishAsync.AckHandler = floor_ack;
  jo.PublishAsync.AckHandlerClosure = &counts;
  jsCtx *js = nullptr;
  natsConnection_JetStream(&js, nc, &jo);
  // The stream as the sink makes it.
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char *subjects[] = {"quar.*.events.>", "quar.*.status.>"};
  cfg.Name = "QUAR_EVENTS";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 2;
  cfg.Replicas = 3;
  // Both limits are in nanoseconds: seven days of retention and one hour of duplicate detection.
  // An id repeated within that hour would be acknowledged without being stored, which is why the
  // ids carry the round.
  cfg.MaxAge = 7LL * 86400 * 1000000000LL;
  cfg.Duplicates = 3600LL * 1000000000LL;
  jsStreamInfo *si = nullptr;
  js_AddStream(&si, js, &cfg, nullptr, nullptr);
  if (si)
    jsStreamInfo_Destroy(si);
  for (auto _ : state) {
    state.PauseTiming();
    const int round = ++b.round;
    std::vector<std::string> lines = make_lines(round);
    const std::string prefix = "quar.floor" + std::to_string(round) + ".events.";
    counts.acked = 0;
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i) {
      const std::string &line = lines[static_cast<size_t>(i)];
      const std::string subject = prefix + "radar-" + std::to_string(i % 10);
      const std::string id = "floor" + std::to_string(round) + ":" + std::to_string(i);
      natsMsg *m = nullptr;
      natsMsg_Create(&m, subject.c_str(), nullptr, line.data(), static_cast<int>(line.size()));
      natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = 10000;
      // On success the library takes the message over; on failure it is still ours, so it is
      // destroyed and the same i is built again with the same id.
      if (js_PublishMsgAsync(js, &m, &po) != NATS_OK) {
        natsMsg_Destroy(m);
        --i;  // the window was full past the stall wait: again
      }
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    // Still on the clock, so the last window's acknowledgements count; waits at most 60 s.
    js_PublishAsyncComplete(js, &po);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // Summed over all iterations, since only acked is reset between them.
  state.counters["failed"] = static_cast<double>(counts.failed.load());
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

void BM_BusSink(benchmark::State &state)
{
  Bench &b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    const int round = ++b.round;
    const std::string path = b.dir.file("audit-" + std::to_string(round) + ".jsonl");
    {
      std::string text;
      for (const std::string &l : make_lines(round))
        text += l + "\n";
      quartest::write_file(path, text);
    }
    quar_bus::BusConfig config;
    std::string urls = b.cluster->urls();
    // Splits at commas: "a,b,c" is cut at 0, 2 and 4, and the piece with no comma after it ends
    // the loop.
    for (size_t at = 0;;) {
      size_t comma = urls.find(',', at);
      config.urls.push_back(urls.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos)
        break;
      at = comma + 1;
    }
    config.site = "edge" + std::to_string(round);
    config.max_pending = kWindow;
    config.files.push_back(quar_bus::BusFile{path, "events"});
    state.ResumeTiming();
    std::string error;
    // The clock already runs here, so the sink's start-up is part of its figure.
    if (!quar_bus::bus_start(config, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (;;) {
      // Polled every 2 ms, which adds about that much at most to a round of 200,000 lines.
      quar_bus::BusStatus s = quar_bus::bus_status();
      if (s.published >= static_cast<uint64_t>(kLines) && s.pending == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.PauseTiming();
    quar_bus::bus_stop(1000);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

// Wall time is used because much of the work happens in other threads and in the cluster, which
// this thread's CPU time would miss.
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BusSink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  bench().cluster.reset();
  benchmark::Shutdown();
  return 0;
}
