/*
 * The track picture: the live state of every track the radars report,
 * built from the audit entries they push (device, identity, time, GEO-lat,
 * GEO-lng, GEO-Pathfinder-trackid, witnesses), and of the radars that
 * report them. Each track keeps its last positions (no more than asked
 * for), its speed and course, and goes once it has not been reported for
 * the track time-out; past kMaxTracks the least recently reported goes.
 *
 * One writer (the picture's feed) and any number of readers: a snapshot of
 * the live tracks, the changes since a version a reader saw, one track by
 * identity, the radars. Every change (a report taken, a track gone) moves
 * the picture's version on by one.
 */
#ifndef QUAR_HOST_PICTURE_TRACK_PICTURE_H
#define QUAR_HOST_PICTURE_TRACK_PICTURE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audit/audit_observer.h"
#include "picture/trail_motion.h"
#include "quar/api.h"
#include "runtime/device_positions.h"

namespace quar_picture {

struct Track {
  std::string id;      // the track's identity (the entry's id)
  std::string site;    // the site whose radar reports it (a picture fed from the bus); empty: this quar's own
  std::string device;  // the radar that reports it
  std::string number;  // GEO-Pathfinder-trackid as reported
  int64_t first_ms = 0, last_ms = 0;
  long reports = 0;
  std::vector<std::string> witnesses;
  std::deque<TrackPoint> trail;  // oldest first; the last is the current position
  // Derived from the last positions; false when they do not tell.
  bool has_motion = false;
  double speed_mps = 0, course_deg = 0;
  uint64_t version = 0;  // the picture's version after the track's last report
};

// A track report that came from elsewhere (another quar's audit line, read
// from the bus), tagged with the site that made it.
struct RemoteReport {
  std::string site, id, device, number;
  int64_t ms = 0;
  double lat = 0, lon = 0;
  std::vector<std::string> witnesses;
};

// The report an audit line (JSON, as the audit log writes it) holds;
// false when it is not a track report.
QUAR_API bool remote_report_of(const std::string &line, const std::string &site, RemoteReport *report);

// The live tracks at one version, newest report first.
struct Snapshot {
  uint64_t version = 0;
  std::vector<Track> tracks;
};

// What changed after a version. A reader applies removed, then changed (a
// track may have gone and come back under the same identity).
struct Changes {
  uint64_t version = 0;  // the picture's version now: the next call's since
  // False when the picture no longer knows every track that went since
  // then (too many went): the reader takes a snapshot instead.
  bool complete = true;
  std::vector<Track> changed;        // reported after since, oldest change first
  std::vector<std::string> removed;  // identities gone after since
};

// A radar as the picture sees it: where it is (runtime/device_positions.h)
// and how many live tracks it reports.
struct Radar {
  quar_runtime::DevicePosition position;  // its id, and whether and where it is known
  size_t live_tracks = 0;
};

class QUAR_API TrackPicture {
 public:
  TrackPicture(size_t trail_length, int64_t timeout_ms);
  TrackPicture(const TrackPicture &) = delete;
  TrackPicture &operator=(const TrackPicture &) = delete;

  // Takes one pushed entry; entries without a position are not tracks.
  // Returns true when it was a track report.
  bool take(const quar_audit::PushedEntry &entry);
  // Takes entries in push order under one lock, as take would one by one,
  // with less work: a report followed in the batch by trail_length later
  // reports of its track is only counted (its position would leave the
  // trail at once), its values not read. The picture's one writer calls
  // it. Returns the track reports among them.
  size_t take_batch(quar_auditentry *const *entries, size_t count);
  // Takes reports from elsewhere, in order, as take would.
  void take_remote(std::vector<RemoteReport> &reports);

  // The reads below first forget the tracks not reported within the
  // time-out at now_ms.
  Snapshot snapshot(int64_t now_ms);
  std::vector<Track> tracks(int64_t now_ms) { return snapshot(now_ms).tracks; }
  Changes changes_since(uint64_t version, int64_t now_ms);
  std::optional<Track> track(const std::string &id, int64_t now_ms);
  // Calls fn for each live track, newest report first, without copying
  // them: under the picture's lock, so fn must be quick and must not call
  // the picture.
  void for_each_track(int64_t now_ms, const std::function<void(const Track &)> &fn);
  // Every radar with a position entry, in start order, then any other that
  // reports live tracks.
  std::vector<Radar> radars(int64_t now_ms);

  // Forgets tracks not reported within the time-out.
  void expire(int64_t now_ms);
  size_t size();
  uint64_t version();

  size_t trail_length() const { return trail_length_; }
  int64_t timeout_ms() const { return timeout_ms_; }

  // The most tracks kept at once; past it the least recently reported goes.
  static constexpr size_t kMaxTracks = 20000;
  // The most identities of tracks gone that changes_since can still tell.
  static constexpr size_t kMaxRemovals = 20000;

 private:
  struct Entry;
  // Tracks by last report, oldest first (ties: the larger identity first,
  // so that walking it backwards gives the newest first, identities in
  // order).
  struct ByLastReport {
    bool operator()(const Entry *a, const Entry *b) const;
  };
  struct Entry {
    Track track;
    std::set<Entry *, ByLastReport>::iterator by_time;
    std::list<Entry *>::iterator by_change;
  };

  // A report's values, read from its entry.
  struct Report {
    const char *id = nullptr, *device = nullptr;
    std::string site;
    int64_t ms = 0;
    double lat = 0, lon = 0;
    std::string number;
    std::vector<std::string> witnesses;
  };
  static bool read_report(const quar_audit::PushedEntry &entry, Report *r);
  static bool looks_like_report(const quar_audit::PushedEntry &entry);
  // The track of a report, made when new (room made first), its device,
  // last report time, count and version set; moved to the back of the
  // order of change.
  Entry &reported_locked(const char *id, const char *device, int64_t ms, const std::string &site = {});
  void apply_locked(Report &r);
  void expire_locked(int64_t now_ms);
  void remove_locked(std::unordered_map<std::string, Entry>::iterator it);

  const size_t trail_length_;
  const int64_t timeout_ms_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> tracks_;  // by identity
  std::set<Entry *, ByLastReport> by_time_;
  std::list<Entry *> by_change_;  // least recently changed first
  std::deque<std::pair<uint64_t, std::string>> removals_;  // (version, identity), oldest first
  uint64_t removals_floor_ = 0;  // removals up to this version are no longer kept
  std::unordered_map<std::string, size_t> live_by_radar_;
  uint64_t version_ = 0;
  std::string key_;  // the identity looked up
  // take_batch's own (the one writer's): kept between batches.
  std::vector<char> whole_;
  std::vector<Report> reports_;
  std::unordered_map<std::string_view, size_t> later_;
};

} // namespace quar_picture

#endif // QUAR_HOST_PICTURE_TRACK_PICTURE_H
