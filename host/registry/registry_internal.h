/*
 * Private helpers of the host runtime: registries, loader, devices and the
 * quar program.
 */
#ifndef QUAR_HOST_PROGRAM_INTERNAL_H
#define QUAR_HOST_PROGRAM_INTERNAL_H

#include <cstring>

#include "quar/logger.h"

namespace quar_program {

// The file name part of a source path, as log lines show it.
inline const char *source_base_name(const char *path)
{
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Live registrations, for quar_host_live_counts_get.
long module_live_count();
long optional_api_live_count();
long device_interface_live_count();
long cli_live_count();

} // namespace quar_program

// A log line carrying the runtime's own source location.
#define PROG_LOG(level, ...) \
  quar_log((level), quar_program::source_base_name(__FILE__), __LINE__, __func__, __VA_ARGS__)

#endif // QUAR_HOST_PROGRAM_INTERNAL_H
