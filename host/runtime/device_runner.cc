// Running the configured devices: init, a loop thread with restart pauses,
// and a bounded shutdown.
#include "runtime/device_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "io/connect_cancel.h"
#include "runtime/device_positions.h"
#include "registry/host_journal.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "quar/category.h"
#include "quar/device.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a shutdown waits for the loops to return. Beyond the sensors'
// socket time-outs, so that a loop stuck in one read still comes back.
constexpr auto kJoinLimit = std::chrono::milliseconds(6000);
// How often stop is repeated while waiting, for loops that were just
// entering when the first stop came.
constexpr auto kStopRepeat = std::chrono::milliseconds(100);

struct Device {
  quar_program::DeviceConfig config;
  quar_device_interface *iface = nullptr;
  quar_category *attributes = nullptr;
  void *sensor = nullptr;
  std::atomic<quar_program::DeviceState> state{quar_program::DeviceState::starting};
  std::atomic<long> runs{0};
  std::atomic<bool> has_result{false};
  std::atomic<int> last_result{0};
  std::atomic<int64_t> last_tick_ms{0};
  quar_io::LineTap position_tap; // feeds the radar's position sentences to the position table
  std::thread thread;
  bool finished = false; // under Runner::mutex
};

struct Runner {
  std::mutex mutex;
  std::condition_variable wake;     // interrupts restart pauses
  std::condition_variable finished; // a loop thread ended
  bool shutting_down = false;
  // Set with shutting_down: a connect on a device thread gives up at once.
  std::atomic<bool> cancel_connects{false};
  std::vector<std::unique_ptr<Device>> devices;
};

Runner &runner()
{
  static Runner *instance = new Runner;
  return *instance;
}

int64_t wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int tick(int reason, void *data)
{
  static_cast<Device *>(data)->last_tick_ms.store(wall_ms(), std::memory_order_relaxed);
  return 0;
}

void run_device(Runner &r, Device *d)
{
  long pause_ms = 0;
  quar_core::name_this_thread(d->config.id);
  quar_io::connect_cancel_bind(&r.cancel_connects);
  quar_io::line_tap_bind(d->position_tap);
  std::unique_lock lock(r.mutex);
  while (!r.shutting_down) {
    d->state = quar_program::DeviceState::running;
    lock.unlock();

    d->runs.fetch_add(1);
    Clock::time_point started = Clock::now();
    int result = d->iface->loop(d->sensor, tick, d);
    long run_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    d->last_result = result;
    d->has_result = true;

    lock.lock();
    if (r.shutting_down)
      break;
    pause_ms = quar_restart_pause_ms(pause_ms, run_ms);
    HOST_LOG(QUAR_LOG_WARNING, "Device '%s': loop returned %d after %ld ms (run %ld); restarting in %ld ms\n",
             d->config.id.c_str(), result, run_ms, d->runs.load(), pause_ms);
    d->state = quar_program::DeviceState::paused;
    r.wake.wait_for(lock, std::chrono::milliseconds(pause_ms), [&] { return r.shutting_down; });
  }
  quar_io::connect_cancel_bind(nullptr);
  quar_io::line_tap_bind({});
  d->state = quar_program::DeviceState::stopped;
  d->finished = true;
  r.finished.notify_all();
}

quar_category *make_attributes(const quar_program::DeviceConfig &config)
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

// Creates the sensor of d; false (reported) when it cannot run.
bool init_device(Device *d)
{
  const quar_program::DeviceConfig &c = d->config;
  d->iface = quar_device_interface_find(c.interface_name.c_str());
  if (!d->iface) {
    HOST_LOG(QUAR_LOG_WARNING, "Device '%s' (%s:%d): no loaded module provides the device interface '%s'; skipped\n",
             c.id.c_str(), c.file.c_str(), c.line, c.interface_name.c_str());
    return false;
  }
  if (!d->iface->init || !d->iface->loop) {
    HOST_LOG(QUAR_LOG_WARNING, "Device '%s' (%s:%d): device interface '%s' cannot run devices; skipped\n",
             c.id.c_str(), c.file.c_str(), c.line, c.interface_name.c_str());
    return false;
  }
  d->attributes = make_attributes(c);
  if (!d->attributes) {
    HOST_LOG(QUAR_LOG_ERROR, "Device '%s' (%s:%d): cannot build its attributes; skipped\n", c.id.c_str(),
             c.file.c_str(), c.line);
    return false;
  }
  quar_host_journal_add("device_init %s", c.id.c_str());
  void *sensor = nullptr;
  if (d->iface->init(d->attributes, d->config.id.c_str(), &sensor) != 0) {
    HOST_LOG(QUAR_LOG_WARNING, "Device '%s' (%s:%d): init of interface '%s' failed; skipped\n", c.id.c_str(),
             c.file.c_str(), c.line, c.interface_name.c_str());
    quar_category_destroy(d->attributes);
    d->attributes = nullptr;
    return false;
  }
  d->sensor = sensor;
  d->position_tap = quar_program::device_position_start(c.id, quar_variable_find(d->attributes, "GEO_POSITION"));
  return true;
}

