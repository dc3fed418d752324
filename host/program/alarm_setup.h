// The zones file and the alarm service as the quar program sets them up
// (private to libquar): their defaults, quar --check's zones part, and the
// start, which a zones file with errors stops.
#ifndef QUAR_HOST_PROGRAM_ALARM_SETUP_H
#define QUAR_HOST_PROGRAM_ALARM_SETUP_H

#include <cstdio>
#include <string>
#include <vector>

#include "program/install_paths.h"
#include "program/options.h"
#include "zones/zone.h"

namespace quar_program {

// Fills in the defaults: the installed zones file when it exists (for a
// quar that runs its installed devices file), and the alarm log beside the
// audit file (none when the audit goes to stdout).
void alarm_defaults(ProgramOptions &options, const InstallPaths &installed, bool installed_run);

// quar --check's part: the zones file checked against the devices file's
// names, each problem a line to out, the verdict on stderr. False when it
// has errors or cannot be read. True when there is no zones file.
bool check_zones(const ProgramOptions &options, FILE *out);

// Reads and checks the zones file for the start; a no-op without one.
// False with the messages (a line each) when it has errors; its warnings
// are in messages otherwise.
bool zones_read_for_start(const ProgramOptions &options, std::vector<quar_zones::Zone> &zones,
                          std::vector<std::string> &messages);

// Starts the alarm service on zones; a no-op without a zones file. False
// with the reason when the alarm log cannot be opened.
bool alarm_start(const ProgramOptions &options, std::vector<quar_zones::Zone> zones, std::string &why);

} // namespace quar_program

#endif // QUAR_HOST_PROGRAM_ALARM_SETUP_H
