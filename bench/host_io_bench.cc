// Host I/O throughput: reading 66-byte lines from a loopback TCP socket
// (beside two naive readers), and audit pushes written as JSON Lines.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "audit/audit_observer.h"
#include "audit/json_lines.h"
#include "loopback_peer.h"
#include "quar/audit.h"
#include "quar/iostream.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/netsock.h"
#include "quar/refobj.h"

namespace {

// A radar target report, 66 bytes with its CR LF.
const char kLine[] = "$RATTM,01,2.50,187.5,T,0.00,0.0,T,0.20,90.0,N,,T,,101500.00,A*04\r\n";
constexpr size_t kLineLength = sizeof(kLine) - 1;
static_assert(kLineLength == 66);

// A peer that sends report lines as fast as the connection takes them.
quar_test::PeerScript flood_script()
{
  quar_test::PeerScript script;
  script.handler = [](int fd, const std::atomic<bool> &stopping) {
    std::string block;
    while (block.size() < 64 * 1024)
      block += kLine;
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    size_t offset = 0;
    while (!stopping.load()) {
      ssize_t n = send(fd, block.data() + offset, block.size() - offset, MSG_NOSIGNAL);
      if (n > 0)
        offset = (offset + static_cast<size_t>(n)) % block.size();
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return;
    }
  };
  script.end = quar_test::PeerEnd::close;
  return script;
}

int connect_to(const quar_test::LoopbackPeer &peer)
{
  quar_sockaddr *addrs = nullptr;
  if (quar_sockaddr_resolve(&addrs, peer.endpoint().c_str(), 0, 0) < 1)
    return -1;
  int fd = socket(addrs[0].ss.ss_family, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (fd >= 0 && quar_connect(fd, addrs) != 0) {
    close(fd);
    fd = -1;
  }
  __quar_free(addrs, QUAR_LOCATION);
  return fd;
}

void BM_IostreamGets(benchmark::State &state)
{
  quar_test::LoopbackPeer peer(flood_script());
  int fd = connect_to(peer);
  quar_iostream *stream = fd >= 0 ? quar_iostream_from_fd(&fd) : nullptr;
  if (!stream) {
    state.SkipWithError("no loopback connection");
    return;
  }
  char buf[254];
  for (auto _ : state) {
    ssize_t n = quar_iostream_gets(stream, buf, sizeof(buf));
    if (n != static_cast<ssize_t>(kLineLength)) {
      state.SkipWithError("short line");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLineLength));
  quar_iostream_close(stream);
}
BENCHMARK(BM_IostreamGets);

// Baseline: one recv per byte until LF.
void BM_NaiveRecvPerByte(benchmark::State &state)
{
  quar_test::LoopbackPeer peer(flood_script());
  int fd = connect_to(peer);
  if (fd < 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  char buf[254];
  for (auto _ : state) {
    size_t n = 0;
    while (n < sizeof(buf) - 1) {
      if (recv(fd, buf + n, 1, 0) != 1)
        break;
      if (buf[n++] == '\n')
        break;
    }
    buf[n] = '\0';
    if (n != kLineLength) {
      state.SkipWithError("short line");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  close(fd);
}
BENCHMARK(BM_NaiveRecvPerByte);

// Baseline: stdio's fgets over fdopen.
void BM_FgetsFdopen(benchmark::State &state)
{
  quar_test::LoopbackPeer peer(flood_script());
  int fd = connect_to(peer);
  FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!file) {
    state.SkipWithError("no loopback connection");
    return;
  }
  char buf[254];
  for (auto _ : state) {
    if (!fgets(buf, sizeof(buf), file) || std::strlen(buf) != kLineLength) {
      state.SkipWithError("short line");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  fclose(file);
}
BENCHMARK(BM_FgetsFdopen);

// One target event as the radar driver builds it: seven classifiers, two
// witnesses with snapshot requests, then the push and the release.
void push_event(long track)
{
  timeval now;
  gettimeofday(&now, nullptr);
  quar_auditentry *e =
      quar_auditentry_alloc2("radar-north", 3, 81, "9f1c2a4e-c1a7-11f1-8000-0242ac120002", now);
  quar_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  quar_auditentry_add_classifier2(e, "EVENT-DESTINATION", "{\"value\":\"1\"}");
  quar_auditentry_add_classifier2(e, "GEO-target", "{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
                                  static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec / 1000),
                                  static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec / 1000));
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.137154);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", 11.576124);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%ld\"}", track);
  quar_auditentry_add_classifier2(e, "message", "{\"text\":\"\"}");
  for (const char *camera : {"cam-north", "cam-east"}) {
    quar_auditentry_add_witness(e, camera);
    quar_auditentry_add_snapshot_w_retry(e, camera, 0);
  }
  quar_auditlog_push(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
}

// Pushes in batches of 1000, each ended by quar_auditlog_flush, so that the
// time covers writing the lines to the file too.
void BM_AuditPushToFile(benchmark::State &state)
{
  char path[] = "/tmp/quar-bench-audit-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || quar_auditlog_open(path) != 0) {
    state.SkipWithError("cannot open the audit log");
    return;
  }
  constexpr int kBatch = 1000;
  long track = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      push_event(++track);
    quar_auditlog_flush();
    state.PauseTiming();
    if (ftruncate(fd, 0) != 0)  // keep the file small
      state.SkipWithError("truncate failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  quar_auditlog_close();
  close(fd);
  unlink(path);
}
BENCHMARK(BM_AuditPushToFile)->Unit(benchmark::kMicrosecond);

// An audit observer that only counts, for the cost of the seam itself.
class CountingObserver : public quar_audit::AuditObserver {
 public:
  void audit_pushed(const quar_audit::PushedEntry &) noexcept override { ++seen; }
  long seen = 0;
};

// The pushing thread's share alone: building the entry and queueing it;
// with argument 1 an audit observer is added (argument 0: none, the cost
// of a push when nobody observes).
void BM_AuditBuildAndPush(benchmark::State &state)
{
  char path[] = "/tmp/quar-bench-audit-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || quar_auditlog_open(path) != 0) {
    state.SkipWithError("cannot open the audit log");
    return;
  }
  CountingObserver observer;
  if (state.range(0) == 1)
    quar_audit::add_audit_observer(&observer);
  long track = 0;
  for (auto _ : state)
    push_event(++track);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  quar_audit::remove_audit_observer(&observer);
  quar_auditlog_close();
  close(fd);
  unlink(path);
}
BENCHMARK(BM_AuditBuildAndPush)->Arg(0)->Arg(1);

void BM_JsonMinifyClassifier(benchmark::State &state)
{
  const char text[] = "{\"value\":\"target\",\"inited_at\":\"1797951845123\",\"created\":\"1797951845999\"}";
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(quar_audit::json_minify(text, sizeof(text) - 1, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (sizeof(text) - 1)));
}
BENCHMARK(BM_JsonMinifyClassifier);

} // namespace

BENCHMARK_MAIN();
