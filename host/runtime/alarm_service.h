/*
 * The alarm service (libquar's runtime): the alarm rules run on pushed
 * entries. An audit observer hands each entry with position keys
 * (GEO-lat, GEO-lng), by reference, to a bounded queue; a full queue drops
 * the report and counts it, the radar thread never waits. The thread
 * "quar-alarms" reads the reports out of the entries (device, identity,
 * time, position, track number), feeds the rules, ticks them every 200 ms
 * and writes every change to the alarm log, a round's lines in one write;
 * under a flood it takes the queue at most every millisecond. At start the open alarms are
 * restored from the alarm log; after a reopen onto a new file they are
 * carried into it. The operator's commands (alarm list, alarm ack, zone
 * list, zone arm) run while it does. (libquar's runtime; start, stop and act
 * exported for tests.)
 */
#ifndef QUAR_HOST_RUNTIME_ALARM_SERVICE_H
#define QUAR_HOST_RUNTIME_ALARM_SERVICE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alarms/alarm_engine.h"
#include "quar/api.h"
#include "zones/zone.h"

namespace quar_runtime {

struct AlarmServiceConfig {
  std::string zones_file;     // where the zones came from (read again at a reload)
  std::string log_path;       // the alarm log; empty: none
  int64_t lost_after_ms = 10000;
  int64_t hold_ms = 5000;
};

// Starts the service on zones (the zones file as read and checked); false
// with the reason when the alarm log cannot be opened.
QUAR_API bool alarm_service_start(const AlarmServiceConfig &config, std::vector<quar_zones::Zone> zones, std::string &why);

// Writes out what the queue holds and stops; a no-op when it does not run.
QUAR_API void alarm_service_stop();

// The zones file in force; "" when the service does not run.
std::string alarm_service_zones_file();

// New zones (a reload): alarms of zones that remain stay open.
void alarm_service_set_zones(std::vector<quar_zones::Zone> zones);

// Opens the alarm log again by its path (log rotation).
void alarm_service_reopen();

// Runs fn on the rules, with the time now, between the thread's rounds;
// what fn puts into the outcome is written to the alarm log. False when
// the service does not run.
QUAR_API bool alarm_service_act(const std::function<void(quar_alarms::AlarmEngine &, int64_t now_ms,
                                                quar_alarms::Outcome &)> &fn);

// Calls fn with every alarm log line as it is written (on the alarm
// thread: fn must not block or act); the number to stop it with. Lasts
// across starts and stops of the service.
QUAR_API int alarm_service_watch(std::function<void(const std::string &line)> fn);
// Stops the watcher; once it returns, fn is not called again.
QUAR_API void alarm_service_unwatch(int id);
// A line from elsewhere (a site's alarm log read from the bus, its site
// added) to the watchers, as if written here.
QUAR_API void alarm_service_tell_watchers(const std::string &line);

// Alarms opened since the process started, by zone.
QUAR_API std::map<std::string, uint64_t> alarm_service_opened();

// Reports dropped by a full queue since the process started.
QUAR_API uint64_t alarm_service_dropped();

// The commands' registration (runtime/alarm_commands.cc).
bool alarm_commands_register();
void alarm_commands_unregister();

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_ALARM_SERVICE_H
