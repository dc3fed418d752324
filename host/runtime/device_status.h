/*
 * What each configured device is doing (libquar's runtime; read by the
 * console's commands and the HTTP service).
 *
 * A snapshot is a copy: taking one holds the runner's lock only to copy the
 * records, and the counters in it were read with relaxed loads while the
 * device threads go on counting. Times are wall-clock milliseconds since the
 * epoch, 0 for "never".
 */
#ifndef QUAR_HOST_DEVICE_STATUS_H
#define QUAR_HOST_DEVICE_STATUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace quar_runtime {

enum class DeviceState {
  starting,   // configured, its loop not yet entered
  running,    // its loop runs and has made no connect (a device without network)
  connecting, // its loop resolves or connects its endpoint
  connected,  // connected to its endpoint, lines come
  silent,     // connected, but no line for the silence limit
  paused,     // its loop returned; the next run comes at next_try_ms
  stopped,    // stopped by the host (shutdown, reload)
  failed,     // never ran: no interface, or its init failed
  failing,    // its loop runs, but what it does keeps failing (a camera's fetches)
};

// "starting", "running", "connecting", ...
const char *device_state_name(DeviceState state);

struct DeviceStatus {
  std::string id;
  std::string interface_name;
  DeviceState state = DeviceState::starting;
  int64_t state_since_ms = 0;
  std::string pause_reason; // paused: why the last run ended
  std::string failure_reason; // failed: why it could not start
  std::string failing_reason; // failing: what keeps failing
  int64_t next_try_ms = 0;  // paused: when the next run starts
  std::string endpoint;     // the address last connected to (or tried), "192.0.2.10:20020"
  std::string asked;        // the endpoint text the device resolved, "radar.example:20020"
  int64_t connected_since_ms = 0; // connected or silent: since when
  uint64_t lines = 0;       // lines read, over every run
  uint64_t bytes = 0;
  int64_t last_line_ms = 0;
  uint64_t events = 0;      // audit entries pushed
  uint64_t warnings = 0;    // warnings and errors logged on the device's thread
  std::string last_warning;
  long runs = 0;            // loop runs; restarts are runs - 1
  long restarts = 0;
  bool has_result = false;
  int last_result = 0;
  int64_t last_tick_ms = 0;
  bool debug = false;       // data dumps switched on from the console
};

// Every device, in devices-file order.
std::vector<DeviceStatus> devices_status();

// One device; false when no device has that identifier.
bool device_status(const std::string &id, DeviceStatus &status);

// How long a connected device may send no line before it counts as silent
// (and "no data for N s" is logged once); default 30 s.
void device_silence_limit_set(int64_t ms);
int64_t device_silence_limit();

} // namespace quar_runtime

#endif // QUAR_HOST_DEVICE_STATUS_H
