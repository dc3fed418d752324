/*
 * The host runtime: what the quar program runs, exported so that tests can
 * drive it in-process.
 *
 * quar_runtime_start registers the built-in commands, reads the devices
 * file, loads the modules and starts the devices; quar_runtime_stop stops
 * every device (stop, join, destroy), unloads the modules in reverse order,
 * removes the built-in commands and closes the audit log.
 */
#ifndef QUAR_HOST_RUNTIME_H
#define QUAR_HOST_RUNTIME_H

#include <stddef.h>
#include <stdio.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

#define QUAR_VERSION "0.1.0"

/* Exit statuses of the quar program. */
#define QUAR_EXIT_OK 0
#define QUAR_EXIT_USAGE 1  /* bad usage, bad devices file, unknown command, usage printed */
#define QUAR_EXIT_MODULE 2 /* a module cannot be loaded */
#define QUAR_EXIT_STUCK 3  /* shutdown incomplete: a device did not stop, or the audit log was not written out, in time */
#define QUAR_EXIT_LOST 4   /* audit entries were lost (a failed write); the count is in the log */

/* How long a stop waits for the audit log to be written out, after the devices. */
#define QUAR_AUDIT_STOP_LIMIT_MS 6000

struct quar_runtime_config {
  const char *module_dir;   /* load every module of it; NULL: load none */
  const char *devices_file; /* NULL: no devices */
  int sensor_debug;         /* sets QUAR_OPT_SENSOR_DEBUG before the devices start */
  long silence_limit_ms;    /* a connected device without a line this long is silent; 0: 30 s */
};

/* Starts the runtime. Returns QUAR_EXIT_OK, or QUAR_EXIT_USAGE for a bad
 * devices file and QUAR_EXIT_MODULE for a module that cannot be loaded, with
 * the cause (naming the file, and the line) in error; nothing is left
 * running then. */
QUAR_API int quar_runtime_start(const struct quar_runtime_config *config, char *error, size_t error_size);

/* Stops what quar_runtime_start started; a no-op when nothing runs.
 * Returns 0, or -1 when a device did not stop in time (its thread is left
 * running and the modules stay loaded) or when the audit log could not be
 * written out within QUAR_AUDIT_STOP_LIMIT_MS (its writer is left in its
 * write): the caller should then end the process without running library
 * destructors (_exit). */
QUAR_API int quar_runtime_stop(void);

/* Reads the devices file again and makes the running devices match it:
 * added ones start, removed ones stop, changed ones restart, unchanged ones
 * keep running. A file in which quar --check finds an error changes
 * nothing. Returns 0 with what changed in error (then each warning, a line
 * each), or QUAR_EXIT_USAGE with the cause (each error on a line of its
 * own) in error; logged too. */
QUAR_API int quar_runtime_reload(char *error, size_t error_size);

/* The whole quar program: options, signals, runtime, commands, console.
 * Returns the exit status. */
QUAR_API int quar_program_main(int argc, char **argv, const char *default_module_dir);

/* Checks the program's options as quar_program_main reads them: 0 when they
 * parse, else QUAR_EXIT_USAGE with the cause in error. */
QUAR_API int quar_program_options_check(int argc, char **argv, char *error, size_t error_size);

/* Checks a devices file as quar --check does: loads the modules of
 * config->module_dir, reads the file and checks every device against the
 * loaded interfaces and their attribute rules, then unloads the modules;
 * starts no device. Prints each problem as a line to out. Returns 0 when
 * the file is sound (it may have warnings: their count, "2 warnings", in
 * error, else ""), QUAR_EXIT_USAGE when it has errors or cannot be
 * read, QUAR_EXIT_MODULE when a module cannot be loaded (the cause in
 * error for both). */
QUAR_API int quar_runtime_check(const struct quar_runtime_config *config, FILE *out, char *error,
                                size_t error_size);

QUAR_END_DECLS

#ifdef __cplusplus
#include <string>

namespace quar_runtime {

// Why the running runtime's devices file started no device (it has none,
// none has a loaded interface, none could start); "" when one runs or no
// file was given.
std::string runtime_idle_reason();

} // namespace quar_runtime
#endif

#endif /* QUAR_HOST_RUNTIME_H */
