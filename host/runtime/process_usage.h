// What the process uses, as process exporters report it (private to
// libquar; read by the HTTP server's metrics).
#ifndef QUAR_HOST_RUNTIME_PROCESS_USAGE_H
#define QUAR_HOST_RUNTIME_PROCESS_USAGE_H

#include <cstdint>

namespace quar_runtime {

struct ProcessUsage {
  double cpu_seconds = 0;        // user and system time of every thread
  int64_t resident_bytes = 0;    // resident set size
  int64_t virtual_bytes = 0;     // address space size
  int64_t open_fds = 0;          // descriptors open now
  int64_t max_fds = 0;           // the soft limit on open files (-1: none)
  double start_time_seconds = 0; // the process's start, seconds since the epoch
};

// Read from /proc/self; a figure that cannot be read stays 0.
ProcessUsage process_usage();

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_PROCESS_USAGE_H
