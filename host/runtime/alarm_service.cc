// The alarm service: pushed entries to the alarm rules, their changes to
// the alarm log.
#include "runtime/alarm_service.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "alarms/alarm_log.h"
#include "alarms/alarm_record.h"
#include "audit/audit_observer.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "quar/logger.h"
#include "quar/refobj.h"

namespace quar_runtime {

namespace {

// Reports dropped by a full queue since the process started.
std::atomic<uint64_t> g_dropped_total{0};

// Alarms opened since the process started, by zone.
std::mutex g_opened_mutex;
std::map<std::string, uint64_t> g_opened;

// Who is told each alarm log line as it is written.
std::mutex g_watch_mutex;
std::map<int, std::function<void(const std::string &)>> g_watchers;
int g_next_watcher = 0;

// Tells the watchers a line (on the alarm thread, under its rules' lock).
void tell_watchers(const std::string &line)
{
  std::lock_guard lock(g_watch_mutex);
  for (const auto &[id, fn] : g_watchers)
    fn(line);
}

using quar_alarms::AlarmEngine;
using quar_alarms::Outcome;
using quar_alarms::Sighting;

// Reports waiting for the thread at most; more are dropped and counted.
constexpr size_t kQueueMax = 65536;
constexpr auto kTick = std::chrono::milliseconds(200);
// After a round with reports the thread lets this long pass before it
// takes the next ones, so that a flood is taken in batches, not woken for
// report by report (each wake is a system call on the radar's thread).
constexpr auto kGather = std::chrono::milliseconds(1);
// A full queue is logged at most this often.
constexpr auto kDropReport = std::chrono::seconds(10);

int64_t wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class Service final : public quar_audit::AuditObserver {
 public:
  Service(const AlarmServiceConfig &config, std::vector<quar_zones::Zone> zones)
      : config_(config),
        engine_(std::move(zones), [&] {
          quar_alarms::Settings s;
          s.lost_after_ms = config.lost_after_ms;
          s.hold_ms = config.hold_ms;
          return s;
        }())
  {
  }

  ~Service() override
  {
    for (quar_auditentry *e : queue_)
      __refo_ref(e, -1, "alarm queue", QUAR_LOCATION);
  }

  bool open(std::string &why)
  {
    if (config_.log_path.empty())
      return true;
    if (!log_.open(config_.log_path, why)) {
      why = "cannot open the alarm log '" + config_.log_path + "': " + why;
      return false;
    }
    remember_file();
    // The open alarms of the last run, as its last lines left them.
    size_t restored = 0;
    for (const quar_alarms::Alarm &alarm : quar_alarms::open_alarms_of(quar_alarms::AlarmLog::read_lines(config_.log_path))) {
      engine_.restore(alarm);
      ++restored;
    }
    if (restored > 0)
      HOST_LOG(QUAR_LOG_NOTICE, "Alarms: %zu open alarms restored from %s\n", restored, config_.log_path.c_str());
    return true;
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  void stop()
  {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
      thread_.join();
    std::lock_guard lock(engine_mutex_);
    if (!log_.flush() && log_.is_open())
      HOST_LOG(QUAR_LOG_ERROR, "Alarms: %zu alarm log lines not written at the stop: %s\n", log_.waiting(),
               log_.last_error().c_str());
    log_.close();
  }

  // On the radar's thread: a reference on the entry and a short lock. The
  // entry is read on the alarm thread (sighting_of); here only its keys
  // are looked at, so that its texts are not formatted on this thread.
  void audit_pushed(const quar_audit::PushedEntry &entry) noexcept override
  {
    if (!has_position(entry))
      return;
    auto *e = const_cast<quar_auditentry *>(entry.entry());
    bool wake = false;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.size() >= kQueueMax) {
        ++dropped_;
        g_dropped_total.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      try {
        queue_.push_back(e);
      } catch (...) {
        ++dropped_;
        g_dropped_total.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      __refo_ref(e, 1, "alarm queue", QUAR_LOCATION);
      wake = idle_;
      idle_ = false;
    }
    if (wake)
      wake_.notify_one();
  }

  void act(const std::function<void(AlarmEngine &, int64_t, Outcome &)> &fn)
  {
    std::lock_guard lock(engine_mutex_);
    Outcome out;
    fn(engine_, wall_ms(), out);
    record(out);
  }

  void reopen()
  {
    std::lock_guard lock(engine_mutex_);
    if (config_.log_path.empty())
      return;
    std::string why;
    if (!log_.reopen(why)) {
      HOST_LOG(QUAR_LOG_ERROR, "Alarms: cannot reopen the alarm log '%s': %s\n", config_.log_path.c_str(), why.c_str());
      return;
    }
    // A new file (rotated away, or emptied) gets the open alarms again, so
    // that it alone knows them.
    if (remember_file()) {
      for (const quar_alarms::Alarm &alarm : engine_.alarms())
        if (alarm.state != quar_alarms::AlarmState::closed && !alarm.history.empty())
          log_.append(quar_alarms::alarm_line(alarm, alarm.history.back(), true));
      flush();
    }
  }

  const AlarmServiceConfig &config() const { return config_; }

 private:
  // Notes the file at the path; true when it is another file than before,
  // or empty.
  bool remember_file()
  {
    struct stat st{};
    if (::stat(config_.log_path.c_str(), &st) != 0)
      return false;
    const bool other = st.st_dev != file_dev_ || st.st_ino != file_ino_ || st.st_size == 0;
    file_dev_ = st.st_dev;
    file_ino_ = st.st_ino;
    return other;
  }

  // Whether the entry has both position classifiers (by their keys alone).
  static bool has_position(const quar_audit::PushedEntry &entry)
  {
    bool lat = false, lng = false;
    const size_t n = entry.classifier_count();
    for (size_t i = 0; i < n && !(lat && lng); ++i) {
      const char *k = entry.classifier_key(i);
      if (!k || std::strncmp(k, "GEO-l", 5) != 0)
        continue;
      lat = lat || std::strcmp(k + 5, "at") == 0;
      lng = lng || std::strcmp(k + 5, "ng") == 0;
    }
    return lat && lng;
  }

  // The track report an entry holds (device, identity, time, position,
  // track number); false when it holds none. The first classifier of each
  // key counts; the keys are looked through once.
  static bool sighting_of(const quar_auditentry *e, Sighting &s)
  {
    const quar_audit::PushedEntry entry(e);
    static const char *const kKeys[] = {"GEO-lat", "GEO-lng", "GEO-Pathfinder-trackid"};
    size_t at[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    const size_t n = entry.classifier_count();
    for (size_t i = 0; i < n; ++i) {
      const char *k = entry.classifier_key(i);
      if (!k || k[0] != 'G')
        continue;
      for (size_t j = 0; j < 3; ++j)
        if (at[j] == SIZE_MAX && std::strcmp(k, kKeys[j]) == 0)
          at[j] = i;
    }
    thread_local std::string text;
    double lat = 0, lon = 0;
    auto number_at = [&](size_t i, double *v) {
      const char *t = i == SIZE_MAX ? nullptr : entry.classifier_text(i);
      return t && quar_audit::json_object_value_member(t, &text) && quar_audit::parse_finite_number(text, v);
    };
    if (!number_at(at[0], &lat) || !number_at(at[1], &lon))
      return false;
    if (lat < -90 || lat > 90 || lon < -180 || lon > 180)
      return false;
    const char *id = entry.id();
    const char *device = entry.device();
    if (!id || !*id || !device)
      return false;
    s.device.assign(device);
    s.track_id.assign(id);
    s.track_number.clear();
    if (at[2] != SIZE_MAX)
      if (const char *t = entry.classifier_text(at[2]))
        quar_audit::json_object_value_member(t, &s.track_number);
    s.ms = entry.time_ms();
    s.lat = lat;
    s.lon = lon;
    return true;
  }

  void run()
  {
    quar_core::name_this_thread("quar-alarms");
    auto next_tick = std::chrono::steady_clock::now();
    auto next_drop_report = std::chrono::steady_clock::now();
    std::vector<quar_auditentry *> batch;
    uint64_t unread = 0;  // reports not fed for want of memory
    Sighting s;  // its texts keep their buffers from report to report
    for (;;) {
      bool stop = false;
      uint64_t dropped = 0;
      {
        std::unique_lock lock(queue_mutex_);
        if (!stopping_ && queue_.empty()) {
          idle_ = true;
          wake_.wait_until(lock, next_tick, [&] { return stopping_ || !queue_.empty(); });
          idle_ = false;
        }
        batch.swap(queue_);
        stop = stopping_;
        if (unread > 0) {
          dropped_ += unread;
          g_dropped_total.fetch_add(unread, std::memory_order_relaxed);
          unread = 0;
        }
        if (std::chrono::steady_clock::now() >= next_drop_report) {
          dropped = dropped_;
          dropped_ = 0;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(engine_mutex_);
        Outcome out;
        // Time first (holds, lost tracks, settings that ran out), then
        // the reports.
        if (now >= next_tick || stop) {
          engine_.tick(wall_ms(), out);
          next_tick = now + kTick;
        }
        for (const quar_auditentry *e : batch) {
          try {
            if (sighting_of(e, s))
              engine_.report(s, out);
          } catch (const std::bad_alloc &) {
            ++unread;  // counted as dropped
          }
        }
        record(out);
      }
      const bool had_reports = !batch.empty();
      for (quar_auditentry *e : batch)
        __refo_ref(e, -1, "alarm queue", QUAR_LOCATION);
      batch.clear();
      if (dropped > 0) {
        HOST_LOG(QUAR_LOG_WARNING, "Alarms: %llu reports dropped, the alarm queue was full (%zu)\n",
                 static_cast<unsigned long long>(dropped), kQueueMax);
        next_drop_report = now + kDropReport;
      }
      if (stop)
        return;
      if (had_reports) {
        std::unique_lock lock(queue_mutex_);
        wake_.wait_until(lock, now + kGather, [&] { return stopping_; });
      }
    }
  }

  // Every change of out into the alarm log (and the host log); under
  // engine_mutex_.
  void record(const Outcome &out)
  {
    std::vector<std::string> lines;
    for (const quar_alarms::AlarmEvent &e : out.alarms) {
      if (e.change.opened) {
        std::lock_guard lock(g_opened_mutex);
        ++g_opened[e.alarm.zone];
      }
      HOST_LOG(QUAR_LOG_NOTICE, "Alarm %s in zone %s (%s): %s by %s, track %s of %s\n", e.alarm.id.c_str(),
               e.alarm.zone.c_str(), quar_zones::severity_name(e.alarm.severity), quar_alarms::change_name(e.change),
               e.change.by.c_str(), e.alarm.opening.track_number.c_str(), e.alarm.opening.device.c_str());
      lines.push_back(quar_alarms::alarm_line(e.alarm, e.change));
    }
    for (const quar_alarms::ZoneChange &z : out.zones) {
      HOST_LOG(QUAR_LOG_NOTICE, "Zone %s %s by %s\n", z.zone.c_str(), z.armed ? "armed" : "disarmed", z.by.c_str());
      lines.push_back(quar_alarms::zone_line(z));
    }
    for (const quar_alarms::Crossing &c : out.crossings)
      lines.push_back(quar_alarms::crossing_line(c));
    // To the watchers, and into the alarm log (when there is one) in one write.
    for (const std::string &line : lines)
      tell_watchers(line);
    if (log_.is_open())
      log_.append(std::move(lines));
    if (!out.empty() || log_.waiting() > 0)
      flush();
  }

  void flush()
  {
    if (!log_.is_open())
      return;
    const bool written = log_.flush();
    if (!written && !failing_)
      HOST_LOG(QUAR_LOG_ERROR, "Alarms: cannot write the alarm log '%s' (%zu lines wait): %s\n",
               config_.log_path.c_str(), log_.waiting(), log_.last_error().c_str());
    else if (written && failing_)
      HOST_LOG(QUAR_LOG_NOTICE, "Alarms: the alarm log '%s' is written again\n", config_.log_path.c_str());
    failing_ = !written;
  }

  AlarmServiceConfig config_;
  std::mutex engine_mutex_;  // the rules and the log
  AlarmEngine engine_;
  quar_alarms::AlarmLog log_;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  bool failing_ = false;

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  // Entries waiting, each with a reference of the queue's. The two
  // vectors (this and the thread's batch) trade places and keep their room.
  std::vector<quar_auditentry *> queue_;
  bool idle_ = false;  // the thread waits for reports: the next one wakes it
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

std::mutex g_mutex;  // starts, stops and the pointer
std::shared_ptr<Service> g_service;

std::shared_ptr<Service> service()
{
  std::lock_guard lock(g_mutex);
  return g_service;
}

} // namespace

bool alarm_service_start(const AlarmServiceConfig &config, std::vector<quar_zones::Zone> zones, std::string &why)
{
  std::lock_guard lock(g_mutex);
  if (g_service) {
    why = "the alarm service runs already";
    return false;
  }
  auto s = std::make_shared<Service>(config, std::move(zones));
  if (!s->open(why))
    return false;
  try {
    s->start();
  } catch (const std::exception &e) {
    why = std::string("cannot start the alarm thread: ") + e.what();
    return false;
  }
  quar_audit::add_audit_observer(s.get());
  g_service = s;
  if (!alarm_commands_register())
    HOST_LOG(QUAR_LOG_WARNING, "Some alarm commands could not be registered\n");
  return true;
}

void alarm_service_stop()
{
  std::shared_ptr<Service> s;
  {
    std::lock_guard lock(g_mutex);
    s = std::move(g_service);
  }
  if (!s)
    return;
  alarm_commands_unregister();
  quar_audit::remove_audit_observer(s.get());
  s->stop();
}

std::string alarm_service_zones_file()
{
  std::shared_ptr<Service> s = service();
  return s ? s->config().zones_file : std::string();
}

void alarm_service_set_zones(std::vector<quar_zones::Zone> zones)
{
  if (std::shared_ptr<Service> s = service())
    s->act([&](AlarmEngine &engine, int64_t now_ms, Outcome &out) { engine.set_zones(std::move(zones), now_ms, out); });
}

void alarm_service_reopen()
{
  if (std::shared_ptr<Service> s = service())
    s->reopen();
}

bool alarm_service_act(const std::function<void(AlarmEngine &, int64_t, Outcome &)> &fn)
{
  std::shared_ptr<Service> s = service();
  if (!s)
    return false;
  s->act(fn);
  return true;
}

int alarm_service_watch(std::function<void(const std::string &line)> fn)
{
  std::lock_guard lock(g_watch_mutex);
  const int id = ++g_next_watcher;
  g_watchers.emplace(id, std::move(fn));
  return id;
}

void alarm_service_tell_watchers(const std::string &line) { tell_watchers(line); }

void alarm_service_unwatch(int id)
{
  std::lock_guard lock(g_watch_mutex);
  g_watchers.erase(id);
}

std::map<std::string, uint64_t> alarm_service_opened()
{
  std::lock_guard lock(g_opened_mutex);
  return g_opened;
}

uint64_t alarm_service_dropped() { return g_dropped_total.load(std::memory_order_relaxed); }

} // namespace quar_runtime
