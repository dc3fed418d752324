// The one-screen summary of a running quar (private to libquar): uptime,
// devices by state, events, the audit queue.
#ifndef QUAR_HOST_STATUS_SUMMARY_H
#define QUAR_HOST_STATUS_SUMMARY_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quar/api.h"
#include "runtime/audit_space.h"

namespace quar_runtime {

struct StatusSummary {
  int64_t started_ms = 0; // wall clock
  int64_t uptime_ms = 0;
  size_t devices = 0;
  std::vector<std::pair<std::string, size_t>> by_state; // states with devices, in state order
  uint64_t events_total = 0;       // audit entries pushed since the start
  uint64_t events_last_minute = 0;
  uint64_t audit_queue = 0;        // entries waiting for the writer
  uint64_t audit_write_failures = 0;
  uint64_t audit_lost = 0;         // entries never written whole (failed writes, a stop)
  AuditSpace audit_space;          // the audit file's free space and its floor
};

// Starts (and stops) the once-a-second sampling of the event count that
// "events in the last minute" is read from; the start marks the uptime.
void status_sampler_start();
void status_sampler_stop();

StatusSummary status_summary();

} // namespace quar_runtime

#endif // QUAR_HOST_STATUS_SUMMARY_H
