// The track picture: live tracks and their trails from pushed entries,
// with an index by last report (time-out, room for new tracks) and one by
// change (the changes since a version).
#include "picture/track_picture.h"

#include <algorithm>
#include <cstring>

namespace quar_picture {

namespace {

// A radar's key among the live counts: a remote site's radars apart from
// this quar's own and from another site's of the same name.
std::string radar_key(const Track &t) { return t.site.empty() ? t.device : t.site + "/" + t.device; }

} // namespace

// The identity breaks ties because the set takes two entries that compare equal for the same one:
// without it, of two tracks last reported in the same millisecond just one could be held.
bool TrackPicture::ByLastReport::operator()(const Entry *a, const Entry *b) const
{
  if (a->track.last_ms != b->track.last_ms)
    return a->track.last_ms < b->track.last_ms;
  return a->track.id > b->track.id;
}

// A trail keeps at least two positions whatever was asked for, since trail_motion needs two to
// tell speed and course.
TrackPicture::TrackPicture(size_t trail_length, int64_t timeout_ms)
    : trail_length_(std::max<size_t>(trail_length, 2)), timeout_ms_(timeout_ms)
{
  // Room for the full number of tracks from the start, so the table does not rehash under the lock
  // as it fills.
  tracks_.reserve(kMaxTracks);
}

// Takes the track out of both indexes, its radar's count and the table, and records its identity
// under a new version for changes_since. The caller holds the lock, and the iterator must be a
// valid one.
void TrackPicture::remove_locked(std::unordered_map<std::string, Entry>::iterator it)
{
  Entry &e = it->second;
  // The indexes point into the table's entry, so they let go of it before it is erased below.
  by_time_.erase(e.by_time);
  by_change_.erase(e.by_change);
  auto radar = live_by_radar_.find(radar_key(e.track));
  // A radar whose count falls to zero leaves the map, so radars() lists no radar there without
  // live tracks.
  if (radar != live_by_radar_.end() && --radar->second == 0)
    live_by_radar_.erase(radar);
  ++version_;
  // When the record of removals is full the oldest is dropped and its version becomes the floor.
  // If that was version 5, a reader at 5 has already seen it go, but one at 4 must take a
  // snapshot.
  if (removals_.size() >= kMaxRemovals) {
    removals_floor_ = removals_.front().first;
    removals_.pop_front();
  }
  removals_.emplace_back(version_, std::move(e.track.id));
  tracks_.erase(it);
}

// Fills r without touching the picture, so callers run it before they take the lock. The id and
// device stay pointers into the entry, which must outlive the report.
bool TrackPicture::read_report(const quar_audit::PushedEntry &entry, Report *r)
{
  if (!entry.classifier_number("GEO-lat", &r->lat) || !entry.classifier_number("GEO-lng", &r->lon))
    return false;
  if (r->lat < -90 || r->lat > 90)
    return false;
  r->id = entry.id();
  r->device = entry.device();
  if (!r->id || !r->device)
    return false;
  r->ms = entry.time_ms();
  // Batch slots are reused, and the swap in apply_locked leaves a track's former number in them. A
  // report without a number still counts.
  r->number.clear();
  entry.classifier_value("GEO-Pathfinder-trackid", &r->number);
  r->witnesses.resize(entry.witness_count());
  for (size_t i = 0; i < r->witnesses.size(); ++i) {
    const char *w = entry.witness(i);
    r->witnesses[i] = w ? w : "";
  }
  return true;
}

// The keys of a track report, without reading their values.
bool TrackPicture::looks_like_report(const quar_audit::PushedEntry &entry)
{
  if (!entry.id() || !entry.device())
    return false;
  bool lat = false, lon = false;
  const size_t n = entry.classifier_count();
  for (size_t i = 0; i < n && !(lat && lon); ++i) {
    const char *key = entry.classifier_key(i);
    if (!key)
      continue;
    lat = lat || std::strcmp(key, "GEO-lat") == 0;
    lon = lon || std::strcmp(key, "GEO-lng") == 0;
  }
  return lat && lon;
}

// Finds or makes the track and updates all but its number, witnesses, trail and motion, which
// apply_locked adds. The caller holds the lock.
TrackPicture::Entry &TrackPicture::reported_locked(const char *id, const char *device, int64_t ms,
                                                   const std::string &site)
{
  key_.assign(id);
  auto it = tracks_.find(key_);
  if (it == tracks_.end()) {
    // Room is made before the insertion, so the table never holds more than kMaxTracks; the first
    // in by_time_ is the least recently reported.
    if (tracks_.size() >= kMaxTracks)
      remove_locked(tracks_.find((*by_time_.begin())->track.id));
    it = tracks_.try_emplace(key_).first;
    Entry &e = it->second;
    // Identity and time are set before the entry joins by_time_, whose order reads both. The
    // table's entries keep their address when it grows, so the indexes can hold pointers to them.
    e.track.id = key_;
    e.track.first_ms = ms;
    e.track.last_ms = ms;
    e.by_time = by_time_.insert(&e).first;
    e.by_change = by_change_.insert(by_change_.end(), &e);
  } else {
    // Splicing moves the list node itself, so the stored by_change iterator stays valid.
    by_change_.splice(by_change_.end(), by_change_, it->second.by_change);
  }
  Entry &e = it->second;
  Track &t = e.track;
  // A track taken over by another radar or site moves from the one count to the other. A new track
  // has an empty device and so no former count to lower.
  if (t.device != device || t.site != site) {
    if (!t.device.empty()) {
      auto radar = live_by_radar_.find(radar_key(t));
      if (radar != live_by_radar_.end() && --radar->second == 0)
        live_by_radar_.erase(radar);
    }
    t.device = device;
    t.site = site;
    ++live_by_radar_[radar_key(t)];
  }
  // A late report does not move the time back. The entry is taken out of the set while last_ms
  // changes, because altering it in place would break the set's order.
  if (ms > t.last_ms) {
    auto node = by_time_.extract(e.by_time);
    t.last_ms = ms;
    e.by_time = by_time_.insert(std::move(node)).position;
  }
  ++t.reports;
  // The list's back now holds the highest version, which changes_since relies on.
  t.version = ++version_;
  return e;
}

void TrackPicture::apply_locked(Report &r)
{
  Track &t = reported_locked(r.id, r.device, r.ms, r.site).track;
  // Swaps instead of copying; the report is left with the track's former values.
  t.number.swap(r.number);
  t.witnesses.swap(r.witnesses);
  t.trail.push_back(TrackPoint{r.lat, r.lon, r.ms});
  while (t.trail.size() > trail_length_)
    t.trail.pop_front();
  // Worked out after trimming, from the positions kept. When it is false, speed and course keep
  // their earlier values, so readers must look at has_motion first.
  t.has_motion = trail_motion(t.trail, &t.speed_mps, &t.course_deg);
}

bool TrackPicture::take(const quar_audit::PushedEntry &entry)
{
  Report r;
  if (!read_report(entry, &r))
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  apply_locked(r);
  return true;
}

size_t TrackPicture::take_batch(quar_auditentry *const *entries, size_t count)
{
  // From the newest back: which entries are among the last trail_length of
  // their track in this batch (their positions stay in its trail).
  whole_.assign(count, 0);
  later_.clear();
  // With a trail length of 2 and five reports of one track, the last two are marked 1 and the
  // first three stay 0, to be counted without reading their values.
  for (size_t i = count; i-- > 0;) {
    quar_audit::PushedEntry view(entries[i]);
    if (!looks_like_report(view))
      whole_[i] = 2;  // not a report
    else if (++later_[std::string_view(view.id())] <= trail_length_)
      whole_[i] = 1;
  }
  // Their values are read before the lock.
  if (reports_.size() < count)
    reports_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (!whole_[i])
      continue;
    quar_audit::PushedEntry view(entries[i]);
    if (!read_report(view, &reports_[i]))
      whole_[i] = 2;  // not a report
  }
  size_t taken = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Oldest first, so versions and trails follow push order.
  for (size_t i = 0; i < count; ++i) {
    if (whole_[i] == 1) {
      apply_locked(reports_[i]);
      ++taken;
    } else if (whole_[i] == 0) {
      quar_audit::PushedEntry view(entries[i]);
      // Only counts the report: first and last time, number of reports and version move on as with
      // take.
      reported_locked(view.id(), view.device(), view.time_ms());
      ++taken;
    }
  }
  return taken;
}

