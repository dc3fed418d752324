/*
 * The alarm rules: from track reports to alarms. It keeps a state per track
 * identity (its motion, its visits to zones, its lifecycle), and opens an
 * alarm for a track in an armed alarm zone once the zone's filters pass
 * (sightings inside, time inside, speed, distance from its first sighting),
 * unless the report lies in an exclusion zone. One alarm per track and zone
 * while it is open; a second track opens its own; a track that leaves or
 * is lost clears its alarm after the hold time, and coming back after that
 * opens a new one. Operators acknowledge alarms and shelve (disarm) zones
 * for a time. Every change comes out as an event for the alarm log.
 *
 * Not thread-safe: one thread feeds it reports, ticks and actions.
 */
#ifndef QUAR_HOST_ALARMS_ALARM_ENGINE_H
#define QUAR_HOST_ALARMS_ALARM_ENGINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "alarms/alarm.h"
#include "alarms/track_motion.h"
#include "quar/api.h"
#include "zones/zone.h"
#include "zones/zone_index.h"

namespace quar_alarms {

struct Settings {
  int64_t lost_after_ms = 10000;     // no report for this long: the track is lost
  int64_t hold_ms = 5000;            // out of the zone this long: its alarm clears
  unsigned confirm_sightings = 3;    // a track is "acquiring" below this many reports
  size_t recent_closed = 1000;       // closed alarms kept for the list
  int64_t forget_lost_after_ms = 60000;
};

enum class Lifecycle { acquiring, tracking, lost };
QUAR_API const char *lifecycle_name(Lifecycle lifecycle);

// One change of one alarm, with the alarm as it is after it.
struct AlarmEvent {
  Alarm alarm;
  StateChange change;
};

// A track that entered or left a watch zone.
struct Crossing {
  std::string zone;
  Sighting sighting;
  bool entered = true;
};

// A zone armed or disarmed by an operator, or re-armed when its time ran out.
struct ZoneChange {
  std::string zone;
  bool armed = true;
  int64_t until_ms = 0;   // the operator's setting lasts until then; 0: until changed
  int64_t ms = 0;
  std::string by;
};

struct Outcome {
  std::vector<AlarmEvent> alarms;
  std::vector<Crossing> crossings;
  std::vector<ZoneChange> zones;
  bool empty() const { return alarms.empty() && crossings.empty() && zones.empty(); }
};

struct TrackView {
  std::string device, id, number;
  Lifecycle lifecycle = Lifecycle::acquiring;
  int64_t first_ms = 0, last_ms = 0;
  unsigned long sightings = 0;
  double lat = 0, lon = 0;
  bool has_motion = false;
  double speed_mps = 0, course_deg = 0;
};

struct ZoneView {
  const quar_zones::Zone *zone = nullptr;
  bool armed = false;                 // now, all things considered
  std::optional<bool> operator_armed; // the operator's setting, while it lasts
  int64_t operator_until_ms = 0;
  size_t open_alarms = 0;
};

class QUAR_API AlarmEngine {
 public:
  AlarmEngine(std::vector<quar_zones::Zone> zones, Settings settings = {});
  ~AlarmEngine();

  // A track report.
  void report(const Sighting &s, Outcome &out);
  // Time passes: holds run out, tracks are lost, operator settings expire.
  void tick(int64_t now_ms, Outcome &out);

  // Operator actions; false with the reason when refused.
  bool acknowledge(const std::string &alarm_id, const std::string &by, const std::string &note, int64_t now_ms,
                   Outcome &out, std::string &why);
  // Arms (on) or disarms (off) a zone for seconds (0: until changed again).
  bool arm(const std::string &zone, bool on, int64_t seconds, const std::string &by, int64_t now_ms, Outcome &out,
           std::string &why);

  // New zones (a reload): open alarms of zones that remain stay open; those
  // of zones that are gone are cleared by "reload".
  void set_zones(std::vector<quar_zones::Zone> zones, int64_t now_ms, Outcome &out);
  // An open alarm known from before (the alarm log at start).
  void restore(const Alarm &alarm);

  // Open alarms (oldest first), then recently closed ones (newest first).
  std::vector<Alarm> alarms() const;
  const Alarm *find(const std::string &alarm_id) const;
  // Calls fn for each active alarm (acknowledged or not), without copies.
  void for_each_active(const std::function<void(const Alarm &)> &fn) const;
  std::vector<TrackView> tracks(int64_t now_ms) const;
  // One track by its identity.
  std::optional<TrackView> track(const std::string &track_id, int64_t now_ms) const;
  std::vector<ZoneView> zones(int64_t now_ms) const;
  const std::vector<quar_zones::Zone> &zone_list() const { return zones_; }

 private:
  struct Visit {
    unsigned sightings = 0;
    int64_t since_ms = 0;
  };
  struct Track {
    std::string device, id, number;
    TrackMotion motion;
    bool lost = false;
    std::map<size_t, Visit> visits;   // by zone index, the zones it is in now
  };
  struct Override {
    bool armed = true;
    int64_t until_ms = 0;
  };

  bool zone_armed(size_t zone, int64_t now_ms) const;
  TrackView view_of(const Track &track, int64_t now_ms) const;
  bool filters_pass(const quar_zones::Zone &zone, const Track &track, const Visit &visit, int64_t now_ms) const;
  Alarm &open_alarm(size_t zone, const Track &track, const Sighting &s, Outcome &out);
  void change(Alarm &alarm, AlarmState to, int64_t ms, const std::string &by, const std::string &note, Outcome &out);
  void clear(const std::string &key, int64_t ms, const std::string &by, const std::string &note, Outcome &out);
  void retire(Alarm &&alarm);
  bool has_active(const std::string &track_id) const;
  static std::string key_of(const std::string &track_id, const std::string &zone);
  // The same key in a text of the engine's that keeps its buffer (for
  // lookups on every report); valid until the next call.
  const std::string &scratch_key(const std::string &track_id, const std::string &zone);

  std::vector<quar_zones::Zone> zones_;
  std::unique_ptr<quar_zones::ZoneIndex> index_;
  std::unordered_map<std::string, Override> overrides_;   // by zone name
  Settings settings_;
  std::unordered_map<std::string, Track> tracks_;         // by identity
  std::map<std::string, Alarm> active_;                   // by track identity and zone
  std::map<std::string, Alarm> cleared_unacked_;          // by alarm identity
  std::deque<Alarm> closed_;                              // newest first
  std::vector<size_t> covering_;                          // scratch
  std::string prefix_, key_;                              // scratch
};

} // namespace quar_alarms

#endif // QUAR_HOST_ALARMS_ALARM_ENGINE_H
