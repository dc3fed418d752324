// The Cursor on Target output: tracks and alarms to the targets.
#include "cot/cot_output.h"

#include <GeographicLib/Geodesic.hpp>
#include <jansson.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "core/utc_time.h"
#include "cot/cot_event.h"
#include "cot/cot_xml.h"
#include "quar/logger.h"
#include "registry/command_words.h"
#include "runtime/alarm_service.h"
#include "runtime/device_positions.h"
#include "runtime/status_lines.h"

namespace quar_cot {

namespace {

// Sends the track picture and the alarm service's changes to the configured targets as Cursor on
// Target events. At most one Output is published at a time, under g_mutex. Its thread wakes for
// queued alarm lines or when the next picture read is due, notes which alarms and watch zones
// concern a track, and sends new, changed and lost tracks. The alarm callback only queues a line
// under mutex_; known_, zones_ and version_ belong to the thread and need no lock.
constexpr auto kPictureEvery = std::chrono::milliseconds(100);
constexpr size_t kAlarmLineLimit = 4096;
// An open alarm's event is stale this long after its last change.
constexpr int64_t kAlarmStaleMs = 10 * 60 * 1000;

// Gives an empty string for a missing key or another JSON type. The result is a copy, so it
// outlives the json_decref of its root.
std::string text_of(const json_t *object, const char *key)
{
  const json_t *v = json_object_get(object, key);
  return json_is_string(v) ? json_string_value(v) : "";
}

double number_of(const json_t *object, const char *key)
{
  const json_t *v = json_object_get(object, key);
  return json_is_number(v) ? json_number_value(v) : 0;
}

// Once start has succeeded, stop must run before destruction: destroying a joinable std::thread
// terminates the process.
class Output {
 public:
  Output(CotOptions options, std::shared_ptr<quar_picture::TrackPicture> picture)
      : options_(std::move(options)), picture_(std::move(picture))
  {
  }

  // The thread uses targets_ without a lock, so the list is complete before the thread starts.
  // Alarm lines are asked for last, when there is a thread to take them.
  bool start(std::string &why)
  {
    for (const std::string &text : options_.targets) {
      TargetOptions t;
      if (!cot_address_parse(text, t.address, why))
        return false;
      t.ttl = options_.ttl;
      t.queue_limit = options_.queue_limit;
      t.tls = options_.tls;
      auto target = std::make_unique<CotTarget>(t);
      if (!target->start(why)) {
        targets_.clear();
        return false;
      }
      targets_.push_back(std::move(target));
    }
    std::string refused;
    if (!quar_core::start_quiet_thread(thread_, "quar-cot", [this] { run(); }, refused)) {
      why = "cannot start the Cursor on Target thread: " + refused;
      targets_.clear();
      return false;
    }
    watch_ = quar_runtime::alarm_service_watch([this](const std::string &line) { alarm_line(line); });
    return true;
  }

