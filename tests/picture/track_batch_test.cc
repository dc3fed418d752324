// Entries taken as a batch leave the picture exactly as taken one by one:
// the same tracks, counts, times, trails, motion, numbers, witnesses and
// radars, whatever the batch size, with reports that only count, entries
// without a position, a track handed to another radar, late reports.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_observer.h"
#include "picture/track_picture.h"
#include "quar/audit.h"
#include "quar/refobj.h"

namespace {

using quar_picture::Track;
using quar_picture::TrackPicture;

constexpr int64_t t0 = 1798000000000;

// With position false, lat and lon are not written to the entry; an empty witness adds none.
struct Push {
  std::string id, device, number, witness;
  int64_t ms;
  double lat, lon;
  bool position;
};

// The caller holds the returned reference and has to drop it, which the test does after the last
// picture has read the entries.
quar_auditentry *make(const Push &p)
{
  quar_auditentry *e = quar_auditentry_alloc2(
      p.device.c_str(), 3, 81, p.id.c_str(),
      timeval{static_cast<time_t>(p.ms / 1000), static_cast<suseconds_t>(p.ms % 1000 * 1000)});
  if (p.position) {
    quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", p.lat);
    quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", p.lon);
  }
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%s\"}", p.number.c_str());
  if (!p.witness.empty())
    quar_auditentry_add_witness(e, p.witness.c_str());
  return e;
}

// A deterministic mix: five tracks on two radars, some reported in bursts.
std::vector<Push> pushes()
{
  std::vector<Push> out;
  // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every run and platform.
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (int i = 0; i < 400; ++i) {
    // The lowest bits of such a generator repeat after a few steps, so they are shifted out before
    // the modulo.
    const int track = (next() >> 8) % 5;
    Push p;
    p.id = "track-" + std::to_string(track);
    p.device = track == 4 && i > 200 ? "radar-b" : "radar-a";  // track 4 changes radar
    // Track 4, for instance, carries 40, 41 or 42, so batches also have to agree on which number a
    // track ends up with.
    p.number = std::to_string(track * 10 + (i % 3));
    p.witness = i % 7 == 0 ? "" : "cam-" + std::to_string(i % 2);
    // Entries are 250 ms apart, so a late one goes back 20 steps.
    p.ms = t0 + i * 250 - (i % 11 == 0 ? 5000 : 0);  // now and then a late report
    p.lat = 48 + track * 0.01 + i * 1e-5;
    p.lon = 11 + i * 2e-5;
    // Without a position, an odd i such as 13 keeps its track's id, while an even one such as 26
    // becomes event-26. Such events must not turn into tracks: the test expects just the five.
    p.position = i % 13 != 0 || track == 2;
    if (!p.position)
      p.id = i % 2 ? p.id : "event-" + std::to_string(i);  // a track's own, or another event
    out.push_back(p);
  }
  return out;
}

void expect_same(const std::vector<Track> &want, const std::vector<Track> &got, const std::string &how)
{
  // A failed ASSERT leaves only this function: it protects the indexing below, and the caller goes
  // on with the next batch size.
  ASSERT_EQ(want.size(), got.size()) << how;
  for (size_t i = 0; i < want.size(); ++i) {
    const Track &a = want[i], &b = got[i];
    EXPECT_EQ(a.id, b.id) << how;
    EXPECT_EQ(a.device, b.device) << how << " " << a.id;
    EXPECT_EQ(a.number, b.number) << how << " " << a.id;
    EXPECT_EQ(a.first_ms, b.first_ms) << how << " " << a.id;
    EXPECT_EQ(a.last_ms, b.last_ms) << how << " " << a.id;
    EXPECT_EQ(a.reports, b.reports) << how << " " << a.id;
    EXPECT_EQ(a.witnesses, b.witnesses) << how << " " << a.id;
    ASSERT_EQ(a.trail.size(), b.trail.size()) << how << " " << a.id;
    for (size_t k = 0; k < a.trail.size(); ++k) {
      EXPECT_EQ(a.trail[k].ms, b.trail[k].ms) << how << " " << a.id << " point " << k;
      EXPECT_EQ(a.trail[k].lat, b.trail[k].lat) << how << " " << a.id << " point " << k;
    }
    EXPECT_EQ(a.has_motion, b.has_motion) << how << " " << a.id;
    // Speed and course are compared without a tolerance, so a batch that did its arithmetic in
    // another order could already fail here.
    EXPECT_EQ(a.speed_mps, b.speed_mps) << how << " " << a.id;
    EXPECT_EQ(a.course_deg, b.course_deg) << how << " " << a.id;
  }
}

TEST(PictureBatch, ABatchLeavesThePictureAsOneByOne)
{
  const std::vector<Push> all = pushes();
  std::vector<quar_auditentry *> entries;
  for (const Push &p : all)
    entries.push_back(make(p));
  // This is 250 ms after the last entry, i = 399, which is not a late one.
  const int64_t now = t0 + 400 * 250;

  TrackPicture one_by_one(4, 3600000);
  size_t reports = 0;
  for (quar_auditentry *e : entries) {
    quar_audit::PushedEntry view(e);
    reports += one_by_one.take(view);
  }
  const std::vector<Track> want = one_by_one.tracks(now);
  ASSERT_EQ(want.size(), 5u);

  // Sizes that don't divide 400 also test a shorter last batch: with 64 the last one starts at 384
  // and holds 16.
  for (size_t batch : {1u, 2u, 3u, 5u, 8u, 64u, 400u}) {
    TrackPicture batched(4, 3600000);
    size_t taken = 0;
    for (size_t at = 0; at < entries.size(); at += batch)
      taken += batched.take_batch(entries.data() + at, std::min(batch, entries.size() - at));
    const std::string how = "batches of " + std::to_string(batch);
    EXPECT_EQ(taken, reports) << how;
    expect_same(want, batched.tracks(now), how);
    // Vectors compare element by element, so the radars have to come in the same order too.
    std::vector<std::pair<std::string, size_t>> a, b;
    for (const auto &r : one_by_one.radars(now))
      a.emplace_back(r.position.id, r.live_tracks);
    for (const auto &r : batched.radars(now))
      b.emplace_back(r.position.id, r.live_tracks);
    EXPECT_EQ(a, b) << how;
  }
  for (quar_auditentry *e : entries)
    __refo_ref(e, -1, "", QUAR_LOCATION);
}

} // namespace
