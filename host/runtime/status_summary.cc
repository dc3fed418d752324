// The one-screen summary: a sampler thread notes the audit's pushed count
// once a second, so that the events of the last minute are a difference of
// two samples and pushing costs nothing more.
#include "runtime/status_summary.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/audit_space.h"
#include "runtime/device_status.h"
#include "quar/audit.h"
#include "core/thread_name.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSamples = 61; // one a second: now and 60 s ago

struct Sampler {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
  bool stop = false;
  std::thread thread;
  Clock::time_point started_at;
  int64_t started_wall_ms = 0;
  uint64_t base = 0; // pushed count at the start
  std::array<uint64_t, kSamples> ring{};
  size_t taken = 0; // samples taken, the newest at (taken - 1) % kSamples
};

Sampler &sampler()
{
  static Sampler *instance = new Sampler;
  return *instance;
}

int64_t wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void sample(Sampler &s) { s.ring[s.taken++ % kSamples] = quar_auditlog_pushed_count(); }

void sampler_main(Sampler *s)
{
  quar_core::name_this_thread("quar-status");
  std::unique_lock lock(s->mutex);
  Clock::time_point next = s->started_at;
  while (!s->stop) {
    next += std::chrono::seconds(1);
    if (s->wake.wait_until(lock, next, [&] { return s->stop; }))
      break;
    sample(*s);
    lock.unlock();
    quar_runtime::audit_space_check(wall_ms());
    lock.lock();
  }
}

} // namespace

namespace quar_runtime {

void status_sampler_start()
{
  Sampler &s = sampler();
  std::lock_guard lock(s.mutex);
  if (s.running)
    return;
  s.stop = false;
  s.started_at = Clock::now();
  s.started_wall_ms = wall_ms();
  s.base = quar_auditlog_pushed_count();
  s.taken = 0;
  sample(s);
  quar_runtime::audit_space_check(s.started_wall_ms);
  try {
    s.thread = std::thread(sampler_main, &s);
    s.running = true;
  } catch (const std::exception &) {
    // Without the sampler the last minute reads as every event since the start.
  }
}

void status_sampler_stop()
{
  Sampler &s = sampler();
  {
    std::lock_guard lock(s.mutex);
    if (!s.running)
      return;
    s.stop = true;
  }
  s.wake.notify_all();
  s.thread.join();
  std::lock_guard lock(s.mutex);
  s.running = false;
}

StatusSummary status_summary()
{
  StatusSummary out;
  const uint64_t pushed = quar_auditlog_pushed_count();
  {
    Sampler &s = sampler();
    std::lock_guard lock(s.mutex);
    out.started_ms = s.started_wall_ms;
    out.uptime_ms = s.started_wall_ms ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                            Clock::now() - s.started_at).count()
                                      : 0;
    out.events_total = pushed - s.base;
    // The oldest sample no more than 60 s old.
    const size_t back = s.taken < kSamples ? s.taken : kSamples;
    const uint64_t oldest = back ? s.ring[(s.taken - back) % kSamples] : s.base;
    out.events_last_minute = pushed - oldest;
  }
  std::vector<DeviceStatus> devices = devices_status();
  out.devices = devices.size();
  for (DeviceState state : {DeviceState::starting, DeviceState::running, DeviceState::connecting,
                            DeviceState::connected, DeviceState::silent, DeviceState::paused, DeviceState::stopped,
                            DeviceState::failed, DeviceState::failing}) {
    size_t n = 0;
    for (const DeviceStatus &d : devices)
      n += d.state == state;
    if (n)
      out.by_state.emplace_back(device_state_name(state), n);
  }
  out.audit_queue = quar_auditlog_queue_depth();
  out.audit_write_failures = quar_auditlog_failed_write_count();
  out.audit_lost = quar_auditlog_lost_count();
  out.audit_space = audit_space();
  return out;
}

} // namespace quar_runtime