  // Ends the parts in the order alarm lines, thread, targets, so that the thread never sends to a
  // stopped target. Alarm lines still queued are not sent.
  void stop()
  {
    quar_runtime::alarm_service_unwatch(watch_);
    {
      // Set under the mutex, or the thread could miss the wake-up between testing stopping_ and
      // going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable())
      thread_.join();
    for (auto &t : targets_)
      t->stop();
  }

  std::vector<TargetStatus> status()
  {
    std::vector<TargetStatus> out;
    for (auto &t : targets_)
      out.push_back(t->status());
    return out;
  }

 private:
  // A track as last read from the picture, with the version and time of its last live event;
  // sent_ms 0 means that none was sent yet.
  struct Known {
    quar_picture::Track track;
    uint64_t sent_version = 0;
    int64_t sent_ms = 0;
  };
  // What the alarm lines tell of a track: its open alarms, the watch zones
  // it is in.
  struct Zones {
    std::set<std::string> active_alarms, watch_zones;
  };

  // Runs in the alarm service's call, so it only queues. At 4096 waiting lines the oldest gives
  // way to the newest, and the thread logs how many were lost.
  void alarm_line(const std::string &line)
  {
    std::lock_guard lock(mutex_);
    if (alarm_lines_.size() >= kAlarmLineLimit) {
      alarm_lines_.pop_front();
      ++alarm_lines_dropped_;
    }
    alarm_lines_.push_back(line);
    wake_.notify_one();
  }

  // The targets share one immutable string, so the text is copied once however many there are.
  // position is true for live tracks and trails, false for alarms and for the events that end a
  // track.
  void send(const std::string &xml, bool position)
  {
    auto event = std::make_shared<const std::string>(xml);
    for (auto &t : targets_)
      t->send(event, position);
  }

  // The first that applies wins: alarm type, watch type, the device's type, the default. A zone
  // kind without a configured type is passed over: a track with an open alarm inside a watch zone
  // gets the watch type when only that one is set.
  std::string type_of(const quar_picture::Track &track)
  {
    auto z = zones_.find(track.id);
    if (z != zones_.end()) {
      auto alarm = options_.zone_types.find("alarm");
      if (!z->second.active_alarms.empty() && alarm != options_.zone_types.end())
        return alarm->second;
      auto watch = options_.zone_types.find("watch");
      if (!z->second.watch_zones.empty() && watch != options_.zone_types.end())
        return watch->second;
    }
    auto d = options_.device_types.find(track.device);
    return d != options_.device_types.end() ? d->second : kDefaultTrackType;
  }

  static std::string callsign_of(const std::string &device, const std::string &number)
  {
    return device + " T" + (number.empty() ? "?" : number);
  }

  // Metres on the WGS84 ellipsoid from the radar to the track's last point, or -1 when either
  // place is unknown, which circular_error_m turns into kUnknown.
  double range_of(const quar_picture::Track &track)
  {
    quar_runtime::DevicePosition radar;
    if (track.trail.empty() || !quar_runtime::device_position(track.device, &radar) || !radar.known)
      return -1;
    double metres = 0;
    GeographicLib::Geodesic::WGS84().Inverse(radar.lat, radar.lon, track.trail.back().lat, track.trail.back().lon,
                                             metres);
    return metres;
  }

  void send_track(const quar_picture::Track &track, int64_t now_ms, bool lost)
  {
    if (track.trail.empty())
      return;
    TrackEvent e;
    e.uid = track_uid(track.id);
    e.type = type_of(track);
    e.callsign = callsign_of(track.device, track.number);
    e.time_ms = now_ms;
    e.start_ms = lost ? now_ms : track.last_ms;
    // A live event holds until the track would count as lost: a last report at 10000 ms with
    // lost_after_ms 5000 gives 15000. A lost one goes stale at once, which ends it on the clients.
    e.stale_ms = lost ? now_ms : std::max(now_ms, track.last_ms + options_.lost_after_ms);
    e.lat = track.trail.back().lat;
    e.lon = track.trail.back().lon;
    e.ce = circular_error_m(range_of(track));
    e.has_motion = track.has_motion && !lost;
    e.speed_mps = track.speed_mps;
    e.course_deg = track.course_deg;
    e.remarks = "device " + track.device + ", track " + (track.number.empty() ? "?" : track.number) + ", " +
                (lost ? "lost" : "tracking") + ", " + std::to_string(track.reports) + " reports since " +
                cot_time(track.first_ms);
    send(track_event_xml(e), !lost);
    if (track.trail.size() < 2)
      return;
    TrailEvent t;
    t.uid = trail_uid(track.id);
    t.callsign = e.callsign + " trail";
    t.time_ms = now_ms;
    t.stale_ms = e.stale_ms;
    for (const quar_picture::TrackPoint &p : track.trail)
      t.points.emplace_back(p.lat, p.lon);
    send(trail_event_xml(t), !lost);
  }

  // The closing event goes first, since type_of still needs the track's zones. The erase
  // invalidates the iterator, so callers that loop over known_ step past the entry beforehand.
  void lose(std::unordered_map<std::string, Known>::iterator it, int64_t now_ms)
  {
    send_track(it->second.track, now_ms, true);
    zones_.erase(it->first);
    known_.erase(it);
  }

  void read_picture(int64_t now_ms)
  {
    quar_picture::Changes c = picture_->changes_since(version_, now_ms);
    // The changes since version_ are not complete, so the whole picture is read instead, and known
    // tracks missing from it are treated as lost.
    if (!c.complete) {
      quar_picture::Snapshot snap = picture_->snapshot(now_ms);
      std::set<std::string> live;
      for (quar_picture::Track &t : snap.tracks) {
        live.insert(t.id);
        // Only the track is replaced: sent_version and sent_ms stay, so the sending interval holds
        // across updates.
        known_[t.id].track = std::move(t);
      }
      for (auto it = known_.begin(); it != known_.end();)
        if (!live.count(it->first)) {
          auto gone = it++;
          lose(gone, now_ms);
        } else {
          ++it;
        }
      version_ = snap.version;
    } else {
      for (const std::string &id : c.removed) {
        auto it = known_.find(id);
        if (it != known_.end())
          lose(it, now_ms);
      }
      for (quar_picture::Track &t : c.changed)
        known_[t.id].track = std::move(t);
      version_ = c.version;
    }
    for (auto it = known_.begin(); it != known_.end();) {
      Known &k = it->second;
      if (now_ms - k.track.last_ms >= options_.lost_after_ms) {
        auto gone = it++;
        lose(gone, now_ms);
        continue;
      }
      // Changes within the interval merge into one event with the latest state. With interval_ms
      // 1000 and an event sent at 5000, a change at 5300 goes out on the first read from 6000 on.
      if (k.track.version > k.sent_version && (k.sent_ms == 0 || now_ms - k.sent_ms >= options_.interval_ms)) {
        send_track(k.track, now_ms, false);
        k.sent_version = k.track.version;
        k.sent_ms = now_ms;
      }
      ++it;
    }
  }

  // An entry with neither alarms nor zones means the same to type_of as no entry, so it is dropped
  // to keep the map small.
  void forget_if_empty(const std::string &track)
  {
    auto z = zones_.find(track);
    if (z != zones_.end() && z->second.active_alarms.empty() && z->second.watch_zones.empty())
      zones_.erase(z);
  }

  // A crossing only changes the track's watch zones; an alarm changes its open alarms and is sent
  // as an event too. A line that does not parse as JSON is dropped.
  void take_alarm_line(const std::string &line, int64_t now_ms)
  {
    json_error_t error;
    json_t *root = json_loads(line.c_str(), 0, &error);
    if (!root)
      return;
    const std::string track = text_of(root, "track");
    const std::string zone = text_of(root, "zone");
    if (json_object_get(root, "crossing")) {
      // Watch zones: entered and exited.
      if (!track.empty()) {
        if (text_of(root, "crossing") == "entered")
          zones_[track].watch_zones.insert(zone);
        else if (zones_.count(track))
          zones_[track].watch_zones.erase(zone);
        forget_if_empty(track);
      }
    } else if (json_object_get(root, "alarm")) {
      const std::string alarm = text_of(root, "alarm"), state = text_of(root, "state");
      // rfind from position 0 is a prefix test: "active" followed by more text passes, "inactive"
      // does not.
      const bool active = state.rfind("active", 0) == 0;
      if (!track.empty()) {
        if (active)
          zones_[track].active_alarms.insert(alarm);
        else if (zones_.count(track))
          zones_[track].active_alarms.erase(alarm);
        forget_if_empty(track);
      }
      AlarmEvent e;
      e.uid = alarm_uid(alarm);
      e.alarm_id = alarm;
      e.zone = zone;
      e.severity = text_of(root, "severity");
      e.state = state;
      e.change = text_of(root, "change");
      e.time_ms = now_ms;
      e.stale_ms = active ? now_ms + kAlarmStaleMs : now_ms;
      e.lat = number_of(root, "lat");
      e.lon = number_of(root, "lon");
      const std::string device = text_of(root, "device"), number = text_of(root, "track_number");
      e.callsign = "alarm " + zone + ": " + callsign_of(device, number);
      if (!track.empty()) {
        e.track_uid = track_uid(track);
        auto k = known_.find(track);
        // The open alarms were updated above, so the type already reflects this change. A track
        // not in known_ gets the default.
        e.track_type = k != known_.end() ? type_of(k->second.track) : kDefaultTrackType;
      }
      const std::string by = text_of(root, "by"), note = text_of(root, "note");
      e.remarks = "zone " + zone + " (" + e.severity + "): " + e.change + ", " + state + " by " + by +
                  (note.empty() ? "" : ": " + note);
      send(alarm_event_xml(e), false);
    }
    json_decref(root);
  }

  void run()
  {
    auto next_picture = std::chrono::steady_clock::now();
    for (;;) {
      std::deque<std::string> lines;
      {
        std::unique_lock lock(mutex_);
        // Sleeps until the next picture read, or less when a line arrives or stop is called; the
        // predicate also covers spurious wake-ups.
        wake_.wait_until(lock, next_picture, [&] { return stopping_ || !alarm_lines_.empty(); });
        if (stopping_)
          return;
        // Taken in one swap, so that parsing and sending run without the mutex and do not hold up
        // alarm_line.
        lines.swap(alarm_lines_);
        if (alarm_lines_dropped_ > 0) {
          HOST_LOG(QUAR_LOG_WARNING, "Cursor on Target: %llu alarm lines left out (their queue was full)\n",
                   static_cast<unsigned long long>(alarm_lines_dropped_));
          alarm_lines_dropped_ = 0;
        }
      }
      const int64_t now_ms = quar_core::wall_clock_ms();
      // Before the picture, so that track events of this pass carry types from the new zone state.
      for (const std::string &line : lines)
        take_alarm_line(line, now_ms);
      // An alarm line can end the wait early; the picture is then left until its time. The steady
      // clock paces this because the wall clock can be set.
      if (std::chrono::steady_clock::now() >= next_picture) {
        read_picture(now_ms);
        next_picture = std::chrono::steady_clock::now() + kPictureEvery;
      }
    }
  }

  const CotOptions options_;
  std::shared_ptr<quar_picture::TrackPicture> picture_;
  std::vector<std::unique_ptr<CotTarget>> targets_;
  std::thread thread_;
  int watch_ = -1;

  std::mutex mutex_;  // the alarm lines and stopping_
  std::condition_variable wake_;
  std::deque<std::string> alarm_lines_;
  uint64_t alarm_lines_dropped_ = 0;
  bool stopping_ = false;

  // The thread's own.
  uint64_t version_ = 0;
  std::unordered_map<std::string, Known> known_;
  std::unordered_map<std::string, Zones> zones_;
};

std::mutex g_mutex;
std::unique_ptr<Output> g_output;

// The status command's lines: one per target.
std::vector<std::string> status_lines()
{
  std::vector<std::string> lines;
  for (const TargetStatus &t : cot_status()) {
    char counts[160];
    std::snprintf(counts, sizeof counts, ", %llu sent, %llu dropped, %zu queued",
                  static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.dropped), t.queued);
    lines.push_back("CoT:     " + t.target + " " + t.state + counts +
                    (t.up || t.last_error.empty() ? "" : "; " + quar_registry::cli_shown(t.last_error)));
  }
  return lines;
}

} // namespace

// Gathers the problems of all options instead of stopping at the first, each under the name of the
// option it concerns.
std::vector<CotProblem> cot_options_check(const CotOptions &options)
{
  std::vector<CotProblem> problems;
  bool tls = false;
  for (const std::string &text : options.targets) {
    CotAddress a;
    std::string why;
    if (!cot_address_parse(text, a, why))
      problems.push_back({"cot", why});
    else
      tls = tls || a.transport == Transport::tls;
  }
  for (const auto &[kind, type] : options.zone_types) {
    if (kind != "alarm" && kind != "watch")
      problems.push_back({"cot-zone-type", "'" + kind + "' is not a zone kind that tracks are in (alarm or watch)"});
    if (!cot_type_sound(type))
      problems.push_back({"cot-zone-type", "'" + type + "' is not a Cursor on Target type (such as a-h-G)"});
  }
  const TlsFiles &f = options.tls;
  // TLS files without a tls target: the problem goes to the first one given, in the order
  // certificate, key, CA.
  if (!tls && (!f.cert.empty() || !f.key.empty() || !f.ca.empty()))
    problems.push_back({!f.cert.empty() ? "cot-cert" : !f.key.empty() ? "cot-key" : "cot-ca",
                        "is for tls:// targets, and --cot names none"});
  // True when just one of the pair is set; the problem is put on the option that was given.
  if (f.cert.empty() != f.key.empty())
    problems.push_back(f.cert.empty() ? CotProblem{"cot-key", "needs --cot-cert (the key's certificate)"}
                                      : CotProblem{"cot-cert", "needs --cot-key (the certificate's key)"});
  return problems;
}

// When start fails, the new Output is destroyed on return and g_output stays empty, so a later
// call can try again.
bool cot_start(const CotOptions &options, std::shared_ptr<quar_picture::TrackPicture> picture, std::string &why)
{
  std::lock_guard lock(g_mutex);
  if (g_output) {
    why = "the Cursor on Target output runs already";
    return false;
  }
  if (!picture) {
    why = "the Cursor on Target output needs the track picture";
    return false;
  }
  auto output = std::make_unique<Output>(options, std::move(picture));
  if (!output->start(why))
    return false;
  g_output = std::move(output);
  quar_runtime::status_line_source_set("cot", status_lines);
  return true;
}

// The output is moved out under the lock but stopped outside it, so cot_status does not wait for
// the join and gives an empty list meanwhile.
void cot_stop()
{
  quar_runtime::status_line_source_set("cot", nullptr);
  std::unique_ptr<Output> output;
  {
    std::lock_guard lock(g_mutex);
    output = std::move(g_output);
  }
  if (output)
    output->stop();
}

// Holds g_mutex while the targets are read, so cot_stop cannot take the output away in between.
std::vector<TargetStatus> cot_status()
{
  std::lock_guard lock(g_mutex);
  return g_output ? g_output->status() : std::vector<TargetStatus>{};
}

} // namespace quar_cot
