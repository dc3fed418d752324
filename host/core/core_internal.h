/*
 * Private helpers shared by the host core services (memory, logging,
 * objects, lists, JSON, text buffers, UUIDs).
 */
#ifndef QUAR_HOST_CORE_INTERNAL_H
#define QUAR_HOST_CORE_INTERNAL_H

#include <cstring>

#include "quar/logger.h"

namespace quar_core {

// The file name part of a source path, as log lines show it.
inline const char *base_name(const char *path)
{
  if (!path)
    return "?";
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The kernel thread id of the calling thread (cached per thread).
long thread_id();

} // namespace quar_core

// A log line carrying the host's own source location.
#define CORE_LOG(level, ...) quar_log((level), quar_core::base_name(__FILE__), __LINE__, __func__, __VA_ARGS__)

#endif // QUAR_HOST_CORE_INTERNAL_H
