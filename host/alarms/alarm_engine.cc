// The alarm rules: track states, alarm openings and clearings, operator
// actions.
#include "alarms/alarm_engine.h"

#include <algorithm>

#include "zones/zone_schedule.h"

namespace quar_alarms {

using quar_zones::Kind;
using quar_zones::Zone;

namespace {

// Turns track reports, clock ticks and operator actions into alarm state changes. report() updates
// the track, finds the zones that cover the point, and opens an alarm or marks an open one as out
// of its zone by setting out_since_ms; tick() later clears those whose hold has run out. A cleared
// alarm leaves active_ for closed_ if it was acknowledged, or else for cleared_unacked_ until an
// operator acknowledges it. Visits are keyed by position in zones_, alarms by track and zone name,
// so alarms can outlive a reload while visits cannot.
const char kRules[] = "quar";

bool device_counts(const Zone &zone, const std::string &device)
{
  return zone.devices.empty() || std::find(zone.devices.begin(), zone.devices.end(), device) != zone.devices.end();
}

} // namespace

const char *lifecycle_name(Lifecycle lifecycle)
{
  switch (lifecycle) {
  case Lifecycle::acquiring: return "acquiring";
  case Lifecycle::tracking: return "tracking";
  case Lifecycle::lost: return "lost";
  }
  return "lost";
}

// The index is built from the member zones_, since the parameter has been moved from by then. This
// relies on zones_ being declared before index_ in the class.
AlarmEngine::AlarmEngine(std::vector<Zone> zones, Settings settings)
    : zones_(std::move(zones)), index_(std::make_unique<quar_zones::ZoneIndex>(zones_)), settings_(settings)
{
}

AlarmEngine::~AlarmEngine() = default;

// Keys of one track stand together in the sorted map, so the first key not below the prefix tells.
// The line feed in the prefix keeps track T1 from matching the keys of T10.
bool AlarmEngine::has_active(const std::string &track_id) const
{
  const std::string prefix = track_id + '\n';
  auto it = active_.lower_bound(prefix);
  return it != active_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::string AlarmEngine::key_of(const std::string &track_id, const std::string &zone) { return track_id + '\n' + zone; }

const std::string &AlarmEngine::scratch_key(const std::string &track_id, const std::string &zone)
{
  key_.assign(track_id).push_back('\n');
  key_ += zone;
  return key_;
}

// The operator's setting wins while it lasts, then the schedule, then the zone's own flag. An
// override that has run out is ignored here even before tick() removes it.
bool AlarmEngine::zone_armed(size_t zone, int64_t now_ms) const
{
  const Zone &z = zones_[zone];
  auto o = overrides_.find(z.name);
  if (o != overrides_.end() && (o->second.until_ms == 0 || now_ms < o->second.until_ms))
    return o->second.armed;
  if (z.schedule)
    return quar_zones::armed_at(*z.schedule, now_ms / 1000);
  return z.armed;
}

bool AlarmEngine::filters_pass(const Zone &zone, const Track &track, const Visit &visit, int64_t now_ms) const
{
  if (visit.sightings < zone.min_sightings)
    return false;
  // Dwell runs from the report that began the visit: with 2 s and a visit since 1000 ms, a report
  // at 2999 fails and one at 3000 passes.
  if (static_cast<double>(now_ms - visit.since_ms) < zone.min_dwell_s * 1000)
    return false;
  const TrackMotion &m = track.motion;
  if (zone.min_speed_mps > 0 && (!m.has_motion() || m.speed_mps() < zone.min_speed_mps))
    return false;
  // A speed limit needs a speed: no track counts before it has one.
  if (zone.max_speed_mps && (!m.has_motion() || m.speed_mps() > *zone.max_speed_mps))
    return false;
  if (zone.min_displacement_m > 0 && m.displacement_m() < zone.min_displacement_m)
    return false;
  return true;
}

void AlarmEngine::change(Alarm &alarm, AlarmState to, int64_t ms, const std::string &by, const std::string &note,
                         Outcome &out)
{
  StateChange c;
  c.ms = ms;
  c.from = alarm.state;
  c.to = to;
  c.by = by;
  c.note = note;
  // The state is set and the history extended before the event is made, because the event holds a
  // copy of the alarm as it stands after the change.
  alarm.state = to;
  alarm.history.push_back(c);
  out.alarms.push_back(AlarmEvent{alarm, c});
}

Alarm &AlarmEngine::open_alarm(size_t zone, const Track &track, const Sighting &s, Outcome &out)
{
  const Zone &z = zones_[zone];
  Alarm a;
  a.id = time_ordered_uuid(s.ms);
  a.zone = z.name;
  a.severity = z.severity;
  a.opening = s;
  a.last = s;
  a.state = AlarmState::active_unacked;
  StateChange c;
  c.ms = s.ms;
  c.opened = true;
  c.to = AlarmState::active_unacked;
  c.by = kRules;
  a.history.push_back(c);
  // The alarm is moved into the map first, so the event has to copy from stored and not from a.
  Alarm &stored = active_[key_of(track.id, z.name)] = std::move(a);
  out.alarms.push_back(AlarmEvent{stored, c});
  return stored;
}

void AlarmEngine::retire(Alarm &&alarm)
{
  closed_.push_front(std::move(alarm));
  while (closed_.size() > settings_.recent_closed)
    closed_.pop_back();
}

// An acknowledged alarm is done and closes; one nobody has acknowledged moves to cleared_unacked_,
// now keyed by its id, and waits for acknowledge(). An unknown key does nothing.
void AlarmEngine::clear(const std::string &key, int64_t ms, const std::string &by, const std::string &note,
                        Outcome &out)
{
  auto it = active_.find(key);
  if (it == active_.end())
    return;
  Alarm alarm = std::move(it->second);
  active_.erase(it);
  if (alarm.state == AlarmState::active_acked) {
    change(alarm, AlarmState::closed, ms, by, note, out);
    retire(std::move(alarm));
  } else {
    change(alarm, AlarmState::cleared_unacked, ms, by, note, out);
    cleared_unacked_[alarm.id] = std::move(alarm);
  }
}

void AlarmEngine::report(const Sighting &s, Outcome &out)
{
  Track &track = tracks_[s.track_id];
  if (track.id.empty()) {
    track.id = s.track_id;
    track.motion = TrackMotion();
  }
  track.device = s.device;
  track.number = s.track_number;
  track.lost = false;
  track.motion.add(Fix{s.lat, s.lon, s.ms});

  index_->covering(s.lon, s.lat, covering_);
  // Filtered before the exclusion test, so an exclusion zone limited to other devices does not
  // suppress this report. remove_if keeps the order, which the binary search below needs
  // ascending.
  covering_.erase(std::remove_if(covering_.begin(), covering_.end(),
                                 [&](size_t z) { return !device_counts(zones_[z], s.device); }),
                  covering_.end());
  const bool excluded = std::any_of(covering_.begin(), covering_.end(),
                                    [&](size_t z) { return zones_[z].kind == Kind::exclusion; });

  // Every open alarm of the track follows it.
  std::string &prefix = prefix_;
  prefix.assign(track.id).push_back('\n');
  // Done before the exclusion return, so an alarm shows the latest position even when the track is
  // in an exclusion zone.
  for (auto it = active_.lower_bound(prefix); it != active_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    it->second.last = s;
  if (excluded)
    return;  // counts neither in nor out

  // Zones left since the last report.
  for (auto v = track.visits.begin(); v != track.visits.end();) {
    if (std::binary_search(covering_.begin(), covering_.end(), v->first)) {
      ++v;
      continue;
    }
    const Zone &z = zones_[v->first];
    if (z.kind == Kind::watch)
      out.crossings.push_back(Crossing{z.name, s, false});
    auto a = active_.find(scratch_key(track.id, z.name));
    // Only a time of 0, meaning not out, is replaced, so a hold already running keeps its start.
    if (a != active_.end() && a->second.out_since_ms == 0)
      a->second.out_since_ms = s.ms;
    v = track.visits.erase(v);
  }

  for (size_t zi : covering_) {
    const Zone &z = zones_[zi];
    if (z.kind == Kind::exclusion)
      continue;
    // A visit that exists keeps its start time; a new one starts at this report with 0 sightings,
    // raised to 1 on the next line. Visits are counted in disarmed zones too, so a track already
    // inside can open an alarm at its first report after arming.
    auto [v, entered] = track.visits.try_emplace(zi, Visit{0, s.ms});
    ++v->second.sightings;
    if (z.kind == Kind::watch) {
      if (entered)
        out.crossings.push_back(Crossing{z.name, s, true});
      continue;
    }
    auto a = active_.find(scratch_key(track.id, z.name));
    if (a != active_.end()) {
      a->second.out_since_ms = 0;  // back before the hold ran out: the same alarm
      continue;
    }
    // Arming matters only for opening: a track with an open alarm in this zone does not get here,
    // so disarming the zone does not clear that alarm.
    if (zone_armed(zi, s.ms) && filters_pass(z, track, v->second, s.ms))
      open_alarm(zi, track, s, out);
  }
}

// With the default settings and a last report at 0 ms from inside a zone, a tick at 10000 marks
// the track lost and starts the hold of its alarm, one at 15000 clears the alarm and one at 70000
// forgets the track.
void AlarmEngine::tick(int64_t now_ms, Outcome &out)
{
  // Tracks lost, and forgotten a while after.
  for (auto t = tracks_.begin(); t != tracks_.end();) {
    Track &track = t->second;
    const int64_t silent = now_ms - track.motion.last_ms();
    if (!track.lost && silent >= settings_.lost_after_ms) {
      track.lost = true;
      for (auto &[zone, visit] : track.visits) {
        const Zone &z = zones_[zone];
        // A lost track counts as having left: the crossing carries the tick's time but the last
        // known position.
        if (z.kind == Kind::watch)
          out.crossings.push_back(Crossing{z.name, Sighting{track.device, track.id, track.number, now_ms,
                                                            track.motion.last().lat, track.motion.last().lon},
                                           false});
      }
      track.visits.clear();
      // Every open alarm of the track starts its hold, also those whose
      // visit a reload forgot or that were restored at a start.
      const std::string prefix = track.id + '\n';
      for (auto a = active_.lower_bound(prefix);
           a != active_.end() && a->first.compare(0, prefix.size(), prefix) == 0; ++a)
        if (a->second.out_since_ms == 0)
          a->second.out_since_ms = now_ms;
    }
    // A track with an active alarm is kept past its time, until that alarm has cleared.
    if (track.lost && silent >= settings_.lost_after_ms + settings_.forget_lost_after_ms && !has_active(track.id))
      t = tracks_.erase(t);
    else
      ++t;
  }
  // Holds run out.
  std::vector<std::string> due;
  for (const auto &[key, alarm] : active_)
    if (alarm.out_since_ms != 0 && now_ms - alarm.out_since_ms >= settings_.hold_ms)
      due.push_back(key);
  for (const std::string &key : due)
    clear(key, now_ms, kRules, "", out);
  // Operator settings that ran out.
  for (auto o = overrides_.begin(); o != overrides_.end();) {
    if (o->second.until_ms != 0 && now_ms >= o->second.until_ms) {
      // The name is copied into c before the erase frees it. The zone's state is then worked out
      // without the override, from its schedule or flag.
      ZoneChange c{o->first, true, 0, now_ms, kRules};
      o = overrides_.erase(o);
      for (size_t i = 0; i < zones_.size(); ++i)
        if (zones_[i].name == c.zone)
          c.armed = zone_armed(i, now_ms);
      out.zones.push_back(c);
    } else {
      ++o;
    }
  }
}

// Looks through all three stores. An active alarm stays in active_ as acknowledged until its hold
// runs out; a cleared one closes at once; a closed one is refused.
bool AlarmEngine::acknowledge(const std::string &alarm_id, const std::string &by, const std::string &note,
                              int64_t now_ms, Outcome &out, std::string &why)
{
  for (auto &[key, alarm] : active_) {
    if (alarm.id != alarm_id)
      continue;
    if (alarm.state == AlarmState::active_acked) {
      why = "alarm " + alarm_id + " is already acknowledged";
      return false;
    }
    change(alarm, AlarmState::active_acked, now_ms, by, note, out);
    return true;
  }
  auto c = cleared_unacked_.find(alarm_id);
  if (c != cleared_unacked_.end()) {
    Alarm alarm = std::move(c->second);
    cleared_unacked_.erase(c);
    change(alarm, AlarmState::closed, now_ms, by, note, out);
    retire(std::move(alarm));
    return true;
  }
  for (const Alarm &a : closed_)
    if (a.id == alarm_id) {
      why = "alarm " + alarm_id + " is closed";
      return false;
    }
  why = "no alarm " + alarm_id;
  return false;
}

bool AlarmEngine::arm(const std::string &zone, bool on, int64_t seconds, const std::string &by, int64_t now_ms,
                      Outcome &out, std::string &why)
{
  auto z = std::find_if(zones_.begin(), zones_.end(), [&](const Zone &x) { return x.name == zone; });
  if (z == zones_.end()) {
    why = "no zone '" + zone + "'";
    return false;
  }
  if (z->kind != Kind::alarm) {
    why = "zone '" + zone + "' is a " + quar_zones::kind_name(z->kind) + " zone (only alarm zones are armed)";
    return false;
  }
  if (seconds < 0) {
    why = "a time to arm or disarm for is 0 (until changed) or more seconds";
    return false;
  }
  // 60 seconds at 1000 ms gives 61000; 0 stays 0 and does not expire.
  const int64_t until = seconds > 0 ? now_ms + seconds * 1000 : 0;
  overrides_[zone] = Override{on, until};
  out.zones.push_back(ZoneChange{zone, on, until, now_ms, by});
  return true;
}

void AlarmEngine::set_zones(std::vector<Zone> zones, int64_t now_ms, Outcome &out)
{
  std::vector<std::string> gone;
  for (const auto &[key, alarm] : active_) {
    const std::string &zone = alarm.zone;
    // A zone that keeps its name but is no longer an alarm zone counts as gone.
    if (std::none_of(zones.begin(), zones.end(), [&](const Zone &z) { return z.name == zone && z.kind == Kind::alarm; }))
      gone.push_back(key);
  }
  for (const std::string &key : gone)
    clear(key, now_ms, "reload", "its zone is no longer in the zones file", out);
  zones_ = std::move(zones);
  index_ = std::make_unique<quar_zones::ZoneIndex>(zones_);
  // A track still inside a watch zone is therefore reported as entered again.
  for (auto &[id, track] : tracks_)
    track.visits.clear();  // indices changed; visits start again at the next report
  for (auto o = overrides_.begin(); o != overrides_.end();)
    o = std::any_of(zones_.begin(), zones_.end(), [&](const Zone &z) { return z.name == o->first; }) ? std::next(o)
                                                                                                      : overrides_.erase(o);
}

// An active alarm also needs its track and a visit: without the visit, a report from outside would
// not start the hold, as report() looks only at zones in visits.
void AlarmEngine::restore(const Alarm &alarm)
{
  if (alarm.state == AlarmState::cleared_unacked)
    cleared_unacked_[alarm.id] = alarm;
  else if (alarm.state == AlarmState::closed)
    retire(Alarm(alarm));
  else {
    active_[key_of(alarm.opening.track_id, alarm.zone)] = alarm;
    // Its track as last reported, inside the zone: a track that reports
    // again keeps the alarm, one that does not is lost and clears it.
    Track &track = tracks_[alarm.opening.track_id];
    if (track.id.empty()) {
      track.id = alarm.opening.track_id;
      track.device = alarm.last.device;
      track.number = alarm.last.track_number;
      track.motion.add(Fix{alarm.last.lat, alarm.last.lon, alarm.last.ms});
    }
    // If no zone has the alarm's zone name, no visit is made.
    for (size_t i = 0; i < zones_.size(); ++i)
      if (zones_[i].name == alarm.zone)
        track.visits.try_emplace(i, Visit{zones_[i].min_sightings, alarm.opening.ms});
  }
}

std::vector<Alarm> AlarmEngine::alarms() const
{
  std::vector<Alarm> out;
  for (const auto &[key, a] : active_)
    out.push_back(a);
  for (const auto &[id, a] : cleared_unacked_)
    out.push_back(a);
  std::sort(out.begin(), out.end(), [](const Alarm &a, const Alarm &b) { return a.id < b.id; });  // time order
  out.insert(out.end(), closed_.begin(), closed_.end());
  return out;
}

// The pointer leads into the engine's own stores. A later report, tick or action can move or drop
// the alarm, so it must not be kept across one.
const Alarm *AlarmEngine::find(const std::string &alarm_id) const
{
  for (const auto &[key, a] : active_)
    if (a.id == alarm_id)
      return &a;
  auto c = cleared_unacked_.find(alarm_id);
  if (c != cleared_unacked_.end())
    return &c->second;
  for (const Alarm &a : closed_)
    if (a.id == alarm_id)
      return &a;
  return nullptr;
}

TrackView AlarmEngine::view_of(const Track &t, int64_t now_ms) const
{
  TrackView v;
  v.device = t.device;
  v.id = t.id;
  v.number = t.number;
  // Also lost by time alone, as tick() may not have set the flag yet. With the defaults, two
  // reports make a track acquiring and a third makes it tracking.
  v.lifecycle = t.lost || now_ms - t.motion.last_ms() >= settings_.lost_after_ms
                    ? Lifecycle::lost
                    : (t.motion.sightings() < settings_.confirm_sightings ? Lifecycle::acquiring : Lifecycle::tracking);
  v.first_ms = t.motion.first_ms();
  v.last_ms = t.motion.last_ms();
  v.sightings = t.motion.sightings();
  v.lat = t.motion.last().lat;
  v.lon = t.motion.last().lon;
  v.has_motion = t.motion.has_motion();
  v.speed_mps = t.motion.speed_mps();
  v.course_deg = t.motion.course_deg();
  return v;
}

std::vector<TrackView> AlarmEngine::tracks(int64_t now_ms) const
{
  std::vector<TrackView> out;
  for (const auto &[id, t] : tracks_)
    out.push_back(view_of(t, now_ms));
  std::sort(out.begin(), out.end(), [](const TrackView &a, const TrackView &b) { return a.last_ms > b.last_ms; });
  return out;
}

std::optional<TrackView> AlarmEngine::track(const std::string &track_id, int64_t now_ms) const
{
  auto it = tracks_.find(track_id);
  if (it == tracks_.end())
    return std::nullopt;
  return view_of(it->second, now_ms);
}

// fn runs inside the loop over active_, so it must not call anything that can clear alarms.
void AlarmEngine::for_each_active(const std::function<void(const Alarm &)> &fn) const
{
  for (const auto &[key, a] : active_)
    fn(a);
}

std::vector<ZoneView> AlarmEngine::zones(int64_t now_ms) const
{
  std::vector<ZoneView> out;
  for (size_t i = 0; i < zones_.size(); ++i) {
    ZoneView v;
    // Points into zones_, so a view is good only until the next set_zones().
    v.zone = &zones_[i];
    v.armed = zones_[i].kind == Kind::alarm && zone_armed(i, now_ms);
    auto o = overrides_.find(zones_[i].name);
    if (o != overrides_.end() && (o->second.until_ms == 0 || now_ms < o->second.until_ms)) {
      v.operator_armed = o->second.armed;
      v.operator_until_ms = o->second.until_ms;
    }
    // Each match adds 1. Cleared alarms that still wait for an operator count as open too.
    for (const auto &[key, a] : active_)
      v.open_alarms += a.zone == zones_[i].name;
    for (const auto &[id, a] : cleared_unacked_)
      v.open_alarms += a.zone == zones_[i].name;
    out.push_back(v);
  }
  return out;
}

} // namespace quar_alarms
