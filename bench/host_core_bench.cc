// Host core costs: container lookup by key (against a mutex-guarded
// unordered_map), a formatted text-buffer append, and UUID generation.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/refobj.h"
#include "quar/strings.h"
#include "quar/uuid.h"

namespace {

constexpr int kObjects = 1000;
constexpr unsigned int kBuckets = 256;

struct Track {
  int64_t number;
  double distance;
};

int64_t track_hash(const void *arg, int flags)
{
  return (flags & QUAR_REFO_SEARCH_KEY) ? *static_cast<const int64_t *>(arg) : static_cast<const Track *>(arg)->number;
}

int track_cmp(void *obj, void *arg, int flags)
{
  int64_t key = (flags & QUAR_REFO_SEARCH_KEY) ? *static_cast<int64_t *>(arg) : static_cast<Track *>(arg)->number;
  return static_cast<Track *>(obj)->number == key ? (QUAR_REFO_CMP_MATCH | QUAR_REFO_CMP_STOP) : 0;
}

// Lookup by key in a container made with 256 buckets (the track table's
// hint) holding state.range(0) objects: 1,000, 100,000 and 2,000,000.
void BM_ContainerFindByKey(benchmark::State &state)
{
  const int64_t objects = state.range(0);
  struct refo_container *c =
      __refo_container_alloc_hash(0, 0, kBuckets, track_hash, nullptr, track_cmp, "bench", QUAR_LOCATION);
  for (int64_t i = 0; i < objects; ++i) {
    auto *t = static_cast<Track *>(refo_alloc(sizeof(Track), nullptr, 0, "track"));
    t->number = i;
    __refo_link(c, t, 0, "bench", QUAR_LOCATION);
    refo_cleanup(t, "bench");
  }
  int64_t key = 0;
  for (auto _ : state) {
    void *found = __refo_find(c, &key, QUAR_REFO_SEARCH_KEY, "bench", QUAR_LOCATION);
    benchmark::DoNotOptimize(found);
    refo_cleanup(found, "bench");
    key = (key + 379) % objects;
  }
  refo_cleanup(c, "bench");
}
BENCHMARK(BM_ContainerFindByKey)->Arg(kObjects)->Arg(100000)->Arg(2000000);

// Baseline: the same lookup in a std::unordered_map behind a mutex, with
// the reference taken and dropped as the container does.
void BM_BaselineUnorderedMapFind(benchmark::State &state)
{
  const int64_t objects = state.range(0);
  std::mutex mutex;
  std::unordered_map<int64_t, Track *> map;
  map.reserve(kBuckets);
  std::vector<Track *> owned;
  for (int64_t i = 0; i < objects; ++i) {
    auto *t = static_cast<Track *>(refo_alloc(sizeof(Track), nullptr, 0, "track"));
    t->number = i;
    map.emplace(i, t);
    owned.push_back(t);
  }
  int64_t key = 0;
  for (auto _ : state) {
    Track *found = nullptr;
    {
      std::lock_guard lock(mutex);
      auto it = map.find(key);
      if (it != map.end()) {
        found = it->second;
        refo_ref(found, +1, "bench");
      }
    }
    benchmark::DoNotOptimize(found);
    refo_cleanup(found, "bench");
    key = (key + 379) % objects;
  }
  for (Track *t : owned)
    refo_cleanup(t, "bench");
}
BENCHMARK(BM_BaselineUnorderedMapFind)->Arg(kObjects)->Arg(100000)->Arg(2000000);

// One short formatted field appended to a 128-byte buffer, reset every 8
// appends so the buffer stays at its created size.
void BM_QuarStrAppendField(benchmark::State &state)
{
  struct quar_str *buf = quar_str_create(128);
  int n = 0;
  for (auto _ : state) {
    if ((n++ & 7) == 0)
      quar_str_reset(buf);
    benchmark::DoNotOptimize(quar_str_append(&buf, 0, "%s=%.6f,", "lat", 48.137154));
  }
  quar_free(buf);
}
BENCHMARK(BM_QuarStrAppendField);

// Appends that keep growing the buffer from 128 bytes (freed every 4096).
void BM_QuarStrAppendGrowing(benchmark::State &state)
{
  struct quar_str *buf = quar_str_create(128);
  int n = 0;
  for (auto _ : state) {
    if (++n == 4096) {
      quar_free(buf);
      buf = quar_str_create(128);
      n = 0;
    }
    benchmark::DoNotOptimize(quar_str_append(&buf, 0, "%s=%d,", "track", n));
  }
  quar_free(buf);
}
BENCHMARK(BM_QuarStrAppendGrowing);

void BM_UuidGenerateAndFree(benchmark::State &state)
{
  struct timeval when = {1766570400, 123456};
  for (auto _ : state) {
    struct quar_uuid *uuid = quar_uuid_generate_time(&when);
    benchmark::DoNotOptimize(uuid);
    quar_free(uuid);
  }
}
BENCHMARK(BM_UuidGenerateAndFree);

void BM_UuidGenerateToStrFree(benchmark::State &state)
{
  struct timeval when = {1766570400, 123456};
  char text[QUAR_UUID_STR_LEN];
  for (auto _ : state) {
    struct quar_uuid *uuid = quar_uuid_generate_time(&when);
    benchmark::DoNotOptimize(quar_uuid_to_str(uuid, text, sizeof text));
    quar_free(uuid);
  }
}
BENCHMARK(BM_UuidGenerateToStrFree);

// The per-report debug test of a sensor: a lookup among a few set names.
void BM_DebugGetByModule(benchmark::State &state)
{
  quar_debug_set_by_module("mod_sensor_pathfinder", 3);
  quar_debug_set_by_module("nmea.cc", 1);
  quar_debug_set_by_module("runtime.cc", 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(quar_debug_get_by_module("mod_sensor_pathfinder.cc"));
  quar_debug_clear_modules();
}
BENCHMARK(BM_DebugGetByModule);

} // namespace

BENCHMARK_MAIN();
