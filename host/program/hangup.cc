// SIGHUP: the host log and the audit file are opened again by their paths,
// so that log rotation works by rename-then-signal as by copytruncate; then
// the devices file is read again (as "core reload" does).
#include "program/hangup.h"

#include "program/instance_lock.h"
#include "runtime/runtime.h"
#include "quar/audit.h"
#include "quar/logger.h"
#include "core/host_log.h"

namespace quar_program {

void on_hangup(const ProgramOptions &options)
{
  HOST_LOG(QUAR_LOG_NOTICE, "Received SIGHUP; reopening the logs%s\n",
           options.config.empty() ? "" : " and reloading the devices file");
  // The new log file's first line says that it was reopened.
  if (!options.log.empty() && quar_log_open(options.log.c_str()) == 0)
    HOST_LOG(QUAR_LOG_NOTICE, "Log reopened on SIGHUP\n");
  quar_auditlog_reopen();
  // A rotated audit file: the lock moves to the new one.
  instance_lock_follow(options.audit);
  // Logged either way: what changed, or why the file was refused.
  if (!options.config.empty()) {
    char outcome[2048];
    quar_runtime_reload(outcome, sizeof outcome);
  }
}

} // namespace quar_program
