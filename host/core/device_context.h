/*
 * The device a thread runs for (private to libquar).
 *
 * A device thread binds its context here. The host calls that a driver
 * makes on that thread (resolve, connect, line reads, audit pushes, log
 * lines) then count into the device's own counters and report connection
 * events to the runtime, without the driver knowing. The counters are
 * written by the device's thread only and read by any thread with relaxed
 * loads: counting takes no lock and no locked instruction.
 */
#ifndef QUAR_HOST_CORE_DEVICE_CONTEXT_H
#define QUAR_HOST_CORE_DEVICE_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace quar_core {

// Connection events seen on a device thread; the runtime implements them.
class DeviceActivity {
public:
  virtual ~DeviceActivity() = default;
  // A name lookup for endpoint text ("host:port"); found is the count of addresses.
  virtual void resolved(const char *text, int found) = 0;
  // A connect to endpoint ("192.0.2.10:20020") ended: error 0 when connected.
  virtual void connect_done(const char *endpoint, int error) = 0;
  // What the device does keeps failing, and why (a camera whose fetches
  // fail); nullptr: it works again.
  virtual void trouble(const char *reason) { (void)reason; }
};

struct DeviceCounters {
  std::atomic<uint64_t> lines{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> warnings{0};
  // How the last stream of the device ended: 0 not (yet), -1 an orderly
  // close by the peer, else the errno of the failed read.
  std::atomic<int> stream_end{0};
};

struct DeviceContext {
  std::string tag; // the device identifier, shown in its thread's log lines
  DeviceCounters counters;
  DeviceActivity *activity = nullptr;
  // Set while the host writes its own lines on the device thread, so that
  // they are tagged but not counted as the device's warnings.
  int host_speaking = 0;

  std::mutex warning_mutex; // guards last_warning
  std::string last_warning;
};

// Owner-only increment: one writer, so a relaxed load and store suffice.
inline void count_up(std::atomic<uint64_t> &counter, uint64_t by = 1)
{
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

} // namespace quar_core

// The calling thread's device, or nullptr.
extern __thread quar_core::DeviceContext *quar_core_device_context;

namespace quar_core {

inline DeviceContext *device_context() { return quar_core_device_context; }

// Binds ctx to the calling thread (nullptr unbinds); ctx outlives the binding.
void device_context_bind(DeviceContext *ctx);

// Reports on a device thread that what its device does keeps failing
// (reason) or works again (nullptr); nothing on other threads.
inline void device_trouble(const char *reason)
{
  if (DeviceContext *ctx = device_context(); ctx && ctx->activity)
    ctx->activity->trouble(reason);
}

// The host writes one of its own lines on a device thread while alive.
class HostSpeaking {
public:
  HostSpeaking() : ctx_(device_context())
  {
    if (ctx_)
      ++ctx_->host_speaking;
  }
  ~HostSpeaking()
  {
    if (ctx_)
      --ctx_->host_speaking;
  }
  HostSpeaking(const HostSpeaking &) = delete;
  HostSpeaking &operator=(const HostSpeaking &) = delete;

private:
  DeviceContext *ctx_;
};

} // namespace quar_core

#endif // QUAR_HOST_CORE_DEVICE_CONTEXT_H
