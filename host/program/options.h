// The quar program's command-line options (private to libquar).
#ifndef QUAR_HOST_CLI_OPTIONS_H
#define QUAR_HOST_CLI_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include "http/http_options.h"

namespace quar_program {

struct ProgramOptions {
  std::string config;     // -c: devices file; empty: none
  std::string module_dir; // -M: empty: the default folder
  std::vector<std::string> exec; // -x, in order
  bool console = false;          // -r
  std::string audit = "-";       // -a
  std::string audit_db;          // --audit-db: libpq conninfo; empty: no database sink
  std::string audit_db_source;   // --audit-db-source: key space name; empty: host and audit path
  std::string log;               // -l; empty: stderr
  int debug = 0;                 // -d count or --debug N
  bool debug_given = false;
  std::vector<std::pair<std::string, int>> module_debug; // --module-debug NAME=N
  bool sensor_debug = false;
  double duration = -1; // --duration; < 0: none
  int log_rate = 10;    // --log-rate: messages a second per call site and device; 0: no limit
  std::string tcp_keepalive; // --tcp-keepalive IDLE,INTERVAL,COUNT or off; empty: the default
  std::string control;  // --control: the control socket's path; empty: the default
  double silent_after = 30; // --silent-after: seconds without a line before a radar counts as silent
  quar_http::HttpOptions http; // --http...
  std::string snapshots;          // -s: the snapshot folder; empty: beside the audit file
  double snapshot_min_free_mib = 100; // --snapshot-min-free
  bool help = false;
  bool version = false;
  bool check = false; // --check: check the devices file, start nothing
  bool audit_given = false;
};

// Parses argv[1..argc-1]; false with the cause in error.
bool parse_program_options(int argc, char **argv, ProgramOptions &options, std::string &error);

// One of the --http... options (program/http_options.cc).
bool apply_http_option(const char *name, const std::string &shown, const std::string &value,
                       quar_http::HttpOptions &http, std::string &error);

// The --help text.
const char *program_usage();

} // namespace quar_program

#endif // QUAR_HOST_CLI_OPTIONS_H
