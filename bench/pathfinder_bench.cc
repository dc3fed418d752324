// Benchmarks of the Pathfinder driver: the track table, the geolocation,
// the pieces of one report's handling, and the read loop end to end over a
// loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log_capture.h"
#include "nmea_sentence.h"
#include "pathfinder.h"
#include "quar/quar.h"

namespace {

using quartest::nmea_sentence;

std::string rattm(int64_t id)
{
  return nmea_sentence("RATTM," + std::to_string(id) + ",1.25,47.5,T,5.0,180.0,T,0.5,10.0,N,,T,,123519.00,A");
}

struct quar_category *make_attributes(uint16_t port, bool associated)
{
  struct quar_category *attrs = quar_category_new("bench", "", -1);
  quar_variable_append(attrs, quar_variable_new("DEVIP", "127.0.0.1", ""));
  quar_variable_append(attrs, quar_variable_new("HTTP_PORT", std::to_string(port).c_str(), ""));
  quar_variable_append(attrs, quar_variable_new("GEO_POSITION", "[48.137, 11.575]", ""));
  if (associated)
    quar_variable_append(attrs, quar_variable_new("ASSOCIATED_DEVICES", "[\"cam-north\", \"cam-east\"]", ""));
  return attrs;
}

void noop_capture(void *, struct quar_auditentry *) {}

// A one-connection radar on 127.0.0.1: accepts one client, sends the bytes
// as fast as the client takes them, then closes. Unlike the scripted test
// peer it never polls, so it adds no latency of its own to the timing.
class Feeder {
public:
  explicit Feeder(const std::string &bytes) : bytes_(bytes)
  {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0)
        return;
      size_t sent = 0;
      while (sent < bytes_.size()) {
        ssize_t n = send(fd, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        sent += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~Feeder()
  {
    shutdown(listen_fd_, SHUT_RDWR); // wakes an accept that never got a client
    if (thread_.joinable())
      thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

private:
  const std::string &bytes_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Audit log on, writing nowhere, capture a no-op; debug off.
struct QuietHost {
  QuietHost()
  {
    option_debug = 0;
    quar_options = 0;
    quar_auditlog_open(nullptr);
    quar_auditlog_set_capture(noop_capture, nullptr);
  }
  ~QuietHost()
  {
    quar_auditlog_flush();
    quar_auditlog_set_capture(nullptr, nullptr);
  }
};

// ---- track table ---------------------------------------------------------------------

// A report of a number already in a table of 1,000 tracks: lookup, clock, ageing test.
void BM_TrackUpdateExisting(benchmark::State &state)
{
  struct quar_category *attrs = make_attributes(1, false);
  void *made = nullptr;
  pathfinder_sensor_init(attrs, "1", &made);
  auto *sensor = static_cast<pathfinder_sensor *>(made);
  nmea_RATTM_message report;
  std::memset(&report, 0, sizeof(report));
  report.status = 'T';
  for (int64_t id = 0; id < 1000; id++) {
    report.track_id = id;
    __refo_ref(pathfinder_track_update(sensor->tracks, &report), -1, "", __FILE__, __LINE__, __func__);
  }
  int64_t id = 0;
  for (auto _ : state) {
    report.track_id = id;
    pathfinder_track *track = pathfinder_track_update(sensor->tracks, &report);
    benchmark::DoNotOptimize(track);
    __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
    id = id == 999 ? 0 : id + 1;
  }
  state.SetItemsProcessed(state.iterations());
  pathfinder_sensor_destroy(sensor);
  quar_category_destroy(attrs);
}
BENCHMARK(BM_TrackUpdateExisting);

// A new number in a table of 1,000 tracks, then its lost report: allocation,
// clock, UUID, link; then lookup, unlink and release. Reported per report.
void BM_TrackCreateThenLost(benchmark::State &state)
{
  struct quar_category *attrs = make_attributes(1, false);
  void *made = nullptr;
  pathfinder_sensor_init(attrs, "1", &made);
  auto *sensor = static_cast<pathfinder_sensor *>(made);
  nmea_RATTM_message report;
  std::memset(&report, 0, sizeof(report));
  for (int64_t id = 0; id < 1000; id++) {
    report.track_id = id;
    report.status = 'T';
    __refo_ref(pathfinder_track_update(sensor->tracks, &report), -1, "", __FILE__, __LINE__, __func__);
  }
  int64_t id = 1000;
  for (auto _ : state) {
    report.track_id = id;
    report.status = 'T';
    pathfinder_track *track = pathfinder_track_update(sensor->tracks, &report);
    benchmark::DoNotOptimize(track);
    __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
    report.status = 'L';
    benchmark::DoNotOptimize(pathfinder_track_update(sensor->tracks, &report));
    id++;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  pathfinder_sensor_destroy(sensor);
  quar_category_destroy(attrs);
}
BENCHMARK(BM_TrackCreateThenLost);

// ---- geolocation -------------------------------------------------------------------

void BM_TargetPosition(benchmark::State &state)
{
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> lat(-80, 80), lon(-180, 180), distance(0, 30), bearing(0, 360);
  struct Input {
    double lat, lon, distance, bearing;
    char units;
  };
  std::vector<Input> inputs(1024);
  for (auto &in : inputs)
    in = {lat(random), lon(random), distance(random), bearing(random), (random() & 1) ? 'N' : 'K'};
  size_t i = 0;
  for (auto _ : state) {
    const Input &in = inputs[i++ & 1023];
    double out_lat, out_lon;
    pathfinder_target_position(in.lat, in.lon, in.distance, in.units, in.bearing, &out_lat, &out_lon);
    benchmark::DoNotOptimize(out_lat);
    benchmark::DoNotOptimize(out_lon);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TargetPosition);

// ---- one report, part by part ---------------------------------------------------------

// Codec: validation with checksum and the RATTM parse of one line.
void BM_PartCodec(benchmark::State &state)
{
  const std::string line = rattm(17);
  nmea_RATTM_message report;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nmea_validate(line.c_str(), line.size(), 1));
    std::memset(&report, 0, sizeof(report));
    benchmark::DoNotOptimize(nmea_RATTM_parse(line.c_str(), &report));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartCodec);

// Event building: position, identity, entry, seven classifiers, the
// associated devices (arg 1: two, arg 0: attribute absent), push, release.
void BM_PartEvent(benchmark::State &state)
{
  QuietHost host;
  struct quar_category *attrs = make_attributes(1, state.range(0) != 0);
  void *made = nullptr;
  pathfinder_sensor_init(attrs, "00a1", &made);
  auto *sensor = static_cast<pathfinder_sensor *>(made);
  nmea_RATTM_message report;
  std::memset(&report, 0, sizeof(report));
  report.track_id = 17;
  report.status = 'T';
  report.target_rate = 1.25;
  report.bearing = 47.5;
  report.units = 'N';
  pathfinder_track *track = pathfinder_track_update(sensor->tracks, &report);
  for (auto _ : state)
    pathfinder_create_event(sensor, track, &report);
  state.SetItemsProcessed(state.iterations());
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
  quar_auditlog_flush();
  pathfinder_sensor_destroy(sensor);
  quar_category_destroy(attrs);
}
BENCHMARK(BM_PartEvent)->Arg(0)->Arg(2);

// Host stream: the wait and the line read of the loop's turn, for lines
// arriving over a loopback socket (batch of 20,000 lines per iteration).
void BM_PartHostStream(benchmark::State &state)
{
  const int lines = 20000;
  std::string batch;
  for (int i = 0; i < lines; i++)
    batch += rattm(i % 100);
  for (auto _ : state) {
    state.PauseTiming();
    Feeder peer(batch);
    int fd = pathfinder_connect("127.0.0.1", peer.port());
    struct quar_iostream *stream = quar_iostream_from_fd(&fd);
    char line[256];
    state.ResumeTiming();
    int got = 0;
    for (;;) {
      int ready = quar_iostream_wait_for_input(stream, 100);
      if (ready == -1)
        break;
      if (ready != 1)
        continue;
      if (quar_iostream_gets(stream, line, 254) < 0)
        break;
      got++;
    }
    state.PauseTiming();
    quar_iostream_close(stream);
    if (got != lines)
      state.SkipWithError("lines lost");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_PartHostStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the loop end to end ------------------------------------------------------------

// N $RATTM lines (100 track numbers) through one instance's read loop over
// loopback TCP, into the audit log with a no-op capture and no writer
// destination. arg: 0 without, 2 with associated devices.
void BM_LoopThroughput(benchmark::State &state)
{
  QuietHost host;
  quartest::LogCapture log; // the end-of-connection warning stays out of the output
  const int lines = 50000;
  std::string batch;
  for (int i = 0; i < lines; i++)
    batch += rattm(i % 100);
  unsigned long pushed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Feeder peer(batch);
    struct quar_category *attrs = make_attributes(peer.port(), state.range(0) != 0);
    void *made = nullptr;
    pathfinder_sensor_init(attrs, "00a1", &made);
    unsigned long before = quar_auditlog_pushed_count();
    state.ResumeTiming();
    int result = pathfinder_sensor_loop(made, [](int, void *) { return 0; }, nullptr);
    state.PauseTiming();
    pushed += quar_auditlog_pushed_count() - before;
    quar_auditlog_flush();
    pathfinder_sensor_destroy(made);
    quar_category_destroy(attrs);
    if (result != 0)
      state.SkipWithError("loop failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["events"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopThroughput)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
