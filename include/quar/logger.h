/*
 * quar host API: logging and debug levels.
 *
 * Log lines read
 *   [YYYY-MM-DD HH:MM:SS.mmm] LEVEL[tid] file:line function: message
 * Control characters inside a message are written escaped (\r, \x1b, ...),
 * and so is every byte that is not part of valid UTF-8 (\xNN), so that no
 * input can forge or split a line and the log stays text; the message's own
 * final newline ends the line.
 */
#ifndef QUAR_LOGGER_H
#define QUAR_LOGGER_H

#include <stdarg.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

/* Level numbers. */
#define QUAR_LOG_VERBOSE (-1) /* __quar_verbose lines */
#define QUAR_LOG_DEBUG 0
#define QUAR_LOG_INFO 1
#define QUAR_LOG_NOTICE 2
#define QUAR_LOG_ERROR 3
#define QUAR_LOG_WARNING 4

/* Bits of quar_options. */
#define QUAR_OPT_DEBUG_MODULE 0x800000u   /* per-module debug levels are in force */
#define QUAR_OPT_SENSOR_DEBUG 0x40000000u /* new sensor instances start with data dumps on */

/* The core debug level: debug messages of threshold T show when it is above T. */
QUAR_API extern int option_debug;
/* Host option flags (QUAR_OPT_*). */
QUAR_API extern unsigned int quar_options;

/* Writes one log line. file is the caller's source file base name. */
QUAR_API void quar_log(int level, const char *file, int line, const char *function, const char *format, ...)
    QUAR_PRINTF(5, 6);
QUAR_API void quar_log_va(int level, const char *file, int line, const char *function, const char *format,
                          va_list ap) QUAR_PRINTF(5, 0);

/* Writes one verbose (data dump) line; level is passed through to the sink. */
QUAR_API void __quar_verbose(const char *file, int line, const char *function, int level, const char *format, ...)
    QUAR_PRINTF(5, 6);

/* The debug level set for a module or source file name; 0 when none is set. */
QUAR_API int quar_debug_get_by_module(const char *name);

/* Sets (level > 0) or clears (level <= 0) the debug level of a name. The
 * name is copied. Does not touch QUAR_OPT_DEBUG_MODULE. */
QUAR_API void quar_debug_set_by_module(const char *name, int level);

/* Removes every per-name debug level. */
QUAR_API void quar_debug_clear_modules(void);

/* Where log lines go: a file descriptor (default 2, stderr). Returns 0, or
 * -1 when path cannot be opened for appending. NULL or "-" means stderr. */
QUAR_API int quar_log_open(const char *path);

/*
 * A sink sees every line before it is formatted: level, the caller's file,
 * line and function, and the message text as formatted (unescaped, with its
 * final newline). The text is valid only during the call. While a sink is
 * set, lines still go to the log file unless quiet is non-zero.
 */
typedef void (*quar_log_sink_fn)(void *data, int level, const char *file, int line, const char *function,
                                 const char *message);
QUAR_API void quar_log_set_sink(quar_log_sink_fn sink, void *data, int quiet);

/* Escapes a message as a log line shows it: bytes below 0x20 and 0x7f as
 * \r, \n, \t or \xNN, bytes that are not part of valid UTF-8 as \xNN, a
 * backslash as \\, one final newline dropped. Writes at
 * most size-1 bytes and a terminator; returns the length it needed. */
QUAR_API unsigned long quar_log_escape(const char *message, unsigned long length, char *out, unsigned long size);

/*
 * Rate limit: at most per_second messages a second from one call site (file,
 * line, function) on one thread, which is one device for device threads;
 * the rest of that second are not written (nor given to the sink) but
 * counted, and once the second is over one line from the same call site
 * says "N similar messages suppressed". INFO and NOTICE lines (the host's
 * own steps: a device started, a signal) are never limited. 0 turns the
 * limit off (the default of the library; the quar program sets 10).
 */
QUAR_API void quar_log_set_rate_limit(unsigned per_second);
QUAR_API unsigned quar_log_get_rate_limit(void);

/* Writes the "suppressed" line of every call site with suppressed messages
 * now, whether its second is over or not (at shutdown). */
QUAR_API void quar_log_flush_suppressed(void);

QUAR_END_DECLS

#endif /* QUAR_LOGGER_H */
