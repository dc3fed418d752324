// Running the configured devices: init, a loop thread with restart pauses,
// what each device is doing, reloads and a bounded shutdown.
#include "runtime/device_runner.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "bus/bus_sink.h"
#include "core/device_context.h"
#include "io/connect_cancel.h"
#include "runtime/attribute_rules.h"
#include "runtime/device_positions.h"
#include "registry/host_journal.h"
#include "core/host_log.h"
#include "core/loaded_text.h"
#include "core/thread_name.h"
#include "quar/category.h"
#include "quar/device.h"

namespace {

using Clock = std::chrono::steady_clock;
using quar_runtime::DeviceState;

// How long a stop waits for the loops to return. Beyond the sensors'
// socket time-outs, so that a loop stuck in one read still comes back.
constexpr auto kJoinLimit = std::chrono::milliseconds(6000);
// How often stop is repeated while waiting, for loops that were just
// entering when the first stop came.
constexpr auto kStopRepeat = std::chrono::milliseconds(100);

// How long a connected device may go without a new line before it counts as silent. It is atomic
// because device threads read it on their ticks while another thread may set it.
std::atomic<int64_t> g_silence_limit_ms{30000};

// A cheap monotonic clock for the per-turn tick (a few ms of resolution).
int64_t mono_ms()
{
  // Monotonic, so that a correction of the system clock cannot stretch or shorten the measured
  // silences and uptimes.
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A monotonic time as wall-clock time (0 stays 0).
int64_t to_wall(int64_t mono)
{
  if (mono == 0)
    return 0;
  // Takes the event's age off the present wall time. An event at 4000 seen at monotonic 10000 is
  // 6000 ms old, so with the wall clock at 1000000 it is shown as 994000.
  return wall_ms() - (mono_ms() - mono);
}

std::string seconds_text(int64_t ms)
{
  char text[32];
  // Tenths below ten seconds, whole seconds rounded to nearest from there on: 9400 gives "9.4 s"
  // and 12600 gives "13 s".
  if (ms < 10000)
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  else
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>((ms + 500) / 1000));
  return text;
}

// One configured device with its driver instance, counters and thread. start_device makes it,
// run_device drives it, stop_devices joins it and destroy_device takes the instance down. The
// context, the tick and the thread all hold its address, so a record must not move and is kept
// behind a unique_ptr. Atomics are written by the device and read by status calls without further
// locking; the texts need info_mutex, and the plain counters below belong to the device thread
// alone.
struct Device final : quar_core::DeviceActivity {
  quar_runtime::DeviceConfig config;
  quar_device_interface *iface = nullptr;
  quar_category *attributes = nullptr;
  void *sensor = nullptr;
  quar_core::DeviceContext context;
  quar_io::LineTap position_tap; // feeds the radar's position sentences to the position table

  std::atomic<DeviceState> state{DeviceState::starting};
  std::atomic<int64_t> state_since{0}; // wall
  std::atomic<long> runs{0};
  std::atomic<bool> has_result{false};
  std::atomic<int> last_result{0};
  std::atomic<int64_t> last_tick{0};      // mono
  std::atomic<int64_t> last_line{0};      // mono, updated by the tick
  std::atomic<int64_t> connected_since{0}; // mono, 0 while not connected
  std::atomic<int64_t> connected_since_wall{0};
  std::atomic<int64_t> next_try{0};       // wall
  std::atomic<bool> debug{false};
  std::atomic<bool> cancel{false};        // connects on its thread give up

  // Owned by the device thread.
  uint64_t seen_lines = 0;
  // Set once a silence has been logged, so that one quiet spell gives one message.
  bool silent = false;
  bool connected_this_run = false;
  int failed_runs = 0;     // runs since the last connection that made none
  int64_t down_since = 0;  // mono: first failure since the last connection

  std::mutex info_mutex; // guards the texts below
  std::string endpoint, asked, pause_reason;
  std::string failure;        // failed: why it could not start
  std::string failing_reason; // failing: what keeps failing
  // The files that its `file` attributes name, as they were when it
  // started: a reload restarts it when one changed.
  std::vector<std::string> file_stamps;

  std::thread thread;
  bool stop_requested = false; // under Runner::mutex
  bool finished = false;       // under Runner::mutex

