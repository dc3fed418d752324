// SIGUSR1 and SIGHUP. Both open every file quar appends to again by its
// path (the host log, the audit file, the snapshot log, the alarm log), so that log
// rotation works by rename-then-signal as by copytruncate; SIGHUP then
// reads the devices file again (as "core reload" does), SIGUSR1 does not,
// so that rotating the logs never applies a half-edited devices file.
#include "program/hangup.h"

#include "cameras/snapshot_log.h"
#include "program/instance_lock.h"
#include "runtime/alarm_service.h"
#include "runtime/runtime.h"
#include "quar/audit.h"
#include "quar/logger.h"
#include "core/host_log.h"

namespace quar_program {

namespace {

void reopen_logs(const ProgramOptions &options, const char *signal_name)
{
  // The new log file's first line says that it was reopened.
  if (!options.log.empty() && quar_log_open(options.log.c_str()) == 0)
    HOST_LOG(QUAR_LOG_NOTICE, "Log reopened on %s\n", signal_name);
  quar_auditlog_reopen();
  // A rotated audit file: the lock moves to the new one.
  instance_lock_follow(options.audit);
  quar_cameras::snapshot_log_close();  // opened again by its path at its next line
  quar_runtime::alarm_service_reopen();
}

} // namespace

void on_hangup(const ProgramOptions &options)
{
  HOST_LOG(QUAR_LOG_NOTICE, "Received SIGHUP; reopening the logs%s\n",
           options.config.empty() ? "" : " and reloading the devices file");
  reopen_logs(options, "SIGHUP");
  // Logged either way: what changed, or why the file was refused.
  if (!options.config.empty()) {
    char outcome[2048];
    quar_runtime_reload(outcome, sizeof outcome);
  }
}

void on_reopen_signal(const ProgramOptions &options)
{
  HOST_LOG(QUAR_LOG_NOTICE, "Received SIGUSR1; reopening the logs\n");
  reopen_logs(options, "SIGUSR1");
}

} // namespace quar_program