// Empties the number and witnesses out of the caller's reports by swapping; id and device are
// borrowed from them for the call.
void TrackPicture::take_remote(std::vector<RemoteReport> &reports)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (RemoteReport &remote : reports) {
    Report r;
    r.id = remote.id.c_str();
    r.device = remote.device.c_str();
    r.site = remote.site;
    r.ms = remote.ms;
    r.lat = remote.lat;
    r.lon = remote.lon;
    r.number.swap(remote.number);
    r.witnesses.swap(remote.witnesses);
    apply_locked(r);
  }
}

// The oldest report comes first, so the loop can stop at the first track still in time. A track
// exactly timeout_ms_ old stays.
void TrackPicture::expire_locked(int64_t now_ms)
{
  while (!by_time_.empty() && now_ms - (*by_time_.begin())->track.last_ms > timeout_ms_)
    remove_locked(tracks_.find((*by_time_.begin())->track.id));
}

void TrackPicture::expire(int64_t now_ms)
{
  std::lock_guard<std::mutex> lock(mutex_);
  expire_locked(now_ms);
}

// Counts what is held without expiring first, so tracks past the time-out may be included.
size_t TrackPicture::size()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return tracks_.size();
}

uint64_t TrackPicture::version()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

Snapshot TrackPicture::snapshot(int64_t now_ms)
{
  Snapshot out;
  std::lock_guard<std::mutex> lock(mutex_);
  expire_locked(now_ms);
  out.version = version_;
  out.tracks.reserve(tracks_.size());
  for (auto it = by_time_.rbegin(); it != by_time_.rend(); ++it)
    out.tracks.push_back((*it)->track);
  return out;
}

