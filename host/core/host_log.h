/*
 * The log macros for the host's own source files: the file name comes from
 * the compiler (__FILE_NAME__, the name without its folder), the line and
 * function from where the macro stands.
 *
 *   HOST_LOG(level, format, ...)            a line from here
 *   HOST_LOG_IN(level, function, format, ...)
 *       a line from here, naming the caller's function instead (for calls
 *       that are given it)
 *   HOST_LOG_AT(level, file, line, function, format, ...)
 *       a line at the caller's place, for calls that are given all three
 *       (the file shown without its folder)
 */
#ifndef QUAR_HOST_CORE_HOST_LOG_H
#define QUAR_HOST_CORE_HOST_LOG_H

#include "core/text_parts.h"
#include "quar/logger.h"

#define HOST_LOG(level, ...) quar_log((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define HOST_LOG_IN(level, function, ...) \
  quar_log((level), __FILE_NAME__, __LINE__, (function) ? (function) : "?", __VA_ARGS__)
#define HOST_LOG_AT(level, file, line, function, ...) \
  quar_log((level), quar_core::base_name(file), (line), (function) ? (function) : "?", __VA_ARGS__)

namespace quar_core {

// The kernel thread id of the calling thread (cached per thread).
long thread_id();

} // namespace quar_core

#endif // QUAR_HOST_CORE_HOST_LOG_H
