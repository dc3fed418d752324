/*
 * Running the configured devices (libquar's runtime).
 *
 * Each device whose interface is registered gets init(attributes, id), then
 * a thread of its own that calls loop repeatedly: when loop returns while
 * the host is not shutting down, the result is logged and loop runs again
 * after a pause (quar_restart_pause_ms) that a shutdown interrupts.
 */
#ifndef QUAR_HOST_DEVICE_RUNNER_H
#define QUAR_HOST_DEVICE_RUNNER_H

#include "quar/api.h"

QUAR_BEGIN_DECLS

#define QUAR_RESTART_PAUSE_FIRST_MS 1000L
#define QUAR_RESTART_PAUSE_MAX_MS 30000L
/* A run at least this long resets the pause to the first one. */
#define QUAR_RESTART_LONG_RUN_MS 30000L

/* The pause before the next loop run, given the pause before the run that
 * just ended (0 when there was none) and how long that run lasted: 1 s, then
 * doubling up to 30 s while runs stay short; 1 s again after a run of 30 s
 * or more. */
QUAR_API long quar_restart_pause_ms(long previous_pause_ms, long run_ms);

QUAR_END_DECLS

#ifdef __cplusplus
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/device_status.h"
#include "runtime/devices_file.h"

namespace quar_runtime {

// Starts every device of the list (those whose interface is missing or
// whose init fails are reported and kept as failed). Returns the number
// running.
int devices_start(const std::vector<DeviceConfig> &devices);

// Stops every device: stop, wake the pauses, make connects on the device
// threads give up (ECANCELED), join (bounded), destroy.
// Returns false when a device thread did not return in time; its sensor is
// then left alone and the modules must stay loaded.
bool devices_stop();

// What a reload did, by device identifier.
struct ReloadReport {
  std::vector<std::string> added, removed, changed, unchanged;
};

// Makes the running set the list: devices no longer listed stop (their
// instance destroyed), new ones start, those whose interface or attributes
// changed restart, and the unchanged keep running untouched (their
// instance, connection and track tables). False (nothing done) once a stop
// began.
bool devices_reload(const std::vector<DeviceConfig> &devices, ReloadReport &report);

// What device_set_debug did.
enum class DebugSwitch {
  done,
  no_device,  // no device of that identifier
  no_options, // it has no running instance, or its interface takes no options
};

// Switches a device's data dumps through its interface's set_option.
DebugSwitch device_set_debug(const std::string &id, bool on);

} // namespace quar_runtime
#endif

#endif /* QUAR_HOST_DEVICE_RUNNER_H */