// Expires first, so tracks that go in this very call are among the removals and in the version
// returned.
Changes TrackPicture::changes_since(uint64_t since, int64_t now_ms)
{
  Changes out;
  std::lock_guard<std::mutex> lock(mutex_);
  expire_locked(now_ms);
  out.version = version_;
  if (since >= version_)
    return out;
  if (since < removals_floor_) {
    out.complete = false;
    return out;
  }
  // Versions rise along by_change_, so walking back from the end visits little more than what
  // changed. With versions 5, 8, 10 and since 7 it stops at 8.
  auto first = by_change_.end();
  while (first != by_change_.begin() && (*std::prev(first))->track.version > since)
    --first;
  for (auto it = first; it != by_change_.end(); ++it)
    out.changed.push_back((*it)->track);
  // Finds the first removal with a version above since; removals_ is in version order.
  auto gone = std::upper_bound(removals_.begin(), removals_.end(), since,
                               [](uint64_t v, const auto &removal) { return v < removal.first; });
  for (; gone != removals_.end(); ++gone)
    out.removed.push_back(gone->second);
  return out;
}

std::optional<Track> TrackPicture::track(const std::string &id, int64_t now_ms)
{
  std::lock_guard<std::mutex> lock(mutex_);
  expire_locked(now_ms);
  auto it = tracks_.find(id);
  if (it == tracks_.end())
    return std::nullopt;
  return it->second.track;
}

void TrackPicture::for_each_track(int64_t now_ms, const std::function<void(const Track &)> &fn)
{
  std::lock_guard<std::mutex> lock(mutex_);
  expire_locked(now_ms);
  for (auto it = by_time_.rbegin(); it != by_time_.rend(); ++it)
    fn((*it)->track);
}

std::vector<Radar> TrackPicture::radars(int64_t now_ms)
{
  std::unordered_map<std::string, size_t> live;
  {
    // The counts are copied so that the lock is not held while the device positions are fetched.
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(now_ms);
    live = live_by_radar_;
  }
  std::vector<Radar> out;
  for (auto &position : quar_runtime::device_positions()) {
    Radar r;
    auto it = live.find(position.id);
    if (it != live.end()) {
      r.live_tracks = it->second;
      // Taken out once matched, so what remains are the radars without a position entry, among
      // them remote ones under SITE/DEVICE.
      live.erase(it);
    }
    r.position = std::move(position);
    out.push_back(std::move(r));
  }
  // The map has no order of its own; sorting by id keeps the list steady from call to call.
  std::vector<std::pair<std::string, size_t>> others(live.begin(), live.end());
  std::sort(others.begin(), others.end());
  for (auto &[id, count] : others) {
    Radar r;
    r.position.id = id;
    r.live_tracks = count;
    out.push_back(std::move(r));
  }
  return out;
}

} // namespace quar_picture
