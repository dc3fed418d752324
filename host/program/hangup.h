// What SIGHUP does: reopen the logs (log rotation). One place, so that
// further steps (a reload) sit beside the reopen.
#ifndef QUAR_HOST_PROGRAM_HANGUP_H
#define QUAR_HOST_PROGRAM_HANGUP_H

#include "program/options.h"

namespace quar_program {

// Runs on the main thread for each SIGHUP while the program runs.
void on_hangup(const ProgramOptions &options);

} // namespace quar_program

#endif // QUAR_HOST_PROGRAM_HANGUP_H
