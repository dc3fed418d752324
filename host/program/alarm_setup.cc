// The zones file and the alarm service as the quar program sets them up.
#include "program/alarm_setup.h"

#include <sys/stat.h>

#include <cmath>

#include "runtime/alarm_service.h"
#include "runtime/devices_file.h"
#include "runtime/reload_check.h"

namespace quar_program {

namespace {

// The zones file read and checked against the devices file at devices
// (its names unchecked when it cannot be read).
quar_runtime::CheckedFile zones_checked(const ProgramOptions &o, std::vector<quar_zones::Zone> &zones)
{
  std::vector<quar_runtime::DeviceConfig> devices;
  std::string why;
  // Without a readable devices file the zones are still checked, just not their device names; the
  // reason for the failed load is not passed on.
  const bool known = !o.config.empty() && quar_runtime::devices_load(o.config, devices, why);
  return quar_runtime::check_zones_file(o.zones, devices, known, zones);
}

// Adds a plain s except for one: "1 error", "3 errors", "0 errors".
std::string counted(size_t n, const char *what)
{
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

} // namespace

// Fills in only what the options leave empty, so a path the operator gave stands.
void alarm_defaults(ProgramOptions &o, const InstallPaths &installed, bool installed_run)
{
  struct stat st{};
  // A missing installed zones file leaves the option empty, which the functions below take as
  // running without zones, not as an error.
  if (o.zones.empty() && installed_run && installed.installed && ::stat(installed.zones_file.c_str(), &st) == 0)
    o.zones = installed.zones_file;
  if (o.alarm_log.empty() && !o.audit.empty() && o.audit != "-") {
    // Keeps the directory with its slash: "logs/audit.jsonl" gives "logs/alarms.jsonl", and a bare
    // "audit.jsonl" gives "alarms.jsonl".
    const size_t slash = o.audit.rfind('/');
    o.alarm_log = (slash == std::string::npos ? std::string() : o.audit.substr(0, slash + 1)) + "alarms.jsonl";
  }
}

bool check_zones(const ProgramOptions &o, FILE *out)
{
  if (o.zones.empty())
    return true;
  std::vector<quar_zones::Zone> zones;
  const quar_runtime::CheckedFile file = zones_checked(o, zones);
  for (const std::string &e : file.errors)
    std::fprintf(out, "%s\n", e.c_str());
  for (const std::string &w : file.warnings)
    std::fprintf(out, "%s\n", w.c_str());
  // Flushed before the verdict goes to stderr, so the problems come first when both streams reach
  // one terminal.
  std::fflush(out);
  if (!file.errors.empty()) {
    std::fprintf(stderr, "quar: %s: %s\n", o.zones.c_str(), counted(file.errors.size(), "error").c_str());
    return false;
  }
  // Warnings do not fail the check; it then reads, for instance, "sound (3 zones, 1 warning)".
  std::fprintf(stderr, "quar: %s: sound (%s%s)\n", o.zones.c_str(), counted(zones.size(), "zone").c_str(),
               file.warnings.empty() ? "" : (", " + counted(file.warnings.size(), "warning")).c_str());
  return true;
}

bool zones_read_for_start(const ProgramOptions &o, std::vector<quar_zones::Zone> &zones,
                          std::vector<std::string> &messages)
{
  if (o.zones.empty())
    return true;
  quar_runtime::CheckedFile file = zones_checked(o, zones);
  if (!file.errors.empty()) {
    messages = std::move(file.errors);
    // The count is taken before this line joins the messages, so two errors read "2 errors"
    // although three lines are returned.
    messages.push_back(o.zones + ": " + counted(messages.size(), "error") +
                       "; not starting without its zones (check it with quar --check)");
    return false;
  }
  messages = std::move(file.warnings);
  return true;
}

bool alarm_start(const ProgramOptions &o, std::vector<quar_zones::Zone> zones, std::string &why)
{
  if (o.zones.empty())
    return true;
  // The default beside the audit file may be the audit file itself
  // (-a .../alarms.jsonl): two writers would tear each other's lines.
  struct stat alarms{}, other{};
  // The files can be compared by device and inode only when the alarm log exists already; before
  // that the paths alone must tell.
  const bool alarms_exist = !o.alarm_log.empty() && ::stat(o.alarm_log.c_str(), &alarms) == 0;
  // Equal paths are caught even when neither file exists yet, and the inode comparison catches one
  // file under two names, such as a link or another spelling of the path. Stdout ("-") and unset
  // paths are passed over.
  for (const std::string &path : {o.audit, o.log})
    if (!o.alarm_log.empty() && !path.empty() && path != "-" &&
        (path == o.alarm_log || (alarms_exist && ::stat(path.c_str(), &other) == 0 && other.st_dev == alarms.st_dev &&
                                 other.st_ino == alarms.st_ino))) {
      why = "the alarm log '" + o.alarm_log + "' is the audit log or the host log; name another with --alarm-log";
      return false;
    }
  quar_runtime::AlarmServiceConfig config;
  config.zones_file = o.zones;
  config.log_path = o.alarm_log;
  // Seconds to milliseconds, 2.5 giving 2500. Rounding keeps a fraction that a double holds
  // slightly too low from losing a millisecond.
  config.lost_after_ms = std::llround(o.track_lost_after * 1000.0);
  config.hold_ms = std::llround(o.alarm_hold * 1000.0);
  // The zones are handed over, not copied; the service's own result and reason go straight back to
  // the caller.
  return quar_runtime::alarm_service_start(config, std::move(zones), why);
}

} // namespace quar_program
