// The track picture's cost per report with 20,000 tracks kept: a report of
// a known track (the baseline) against a new track that makes room by
// forgetting the least recently reported one, and the reads.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audit/audit_observer.h"
#include "picture/track_picture.h"
#include "quar/audit.h"
#include "quar/refobj.h"

namespace {

using quar_picture::TrackPicture;

constexpr int64_t kT0 = 1798000000000;

quar_auditentry *make_entry(const std::string &id, int64_t ms)
{
  quar_auditentry *e = quar_auditentry_alloc2(
      "radar-a", 3, 81, id.c_str(), timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)});
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.1 + (ms % 1000) * 1e-6);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", 11.5);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"7\"}");
  quar_auditentry_add_witness(e, "cam-1");
  return e;
}

void take(TrackPicture &picture, quar_auditentry *e)
{
  quar_audit::PushedEntry view(e);
  benchmark::DoNotOptimize(picture.take(view));
}

// A picture holding its most tracks, the last reported at kT0 + count.
void fill(TrackPicture &picture)
{
  for (size_t i = 0; i < TrackPicture::kMaxTracks; ++i) {
    quar_auditentry *e = make_entry("track-" + std::to_string(i), kT0 + static_cast<int64_t>(i));
    take(picture, e);
    __refo_ref(e, -1, "", QUAR_LOCATION);
  }
}

// Reports cycle over prepared entries of tracks the picture holds.
void BM_PictureReportOfAKnownTrack(benchmark::State &state)
{
  TrackPicture picture(20, 24 * 3600 * 1000);
  fill(picture);
  std::vector<quar_auditentry *> entries;
  for (int i = 0; i < 1000; ++i)
    entries.push_back(make_entry("track-" + std::to_string(i * 20), kT0 + 100000 + i));
  size_t next = 0;
  for (auto _ : state) {
    take(picture, entries[next]);
    next = next + 1 == entries.size() ? 0 : next + 1;
  }
  for (auto *e : entries)
    __refo_ref(e, -1, "", QUAR_LOCATION);
}
BENCHMARK(BM_PictureReportOfAKnownTrack);

// Every report a track never seen: each forgets the least recently
// reported one to make room.
void BM_PictureNewTrackIntoAFullPicture(benchmark::State &state)
{
  TrackPicture picture(20, 24 * 3600 * 1000);
  fill(picture);
  constexpr int kPrepared = 100000;
  std::vector<quar_auditentry *> entries;
  for (int i = 0; i < kPrepared; ++i)
    entries.push_back(make_entry("new-" + std::to_string(i), kT0 + 100000 + i));
  size_t next = 0;
  for (auto _ : state) {
    if (next == entries.size()) {
      state.PauseTiming();
      for (auto *e : entries)
        __refo_ref(e, -1, "", QUAR_LOCATION);
      entries.clear();
      for (int i = 0; i < kPrepared; ++i)
        entries.push_back(make_entry("new-" + std::to_string(state.iterations()) + "-" + std::to_string(i),
                                     kT0 + 200000 + static_cast<int64_t>(state.iterations()) + i));
      next = 0;
      state.ResumeTiming();
    }
    take(picture, entries[next++]);
  }
  for (auto *e : entries)
    __refo_ref(e, -1, "", QUAR_LOCATION);
}
BENCHMARK(BM_PictureNewTrackIntoAFullPicture);

// The page's read once a second: every live track copied, newest first.
void BM_PictureSnapshotOfAFullPicture(benchmark::State &state)
{
  TrackPicture picture(20, 24 * 3600 * 1000);
  fill(picture);
  for (auto _ : state)
    benchmark::DoNotOptimize(picture.tracks(kT0 + 30000).size());
}
BENCHMARK(BM_PictureSnapshotOfAFullPicture)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
