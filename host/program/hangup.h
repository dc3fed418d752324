// What SIGHUP and SIGUSR1 do: reopen the logs (log rotation), and for
// SIGHUP reload the devices file. One place, so that further steps sit
// beside the reopen.
#ifndef QUAR_HOST_PROGRAM_HANGUP_H
#define QUAR_HOST_PROGRAM_HANGUP_H

#include "program/options.h"

namespace quar_program {

// Runs on the main thread for each SIGHUP while the program runs: the logs
// are reopened, then the devices file is reloaded.
void on_hangup(const ProgramOptions &options);

// Runs on the main thread for each SIGUSR1: the logs are reopened, nothing
// else.
void on_reopen_signal(const ProgramOptions &options);

} // namespace quar_program

#endif // QUAR_HOST_PROGRAM_HANGUP_H