  void set_state(DeviceState s)
  {
    // exchange returns the previous state, so the bus hears only of real changes, while
    // state_since below is stamped on repeated calls too.
    if (state.exchange(s, std::memory_order_relaxed) != s) {
      // Where it is goes with its state: a viewer of the bus has no devices file.
      quar_runtime::DevicePosition where;
      // Takes the position table's mutex, at times while run_device holds Runner::mutex. The
      // position code never takes the runner's mutex, and that one-way order rules out a deadlock.
      // A device without a known position is announced with a null position.
      const bool known = quar_runtime::device_position(config.id, &where) && where.known;
      const double here[2] = {where.lat, where.lon};
      quar_bus::bus_note_device_state(config.id, quar_runtime::device_state_name(s), known ? here : nullptr);
    }
    state_since.store(wall_ms(), std::memory_order_relaxed);
  }

  void resolved(const char *text, int found) override
  {
    {
      std::lock_guard guard(info_mutex);
      asked = text;
    }
    (void)found;
    // A further lookup or connect during a run that already has a connection does not take the
    // device back to connecting.
    if (!connected_this_run)
      set_state(DeviceState::connecting);
  }

  void connect_done(const char *address, int error) override
  {
    {
      std::lock_guard guard(info_mutex);
      endpoint = address;
    }
    if (error != 0) {
      if (!connected_this_run)
        set_state(DeviceState::connecting);
      return;
    }
    const int64_t now = mono_ms();
    quar_core::HostSpeaking host;
    // down_since is set by a lost connection or by the first failed run. failed_runs holds the
    // runs that failed before this one, so 2 reads as "after 3 tries" and 0 as "after 1 try".
    if (down_since != 0)
      HOST_LOG(QUAR_LOG_NOTICE, "%s: connected to %s after %d %s, down for %s\n", config.id.c_str(), address,
               failed_runs + 1, failed_runs == 0 ? "try" : "tries", seconds_text(now - down_since).c_str());
    else
      HOST_LOG(QUAR_LOG_NOTICE, "%s: connected to %s\n", config.id.c_str(), address);
    connected_this_run = true;
    failed_runs = 0;
    down_since = 0;
    silent = false;
    // Lines counted before this connection are taken as seen, so the next tick does not mistake
    // them for fresh data.
    seen_lines = context.counters.lines.load(std::memory_order_relaxed);
    // The silence is measured from the connect, so a radar that connects and sends nothing is
    // reported after one full limit.
    last_line.store(now, std::memory_order_relaxed);
    connected_since.store(now, std::memory_order_relaxed);
    connected_since_wall.store(wall_ms(), std::memory_order_relaxed);
    set_state(DeviceState::connected);
  }

  void trouble(const char *reason) override
  {
    if (reason) {
      {
        std::lock_guard guard(info_mutex);
        failing_reason = reason;
      }
      // The reason is refreshed on each report, but the state is entered once, so state_since
      // keeps telling when the failing began.
      if (state.load(std::memory_order_relaxed) != DeviceState::failing)
        set_state(DeviceState::failing);
    } else if (state.load(std::memory_order_relaxed) == DeviceState::failing) {
      // Only failing is cleared here; a null reason in another state changes nothing.
      set_state(DeviceState::running);
    }
  }

  // Once per loop turn, on the device thread.
  void on_tick()
  {
    const int64_t now = mono_ms();
    last_tick.store(now, std::memory_order_relaxed);
    const uint64_t lines = context.counters.lines.load(std::memory_order_relaxed);
    // Data is noticed by comparing the line counter with its value at the last tick. The time of a
    // line is therefore the time of the tick that saw it.
    if (lines != seen_lines) {
      seen_lines = lines;
      // Worked out before last_line is overwritten; this is the length of the silence told in the
      // message.
      const int64_t quiet = now - last_line.load(std::memory_order_relaxed);
      last_line.store(now, std::memory_order_relaxed);
      if (silent) {
        silent = false;
        quar_core::HostSpeaking host;
        HOST_LOG(QUAR_LOG_NOTICE, "%s: data again after %s\n", config.id.c_str(), seconds_text(quiet).c_str());
        set_state(DeviceState::connected);
      }
      return;
    }
    // Before a connection there is no stream to be silent, and a silence already reported is not
    // reported again.
    if (!connected_this_run || silent)
      return;
    const int64_t limit = g_silence_limit_ms.load(std::memory_order_relaxed);
    // With a limit of 30000 and the last line at 100000, a tick at 129999 does nothing and one at
    // 130000 marks the device silent.
    if (now - last_line.load(std::memory_order_relaxed) >= limit) {
      silent = true;
      quar_core::HostSpeaking host;
      HOST_LOG(QUAR_LOG_NOTICE, "%s: no data for %s\n", config.id.c_str(), seconds_text(limit).c_str());
      set_state(DeviceState::silent);
    }
  }

