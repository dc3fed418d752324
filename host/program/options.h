// The quar program's command-line options (private to libquar).
#ifndef QUAR_HOST_CLI_OPTIONS_H
#define QUAR_HOST_CLI_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include "http/http_options.h"
#include "quar/api.h"

namespace quar_program {

struct ProgramOptions {
  std::string config;     // -c: devices file; empty: none
  std::string module_dir; // -M: empty: the default folder
  std::vector<std::string> exec; // -x, in order
  bool console = false;          // -r
  std::string audit = "-";       // -a
  double audit_min_free_mib = 100; // --audit-min-free: the audit file system's floor; 0: none
  std::string audit_db;          // --audit-db: libpq conninfo; empty: no database sink
  std::string audit_db_source;   // --audit-db-source: key space name; empty: host and audit path
  int audit_db_retention_days = 0;  // --audit-db-retention-days: older day partitions dropped; 0: kept
  int audit_db_connections = 4;     // --audit-db-connections: the audit entries' COPY connections
  // --bus and its settings: publishing to NATS JetStream; bus empty: none
  std::string bus;               // --bus URL[,URL...]
  std::string site;              // --site; empty: the host name
  bool bus_view_given = false;   // --bus-view: view sites from the bus instead of publishing
  std::vector<std::string> bus_view; // --bus-view sites; empty: all
  std::string bus_creds, bus_nkey, bus_token_file, bus_ca; // owner-only secret files, the CA file
  long long bus_max_age = 7 * 86400;   // --bus-max-age seconds; 0: none
  long long bus_max_bytes = -1;        // --bus-max-bytes; -1: none
  long long bus_duplicate_window = 3600; // --bus-duplicate-window seconds
  int bus_max_pending = 4096;          // --bus-max-pending
  // --cot and its settings: Cursor on Target out to TAK clients and servers
  std::vector<std::string> cot;  // --cot udp://GROUP:PORT, tcp://HOST:PORT, tls://HOST:PORT (repeatable)
  int cot_ttl = 1;               // --cot-ttl: multicast TTL
  double cot_interval = 1;       // --cot-interval: seconds between two events of one track at least
  std::string cot_cert, cot_key, cot_ca; // --cot-cert, --cot-key (owner-only), --cot-ca: PEM files
  std::vector<std::pair<std::string, std::string>> cot_zone_types; // --cot-zone-type KIND=TYPE
  // --mqtt and its settings: tracks, alarms and device status to an MQTT broker; mqtt empty: none
  std::string mqtt;                // --mqtt mqtt://HOST:PORT or mqtts://HOST:PORT
  std::string mqtt_user;           // --mqtt-user
  std::string mqtt_password_file;  // --mqtt-password-file: an owner-only file
  std::string mqtt_ca;             // --mqtt-ca: the CAs trusted for mqtts://
  std::string mqtt_prefix;         // --mqtt-prefix; empty: quar/SITE
  std::string log;               // -l; empty: stderr
  int debug = 0;                 // -d count or --debug N
  bool debug_given = false;
  std::vector<std::pair<std::string, int>> module_debug; // --module-debug NAME=N
  bool sensor_debug = false;
  bool track_picture = false;  // run the track picture without --http
  double duration = -1; // --duration; < 0: none
  int log_rate = 10;    // --log-rate: messages a second per call site and device; 0: no limit
  std::string tcp_keepalive; // --tcp-keepalive IDLE,INTERVAL,COUNT or off; empty: the default
  std::string control;  // --control: the control socket's path; empty: the default
  double silent_after = 30; // --silent-after: seconds without a line before a radar counts as silent
  quar_http::HttpOptions http; // --http...
  std::string snapshots;          // -s: the snapshot folder; empty: beside the audit file
  std::string zones;              // --zones: the zones file; empty: none (installed: the default when it exists)
  bool zones_given = false;       // --zones on the command line or in the settings file
  std::string alarm_log;          // --alarm-log: empty: alarms.jsonl beside the audit file
  double track_lost_after = 10;   // --track-lost-after: seconds without a report before a track is lost
  double alarm_hold = 5;          // --alarm-hold: seconds out of its zone before an alarm clears
  double snapshot_min_free_mib = 100; // --snapshot-min-free
  bool help = false;
  bool version = false;
  bool check = false; // --check: check the devices file, start nothing
  bool audit_given = false;
  std::string conf; // --conf: the settings file read; empty: none
  bool config_from_file = false; // the devices file named by the settings file, not the command line
  std::vector<std::pair<std::string, int>> conf_lines; // key -> its line in the settings file, when it is in force
};

// A setting of the settings file: a long option's name, in its section.
struct OptionKey {
  std::string key;     // the long option's name
  std::string section; // program, audit, database, bus, cot, mqtt, http or cameras
  bool takes_value;    // false: a switch (yes or no)
};

// Every long option that is a setting, from the option table, in its order.
QUAR_API std::vector<OptionKey> option_keys();

// Applies the setting key (a long option's name) with value; false with the
// cause ("SHOWN: what is wrong") in error.
bool apply_setting(const std::string &key, const std::string &shown, const std::string &value, ProgramOptions &options,
                   std::string &error);

// Reads the settings file at path into options (its sections and keys
// checked against option_keys); each problem as "PATH:LINE: what" in
// problems, a line that has one left out.
void settings_file_apply(const std::string &path, ProgramOptions &options, std::vector<std::string> &problems);

// The program's options: the settings file (--conf FILE, else
// default_file when it exists; none when both are empty), then the command
// line over it. False with the cause in error for a bad command line; the
// file's problems go to file_problems (the options are still set).
bool program_options_read(int argc, char **argv, const std::string &default_file, ProgramOptions &options,
                          std::vector<std::string> &file_problems, std::string &error);

// Parses argv[1..argc-1] alone (no settings file); false with the cause in
// error.
bool parse_program_options(int argc, char **argv, ProgramOptions &options, std::string &error);

// One of the --http... options (program/options_http.cc).
bool apply_http_option(const char *name, const std::string &shown, const std::string &value,
                       quar_http::HttpOptions &http, std::string &error);

// The --help text.
const char *program_usage();

} // namespace quar_program

#endif // QUAR_HOST_CLI_OPTIONS_H