void destroy_device(Device *d)
{
  if (d->sensor) {
    quar_host_journal_add("device_destroy %s", d->config.id.c_str());
    if (d->iface->destroy)
      d->iface->destroy(d->sensor);
    d->sensor = nullptr;
  }
  quar_category_destroy(d->attributes);
  d->attributes = nullptr;
}

} // namespace

long quar_restart_pause_ms(long previous_pause_ms, long run_ms)
{
  if (previous_pause_ms <= 0 || run_ms >= QUAR_RESTART_LONG_RUN_MS)
    return QUAR_RESTART_PAUSE_FIRST_MS;
  return std::min(previous_pause_ms * 2, QUAR_RESTART_PAUSE_MAX_MS);
}

namespace quar_program {

const char *device_state_name(DeviceState state)
{
  switch (state) {
  case DeviceState::starting:
    return "starting";
  case DeviceState::running:
    return "running";
  case DeviceState::paused:
    return "paused";
  case DeviceState::stopped:
    return "stopped";
  case DeviceState::failed:
    return "failed";
  }
  return "?";
}

int devices_start(const std::vector<DeviceConfig> &devices)
{
  Runner &r = runner();
  {
    std::lock_guard lock(r.mutex);
    r.shutting_down = false;
    r.cancel_connects = false;
  }
  int running = 0;
  for (const DeviceConfig &config : devices) {
    auto d = std::make_unique<Device>();
    d->config = config;
    Device *device = d.get();
    {
      std::lock_guard lock(r.mutex);
      r.devices.push_back(std::move(d));
    }
    if (!init_device(device)) {
      device->state = DeviceState::failed;
      std::lock_guard lock(r.mutex);
      device->finished = true;
      continue;
    }
    try {
      device->thread = std::thread(run_device, std::ref(r), device);
    } catch (const std::exception &e) {
      HOST_LOG(QUAR_LOG_ERROR, "Device '%s': cannot start its thread: %s\n", config.id.c_str(), e.what());
      destroy_device(device);
      device->state = DeviceState::failed;
      std::lock_guard lock(r.mutex);
      device->finished = true;
      continue;
    }
    HOST_LOG(QUAR_LOG_INFO, "Device '%s' started (interface '%s')\n", config.id.c_str(),
             config.interface_name.c_str());
    ++running;
  }
  return running;
}

bool devices_stop()
{
  Runner &r = runner();
  std::vector<Device *> devices;
  {
    std::lock_guard lock(r.mutex);
    r.shutting_down = true;
    r.cancel_connects = true;
    for (auto &d : r.devices)
      devices.push_back(d.get());
  }
  r.wake.notify_all();

  auto stop_running = [&] {
    for (Device *d : devices)
      if (d->thread.joinable() && d->iface->stop)
        d->iface->stop(d->sensor);
  };
  stop_running();

  // Wait for every loop to return, repeating stop meanwhile.
  Clock::time_point deadline = Clock::now() + kJoinLimit;
  Clock::time_point report_at = Clock::now() + std::chrono::seconds(1);
  bool reported = false;
  {
    std::unique_lock lock(r.mutex);
    auto all_finished = [&] {
      return std::all_of(devices.begin(), devices.end(), [](const Device *d) { return d->finished; });
    };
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
      lock.unlock();
      stop_running();
      lock.lock();
    }
  }

  // Destroy in reverse start order; a loop that never returned keeps its
  // sensor, and its thread is left behind.
  bool all_stopped = true;
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    Device *d = *it;
    bool finished;
    {
      std::lock_guard lock(r.mutex);
      finished = d->finished;
    }
    if (!finished) {
      HOST_LOG(QUAR_LOG_ERROR, "Device '%s' did not stop within %lld ms; leaving it running\n",
               d->config.id.c_str(), static_cast<long long>(kJoinLimit.count()));
      d->thread.detach();
      all_stopped = false;
      continue;
    }
    if (d->thread.joinable())
      d->thread.join();
    destroy_device(d);
  }

  std::lock_guard lock(r.mutex);
  if (all_stopped) {
    r.devices.clear();
  } else {
    // Threads left behind still use their records: keep them all.
    for (auto &d : r.devices)
      d.release();
    r.devices.clear();
  }
  return all_stopped;
}

std::vector<DeviceStatus> devices_status()
{
  Runner &r = runner();
  std::lock_guard lock(r.mutex);
  std::vector<DeviceStatus> result;
  for (const auto &d : r.devices)
    result.push_back(DeviceStatus{d->config.id, d->config.interface_name, d->state.load(), d->runs.load(),
                                  d->has_result.load(), d->last_result.load(), d->last_tick_ms.load()});
  return result;
}

} // namespace quar_program