  // The loop returned; stopping is true for a stop the host asked for.
  // Returns the reason shown while paused.
  std::string run_ended(int result, uint64_t warnings_before, bool stopping)
  {
    const int64_t now = mono_ms();
    std::string reason;
    quar_core::HostSpeaking host;
    if (connected_this_run) {
      // Read here as -1 for an orderly close, a positive errno for a failed read, and 0 when
      // neither was noted. A stop by the host is tested first, as it explains the end whatever the
      // stream recorded.
      const int end = context.counters.stream_end.load(std::memory_order_relaxed);
      std::string cause;
      if (stopping)
        cause = "stopped by the host";
      else if (end == -1)
        cause = "closed by the radar (orderly close)";
      else if (end == EAGAIN || end == EWOULDBLOCK)
        cause = "no line within the read time-out";
      else if (end > 0)
        cause = std::strerror(end);
      else
        cause = "ended by the driver";
      const int64_t up = now - connected_since.load(std::memory_order_relaxed);
      HOST_LOG(QUAR_LOG_NOTICE, "%s: connection %s after %s up: %s\n", config.id.c_str(),
               stopping ? "closed" : "lost", seconds_text(up).c_str(), cause.c_str());
      reason = "connection lost: " + cause;
      // The outage starts now, so the next connect can tell how long it lasted and how many runs
      // it took.
      down_since = now;
      failed_runs = 0;
    } else {
      ++failed_runs;
      // Only the first failed run sets it; later ones leave it, so the downtime covers the whole
      // outage.
      if (down_since == 0)
        down_since = now;
      // The last warning explains this run only if the count moved during it. Otherwise it is left
      // from an earlier run, and the loop's result is given as the reason.
      if (context.counters.warnings.load(std::memory_order_relaxed) != warnings_before) {
        std::lock_guard guard(context.warning_mutex);
        reason = context.last_warning;
      } else {
        reason = "loop returned " + std::to_string(result);
      }
    }
    // Cleared only now, because the uptime above is worked out from connected_since.
    connected_this_run = false;
    connected_since.store(0, std::memory_order_relaxed);
    connected_since_wall.store(0, std::memory_order_relaxed);
    silent = false;
    // Otherwise the next run could be explained by the way this one ended.
    context.counters.stream_end.store(0, std::memory_order_relaxed);
    return reason;
  }
};

// The device list and what its threads and controllers share. reload_mutex is taken first and held
// through a whole start, stop, reload or debug switch, so the list has one changer at a time.
// mutex is taken inside it for short spells only, and never the other way round; status calls take
// mutex alone and so need not wait for a slow init or join.
struct Runner {
  std::mutex mutex;
  std::condition_variable wake;     // interrupts restart pauses
  std::condition_variable finished; // a loop thread ended
  bool shutting_down = false;
  std::vector<std::unique_ptr<Device>> devices; // in devices-file order
  bool left_running = false; // a device thread did not stop in time
  std::mutex reload_mutex;   // one reload or stop at a time
};

Runner &runner()
{
  // Never deleted, because a device thread left behind may still lock its mutex while the process
  // exits.
  static Runner *instance = new Runner;
  return *instance;
}

// The plain function a driver's loop can call back; run_device passes the Device along as data.
int tick(int reason, void *data)
{
  (void)reason;
  static_cast<Device *>(data)->on_tick();
  return 0;
}

// Body of a device thread: run the loop, work out why it ended, pause and run again until a stop
// is asked for. The mutex is held whenever the stop flags are tested and released around driver
// code and logging of the run's end.
void run_device(Runner &r, Device *d)
{
  // 0 stands for no pause so far, which makes quar_restart_pause_ms begin with the first step.
  long pause_ms = 0;
  quar_core::name_this_thread(d->config.id);
  quar_io::connect_cancel_bind(&d->cancel);
  quar_core::device_context_bind(&d->context);
  quar_io::line_tap_bind(d->position_tap);
  // The device's name, passed to its driver, stays as it is while the
  // device runs: what this thread learns of it holds without comparing.
  struct HeldName {
    const char *name;
    explicit HeldName(const char *n) : name(n)
    {
      // An exception leaving the thread function would end the process. Without the hold the
      // device still runs.
      try {
        quar_core::hold_text(name);
      } catch (const std::bad_alloc &) {
        name = nullptr;
      }
    }
    ~HeldName() { quar_core::drop_held_text(name); }
  } held_name(d->config.id.c_str());
  std::unique_lock lock(r.mutex);
  while (!r.shutting_down && !d->stop_requested) {
    d->set_state(DeviceState::running);
    // The loop may run for days; holding the mutex meanwhile would block status calls and the stop
    // itself.
    lock.unlock();

    // Counted before the loop is entered, so the number includes the run in progress.
    d->runs.fetch_add(1, std::memory_order_relaxed);
    const uint64_t warnings_before = d->context.counters.warnings.load(std::memory_order_relaxed);
    Clock::time_point started = Clock::now();
    int result = d->iface->loop(d->sensor, tick, d);
    long run_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    d->last_result = result;
    d->has_result = true;

    // The flags are sampled under the mutex, then it is released because run_ended logs and takes
    // other locks.
    lock.lock();
    const bool stopping = r.shutting_down || d->stop_requested;
    lock.unlock();
    std::string reason = d->run_ended(result, warnings_before, stopping);
    lock.lock();
    // Tested again, since a stop may have arrived while run_ended worked without the mutex. Such a
    // device ends at once, without announcing a restart.
    if (r.shutting_down || d->stop_requested)
      break;
    pause_ms = quar_restart_pause_ms(pause_ms, run_ms);
    {
      quar_core::HostSpeaking host;
      HOST_LOG(QUAR_LOG_WARNING, "Device '%s': loop returned %d after %ld ms (run %ld); restarting in %ld ms\n",
               d->config.id.c_str(), result, run_ms, d->runs.load(), pause_ms);
    }
    {
      std::lock_guard guard(d->info_mutex);
      d->pause_reason = reason;
    }
    // The mutex stays held from the test above until the wait releases it, so a status call sees
    // the reason, the next try and the paused state change together.
    d->next_try.store(wall_ms() + pause_ms, std::memory_order_relaxed);
    d->set_state(DeviceState::paused);
    // The flags are set under the same mutex, so a stop cannot slip in between the test and the
    // wait unnoticed. A spurious wake-up goes on waiting for the rest of the pause.
    r.wake.wait_for(lock, std::chrono::milliseconds(pause_ms), [&] { return r.shutting_down || d->stop_requested; });
  }
  quar_core::device_context_bind(nullptr);
  quar_io::connect_cancel_bind(nullptr);
  quar_io::line_tap_bind({});
  d->set_state(DeviceState::stopped);
  // Tells stop_devices that a join will not block for long. The record must still outlive this
  // function, as held_name lets go of the identifier's text on return; the join before the record
  // is freed sees to that.
  d->finished = true;
  r.finished.notify_all();
}

// The caller owns the result and gives it back with quar_category_destroy. On null nothing is left
// to free, as a half-built category is destroyed here.
quar_category *make_attributes(const quar_runtime::DeviceConfig &config)
{
  quar_category *category = quar_category_new(config.id.c_str(), config.file.c_str(), config.line);
  if (!category)
    return nullptr;
  for (const auto &[name, value] : config.attributes) {
    quar_variable *variable = quar_variable_new(name.c_str(), value.c_str(), config.file.c_str());
    if (!variable) {
      quar_category_destroy(category);
      return nullptr;
    }
    quar_variable_append(category, variable);
  }
  return category;
}

// What a device's `file` attributes name, as it is now: a changed file
// (another one, rewritten, its mode changed) gives another text.
std::vector<std::string> file_stamps(const quar_runtime::DeviceConfig &config)
{
  std::vector<std::string> stamps;
  // An interface without rules gives no stamps, so a reload compares two empty lists and finds no
  // change.
  std::optional<quar_runtime::InterfaceRules> rules = quar_runtime::attribute_rules_find(config.interface_name);
  if (!rules)
    return stamps;
  for (const auto &attribute : config.attributes) {
    const std::string &key = attribute.first, &value = attribute.second;
    auto rule = std::find_if(rules->rules.begin(), rules->rules.end(),
                             [&](const quar_runtime::AttributeRule &r) { return r.key == key; });
    if (rule == rules->rules.end() || !rule->type ||
        (std::strcmp(rule->type->name, "file") != 0 && std::strcmp(rule->type->name, "secret-file") != 0))
      continue;
    struct stat st {};
    if (::stat(value.c_str(), &st) != 0) {
      // A missing file has a stamp too, so its appearing later, or failing with another errno,
      // counts as a change.
      stamps.push_back(key + " missing " + std::to_string(errno));
      continue;
    }
    // Device and inode show a file replaced by renaming; size and modification time show a
    // rewrite. The change time also moves when only the mode or owner changes: going from 0644 to
    // 0600 turns st_mode of a regular file from 33188 into 33152.
    stamps.push_back(key + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
                     std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                     std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
  }
  return stamps;
}

// Creates the sensor of d; false (reported, and kept as its failure) when
// it cannot run.
bool init_device(Device *d)
{
  const quar_runtime::DeviceConfig &c = d->config;
  // Keeps the reason for the status and returns false, so each failing path below can end in one
  // return.
  auto failed = [d](const std::string &why) {
    std::lock_guard guard(d->info_mutex);
    d->failure = why;
    return false;
  };
  d->iface = quar_device_interface_find(c.interface_name.c_str());
  if (!d->iface) {
    HOST_LOG(QUAR_LOG_WARNING, "Device '%s' (%s:%d): no loaded module provides the device interface '%s'; skipped\n",
             c.id.c_str(), c.file.c_str(), c.line, c.interface_name.c_str());
    return failed("no loaded module provides the device interface '" + c.interface_name + "'");
  }
  // init and loop are required. stop, destroy and set_option may be absent and are tested where
  // they are used.
  if (!d->iface->init || !d->iface->loop) {
    HOST_LOG(QUAR_LOG_WARNING, "Device '%s' (%s:%d): device interface '%s' cannot run devices; skipped\n",
             c.id.c_str(), c.file.c_str(), c.line, c.interface_name.c_str());
    return failed("the device interface '" + c.interface_name + "' cannot run devices");
  }
  d->attributes = make_attributes(c);
  if (!d->attributes) {
    HOST_LOG(QUAR_LOG_ERROR, "Device '%s' (%s:%d): cannot build its attributes; skipped\n", c.id.c_str(),
             c.file.c_str(), c.line);
    return failed("its attributes could not be built (out of memory)");
  }
  quar_host_journal_add("device_init %s", c.id.c_str());
  // Taken before init reads the files. One rewritten during init then differs from its stamp and
  // is picked up by the next reload; stamped afterwards, the change would go unnoticed.
  d->file_stamps = file_stamps(c);
  void *sensor = nullptr;
  // What the init logs as a warning counts for the device and tells why it failed.
  quar_core::DeviceContext *outer = quar_core::device_context();
  quar_core::device_context_bind(&d->context);
  const uint64_t warnings_before = d->context.counters.warnings.load(std::memory_order_relaxed);
  const int init_result = d->iface->init(d->attributes, d->config.id.c_str(), &sensor);
  const bool warned = d->context.counters.warnings.load(std::memory_order_relaxed) != warnings_before;
  quar_core::device_context_bind(outer);
  if (init_result != 0) {
    HOST_LOG(QUAR_LOG_WARNING, "Device '%s' (%s:%d): init of interface '%s' failed; skipped\n", c.id.c_str(),
             c.file.c_str(), c.line, c.interface_name.c_str());
    quar_category_destroy(d->attributes);
    // stop_devices also passes failed records to destroy_device, which would otherwise destroy the
    // same attributes a second time.
    d->attributes = nullptr;
    std::string why = "init of interface '" + c.interface_name + "' failed";
    if (warned) {
      std::lock_guard guard(d->context.warning_mutex);
      why += ": " + d->context.last_warning;
    }
    return failed(why);
  }
  d->sensor = sensor;
  // Done only after a successful init and before the thread exists, so run_device finds the tap
  // ready to bind.
  d->position_tap = quar_runtime::device_position_start(c.id, quar_variable_find(d->attributes, "GEO_POSITION"));
  return true;
}

void destroy_device(Device *d)
{
  // Call it only when the loop has returned or never ran. The sensor goes before the attributes it
  // was made from. Clearing the pointer keeps a second call, as for a record whose thread could
  // not start, from destroying the sensor twice.
  if (d->sensor) {
    quar_host_journal_add("device_destroy %s", d->config.id.c_str());
    if (d->iface->destroy)
      d->iface->destroy(d->sensor);
    d->sensor = nullptr;
  }
  quar_category_destroy(d->attributes);
  d->attributes = nullptr;
}

// A new record for config, its sensor made and its thread started (or
// marked failed). Not yet in the runner's list.
std::unique_ptr<Device> start_device(Runner &r, const quar_runtime::DeviceConfig &config)
{
  auto d = std::make_unique<Device>();
  d->config = config;
  d->context.tag = config.id;
  d->context.activity = d.get();
  // The state is already starting, so this stamps its time without a bus message.
  d->set_state(DeviceState::starting);
  if (!init_device(d.get())) {
    d->set_state(DeviceState::failed);
    // No thread will ever set it for this record; left false, a later stop would wait out the full
    // limit for nothing.
    d->finished = true;
    return d;
  }
  if (quar_options & QUAR_OPT_SENSOR_DEBUG)
    d->debug = true;
  try {
    d->thread = std::thread(run_device, std::ref(r), d.get());
  } catch (const std::exception &e) {
    HOST_LOG(QUAR_LOG_ERROR, "Device '%s': cannot start its thread: %s\n", config.id.c_str(), e.what());
    {
      std::lock_guard guard(d->info_mutex);
      d->failure = std::string("its thread could not start: ") + e.what();
    }
    // init has succeeded by this point, so the sensor must be taken down although its loop never
    // ran.
    destroy_device(d.get());
    d->set_state(DeviceState::failed);
    d->finished = true;
    return d;
  }
  HOST_LOG(QUAR_LOG_INFO, "Device '%s' started (interface '%s')\n", config.id.c_str(), config.interface_name.c_str());
  return d;
}

// Stops the devices (still listed in the runner, or not): stop, wake,
// cancel connects, join within the limit, destroy. Returns those whose
// loop did not return in time: their threads are detached and their
// records must be kept alive for good.
std::vector<Device *> stop_devices(Runner &r, const std::vector<Device *> &devices)
{
  {
    // Setting the flags under the mutex closes the gap between a thread's test of them and its
    // wait, where the notification below could be lost.
    std::lock_guard lock(r.mutex);
    for (Device *d : devices) {
      d->stop_requested = true;
      d->cancel = true;
    }
  }
  r.wake.notify_all();

  // joinable comes first for a reason: a failed device has no thread, and its iface may be null.
  auto stop_running = [&] {
    for (Device *d : devices)
      if (d->thread.joinable() && d->iface->stop)
        d->iface->stop(d->sensor);
  };
  stop_running();

  // Wait for every loop to return, repeating stop meanwhile.
  Clock::time_point deadline = Clock::now() + kJoinLimit;
  // Loops that end within a second cause no message; after that the ones still running are named
  // once.
  Clock::time_point report_at = Clock::now() + std::chrono::seconds(1);
  bool reported = false;
  {
    std::unique_lock lock(r.mutex);
    auto all_finished = [&] {
      return std::all_of(devices.begin(), devices.end(), [](const Device *d) { return d->finished; });
    };
    // Each round waits up to 100 ms or until some loop ends, then repeats stop, so a stuck loop is
    // asked up to about 60 times in the 6000 ms.
    while (!all_finished() && Clock::now() < deadline) {
      r.finished.wait_for(lock, kStopRepeat);
      if (all_finished())
        break;
      if (!reported && Clock::now() >= report_at) {
        for (const Device *d : devices)
          if (!d->finished)
            HOST_LOG(QUAR_LOG_WARNING, "Waiting for device '%s' to stop\n", d->config.id.c_str());
        reported = true;
      }
      // A finishing thread needs this mutex to report itself, and stop is driver code of unknown
      // duration.
      lock.unlock();
      stop_running();
      lock.lock();
    }
  }

  // Destroy in reverse order; a loop that never returned keeps its sensor,
  // and its thread is left behind.
  std::vector<Device *> stuck;
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    Device *d = *it;
    bool finished;
    {
      // Read afresh, so a loop that ended just after the deadline is still joined and destroyed
      // normally.
      std::lock_guard lock(r.mutex);
      finished = d->finished;
    }
    if (!finished) {
      HOST_LOG(QUAR_LOG_ERROR, "Device '%s' did not stop within %lld ms; leaving it running\n",
               d->config.id.c_str(), static_cast<long long>(kJoinLimit.count()));
      d->thread.detach();
      stuck.push_back(d);
      continue;
    }
    // Failed devices come through here without a thread to join.
    if (d->thread.joinable())
      d->thread.join();
    destroy_device(d);
  }
  return stuck;
}

bool same_setup(const quar_runtime::DeviceConfig &a, const quar_runtime::DeviceConfig &b)
{
  // File and line are left out: moving a device's description within the devices file must not
  // restart it. Identifiers are matched by the caller.
  return a.interface_name == b.interface_name && a.attributes == b.attributes;
}

quar_runtime::DeviceStatus status_of(const Device &d)
{
  // The caller holds Runner::mutex, which keeps the record alive during the copy. The state is
  // read once, and the fields that depend on it test that copy, so a pause reason cannot appear
  // beside another state.
  quar_runtime::DeviceStatus s;
  s.id = d.config.id;
  s.interface_name = d.config.interface_name;
  s.state = d.state.load(std::memory_order_relaxed);
  s.state_since_ms = d.state_since.load(std::memory_order_relaxed);
  s.next_try_ms = s.state == DeviceState::paused ? d.next_try.load(std::memory_order_relaxed) : 0;
  s.connected_since_ms = d.connected_since_wall.load(std::memory_order_relaxed);
  const quar_core::DeviceCounters &c = d.context.counters;
  s.lines = c.lines.load(std::memory_order_relaxed);
  s.bytes = c.bytes.load(std::memory_order_relaxed);
  s.events = c.events.load(std::memory_order_relaxed);
  s.warnings = c.warnings.load(std::memory_order_relaxed);
  // Connecting sets last_line as well, to start the silence clock, so without a line received the
  // time is given as 0.
  s.last_line_ms = s.lines ? to_wall(d.last_line.load(std::memory_order_relaxed)) : 0;
  s.runs = d.runs.load(std::memory_order_relaxed);
  // The first run is no restart: 3 runs are 2 restarts.
  s.restarts = s.runs > 0 ? s.runs - 1 : 0;
  s.has_result = d.has_result.load(std::memory_order_relaxed);
  s.last_result = d.last_result.load(std::memory_order_relaxed);
  s.last_tick_ms = to_wall(d.last_tick.load(std::memory_order_relaxed));
  s.debug = d.debug.load(std::memory_order_relaxed);
  {
    // The cast is needed because d is const and locking changes the mutex. The two text locks are
    // taken one after the other, never nested.
    std::lock_guard guard(const_cast<std::mutex &>(d.info_mutex));
    s.endpoint = d.endpoint;
    s.asked = d.asked;
    if (s.state == DeviceState::paused)
      s.pause_reason = d.pause_reason;
    if (s.state == DeviceState::failed)
      s.failure_reason = d.failure;
    if (s.state == DeviceState::failing)
      s.failing_reason = d.failing_reason;
  }
  {
    std::lock_guard guard(const_cast<std::mutex &>(d.context.warning_mutex));
    s.last_warning = d.context.last_warning;
  }
  return s;
}

} // namespace

long quar_restart_pause_ms(long previous_pause_ms, long run_ms)
{
  // A run long enough counts as healthy and starts the pauses over. After a short one the pause
  // doubles up to the maximum: 4000 becomes 8000, or the maximum if that is less.
  if (previous_pause_ms <= 0 || run_ms >= QUAR_RESTART_LONG_RUN_MS)
    return QUAR_RESTART_PAUSE_FIRST_MS;
  return std::min(previous_pause_ms * 2, QUAR_RESTART_PAUSE_MAX_MS);
}

namespace quar_runtime {

const char *device_state_name(DeviceState state)
{
  switch (state) {
  case DeviceState::starting:
    return "starting";
  case DeviceState::running:
    return "running";
  case DeviceState::connecting:
    return "connecting";
  case DeviceState::connected:
    return "connected";
  case DeviceState::silent:
    return "silent";
  case DeviceState::paused:
    return "paused";
  case DeviceState::stopped:
    return "stopped";
  case DeviceState::failed:
    return "failed";
  case DeviceState::failing:
    return "failing";
  }
  return "?";
}

// Zero or less brings back the default of 30000 ms.
void device_silence_limit_set(int64_t ms) { g_silence_limit_ms.store(ms > 0 ? ms : 30000); }

int64_t device_silence_limit() { return g_silence_limit_ms.load(); }

int devices_start(const std::vector<DeviceConfig> &devices)
{
  Runner &r = runner();
  std::lock_guard reload(r.reload_mutex);
  {
    std::lock_guard lock(r.mutex);
    // Must come before the first thread starts: run_device tests this flag on entry and would end
    // at once after an earlier devices_stop.
    r.shutting_down = false;
  }
  int running = 0;
  for (const DeviceConfig &config : devices) {
    // Made without holding mutex, because init may take long and status calls should go on
    // meanwhile.
    std::unique_ptr<Device> d = start_device(r, config);
    // Failed devices are not counted but are still listed below, so that their status can tell
    // why.
    if (d->state != DeviceState::failed)
      ++running;
    std::lock_guard lock(r.mutex);
    r.devices.push_back(std::move(d));
  }
  return running;
}

bool devices_stop()
{
  Runner &r = runner();
  std::lock_guard reload(r.reload_mutex);
  std::vector<Device *> devices;
  {
    std::lock_guard lock(r.mutex);
    // Also makes devices_reload refuse until devices_start clears it.
    r.shutting_down = true;
    for (auto &d : r.devices)
      devices.push_back(d.get());
  }
  // stop_devices has to be the left operand: the other way round, a thread left behind by a reload
  // would short-circuit the expression and no device would be stopped.
  const bool all_stopped = stop_devices(r, devices).empty() && !r.left_running;

  std::lock_guard lock(r.mutex);
  if (all_stopped) {
    r.devices.clear();
  } else {
    // Threads left behind still use their records: keep them all.
    for (auto &d : r.devices)
      (void)d.release();
    r.devices.clear();
  }
  r.left_running = false;
  return all_stopped;
}

bool devices_reload(const std::vector<DeviceConfig> &devices, ReloadReport &report)
{
  Runner &r = runner();
  std::lock_guard reload(r.reload_mutex);
  // Emptied before the early return, so a refused reload does not leave an old report with the
  // caller.
  report = ReloadReport{};
  {
    std::lock_guard lock(r.mutex);
    if (r.shutting_down)
      return false;
  }

  // Sort the running devices by what becomes of them.
  std::map<std::string, const DeviceConfig *> wanted;
  for (const DeviceConfig &c : devices)
    wanted[c.id] = &c;
  std::map<std::string, std::unique_ptr<Device>> kept; // by identifier
  std::vector<std::unique_ptr<Device>> going;
  {
    std::lock_guard lock(r.mutex);
    for (auto &d : r.devices) {
      auto it = wanted.find(d->config.id);
      // A failed device is not kept even when its setup is the same, so a reload gives it another
      // try; it is then reported as changed.
      if (it != wanted.end() && same_setup(d->config, *it->second) && d->state != DeviceState::failed &&
          d->file_stamps == file_stamps(*it->second))
        kept[d->config.id] = std::move(d);
      else
        going.push_back(std::move(d));
    }
    // Shown meanwhile: the devices that keep running.
    r.devices.clear();
    for (auto &[id, d] : kept)
      r.devices.push_back(std::move(d));
  }

  std::vector<Device *> stopping;
  for (auto &d : going) {
    auto it = wanted.find(d->config.id);
    (it == wanted.end() ? report.removed : report.changed).push_back(d->config.id);
    stopping.push_back(d.get());
  }
  if (!stopping.empty()) {
    // Runs before any new device is started, so a changed device's old loop gets the whole limit
    // to end before its replacement opens the same source.
    std::vector<Device *> stuck = stop_devices(r, stopping);
    for (auto &d : going)
      if (std::find(stuck.begin(), stuck.end(), d.get()) != stuck.end()) {
        (void)d.release(); // its thread still uses it
        // Remembered for devices_stop, which then reports an incomplete stop and keeps its
        // records.
        r.left_running = true;
      }
    going.clear();
  }

  // The new list in file order: the kept records, and new ones.
  std::map<std::string, std::unique_ptr<Device>> running;
  {
    std::lock_guard lock(r.mutex);
    for (auto &d : r.devices)
      running[d->config.id] = std::move(d);
    r.devices.clear();
  }
  std::vector<std::unique_ptr<Device>> next;
  for (const DeviceConfig &c : devices) {
    auto it = running.find(c.id);
    if (it != running.end()) {
      // Only the place is updated. The identifier must not be assigned again, since the running
      // thread holds on to its very characters.
      it->second->config.file = c.file; // where it is described now
      it->second->config.line = c.line;
      report.unchanged.push_back(c.id);
      next.push_back(std::move(it->second));
      continue;
    }
    // A changed device also comes here for its new record, but it has been reported already.
    if (std::find(report.changed.begin(), report.changed.end(), c.id) == report.changed.end())
      report.added.push_back(c.id);
    // A device that fails to start is listed too, in the failed state.
    next.push_back(start_device(r, c));
  }
  std::lock_guard lock(r.mutex);
  r.devices = std::move(next);
  return true;
}

DebugSwitch device_set_debug(const std::string &id, bool on)
{
  Runner &r = runner();
  std::lock_guard reload(r.reload_mutex); // the instance stays while its option is set
  Device *d = nullptr;
  {
    std::lock_guard lock(r.mutex);
    // The pointer found here stays good after mutex is released, because the list is changed only
    // under reload_mutex.
    for (auto &candidate : r.devices)
      if (candidate->config.id == id)
        d = candidate.get();
  }
  if (!d)
    return DebugSwitch::no_device;
  // A failed device has no sensor and so ends here as well.
  if (!d->sensor || !d->iface || !d->iface->set_option)
    return DebugSwitch::no_options;
  int value = on ? 1 : 0;
  quar_option option = {QUAR_OPTION_DEBUG, &value};
  d->iface->set_option(d->sensor, &option);
  d->debug = on;
  return DebugSwitch::done;
}

std::vector<DeviceStatus> devices_status()
{
  Runner &r = runner();
  // Held for the whole copy, so no record can be freed halfway through.
  std::lock_guard lock(r.mutex);
  std::vector<DeviceStatus> result;
  result.reserve(r.devices.size());
  for (const auto &d : r.devices)
    result.push_back(status_of(*d));
  return result;
}

bool device_status(const std::string &id, DeviceStatus &status)
{
  Runner &r = runner();
  std::lock_guard lock(r.mutex);
  // When nothing matches, the caller's status is left as it was.
  for (const auto &d : r.devices)
    if (d->config.id == id) {
      status = status_of(*d);
      return true;
    }
  return false;
}

} // namespace quar_runtime
