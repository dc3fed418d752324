// The quar program's command-line options.
#include "program/options.h"

#include "io/keepalive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace quar_program {

namespace {

// True when both paths name one file: the same file when both exist (links,
// other spellings), else the same path once resolved.
bool same_file(const std::string &a, const std::string &b)
{
  struct stat sa{}, sb{};
  // Both are looked up first, through symbolic links, since the answer depends on which of the two
  // can be found.
  const bool a_exists = ::stat(a.c_str(), &sa) == 0, b_exists = ::stat(b.c_str(), &sb) == 0;
  // Device and inode together name a file, so a hard link or a symbolic link to the same log is
  // caught although the spellings differ.
  if (a_exists && b_exists)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists != b_exists)
    return false;
  // Neither file is there yet, as on a first start, so only the names can be compared.
  // weakly_canonical resolves the part that exists and tidies the rest: with /var/log a real
  // folder and no x in it, /var/log/x/../q.log becomes /var/log/q.log. The error codes keep it
  // from throwing; when either path cannot be resolved, the plain texts decide.
  std::error_code ea, eb;
  const std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea);
  const std::filesystem::path pb = std::filesystem::weakly_canonical(b, eb);
  if (ea || eb)
    return a == b;
  return pa == pb;
}

// Reads a whole decimal number from 0 to INT_MAX; the debug levels, counts and days all go through
// it. The level is written only on success, so a refused text leaves the old value in place.
// Tighter limits, such as 1 to 32 connections, are the caller's to check afterwards.
bool parse_level(const std::string &text, int &level)
{
  // strtol would take an empty text as 0 with its end at the terminating zero, which the test
  // below cannot tell from a real 0.
  if (text.empty())
    return false;
  errno = 0;
  char *end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // errno catches what overflows a long, *end catches trailing text ("10s" stops at the s), and
  // INT_MAX guards the cast to int.
  if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX)
    return false;
  level = static_cast<int>(value);
  return true;
}

// Reads a finite number from 0 to 1e9, fractions allowed, and writes it only on success. The
// free-space options use it for MiB too, so a change of its limits reaches them as well. Callers
// that need a floor, such as 0.1 seconds, test it themselves.
bool parse_seconds(const std::string &text, double &seconds)
{
  if (text.empty())
    return false;
  errno = 0;
  char *end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan". Infinity would fail the upper limit, but a NaN compares
  // false with both limits, so only isfinite keeps it out.
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 || value > 1e9)
    return false;
  seconds = value;
  return true;
}

// --bus and the options that go with it.
bool apply_bus_option(const std::string &name, const std::string &shown, const std::string &value, ProgramOptions &o,
                      std::string &error)
{
  // Reads the whole value as an integer of at least min, and otherwise sets the error, which ends
  // in the words of what. The minimum differs by option because -1 stands for no limit in bytes
  // and 0 for no limit in age, while a window or a pending count has to be 1 or more.
  auto number = [&](long long min, long long &out, const char *what) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || errno != 0 || *end != '\0' || v < min) {
      error = "option " + shown + ": '" + value + "' is not " + what;
      return false;
    }
    out = v;
    return true;
  };
  // The numeric options are left out of this test because number() refuses an empty value itself,
  // and its message says which number was expected.
  if (name != "bus-max-age" && name != "bus-max-bytes" && name != "bus-duplicate-window" &&
      name != "bus-max-pending" && value.empty()) {
    error = "option " + shown + " needs a value";
    return false;
  }
  if (name == "bus")
    o.bus = value;
  else if (name == "site")
    o.site = value;
  else if (name == "bus-view") {
    // SITE,SITE... or all
    o.bus_view.clear();
    // A later bus-view replaces an earlier one, unlike cot, which adds to its list. For "a,b" the
    // first round takes "a" and moves at to 2, the second finds no comma, takes "b" and stops.
    size_t at = 0;
    // The <= lets one more round run when the value ends in a comma: for "a," at becomes 2, the
    // size of the text, the site found there is empty, and the list is refused. With < the
    // trailing comma would pass unnoticed.
    while (at <= value.size()) {
      const size_t comma = value.find(',', at);
      const std::string site = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (site.empty()) {
        error = "option " + shown + ": '" + value + "' is not all or a list of sites (SITE,SITE...)";
        return false;
      }
      o.bus_view.push_back(site);
      if (comma == std::string::npos)
        break;
      at = comma + 1;
    }
    // "all" is turned into an empty list, so an empty bus_view has two meanings that only
    // bus_view_given tells apart: every site when it is true, no view asked for when it is false.
    // "all,north" is refused, since the named site would add nothing.
    if (std::find(o.bus_view.begin(), o.bus_view.end(), "all") != o.bus_view.end()) {
      if (o.bus_view.size() != 1) {
        error = "option " + shown + ": all stands alone, not in a list of sites";
        return false;
      }
      o.bus_view.clear();
    }
    o.bus_view_given = true;
  }
  else if (name == "bus-creds")
    o.bus_creds = value;
  else if (name == "bus-nkey")
    o.bus_nkey = value;
  else if (name == "bus-token-file")
    o.bus_token_file = value;
  else if (name == "bus-ca")
    o.bus_ca = value;
  else if (name == "bus-max-age")
    return number(0, o.bus_max_age, "a number of seconds (0: no limit)");
  else if (name == "bus-max-bytes")
    return number(-1, o.bus_max_bytes, "a number of bytes (-1: no limit)");
  else if (name == "bus-duplicate-window")
    return number(1, o.bus_duplicate_window, "a number of seconds, 1 or more");
  else if (name == "bus-max-pending") {
    // Read into a local of the wider type first, since the option's field is an int. More than
    // 1000000 is lowered to that without an error: 5000000 is kept as 1000000.
    long long v = 0;
    if (!number(1, v, "a number of messages, 1 or more"))
      return false;
    o.bus_max_pending = static_cast<int>(std::min<long long>(v, 1000000));
  }
  return true;
}

// --cot and the options that go with it.
bool apply_cot_option(const std::string &name, const std::string &shown, const std::string &value, ProgramOptions &o,
                      std::string &error)
{
  if (value.empty()) {
    error = "option " + shown + " needs a value";
    return false;
  }
  // A settings-file value may list several, separated by blanks.
  std::vector<std::string> items;
  // Splits at blanks and tabs and drops the empty pieces, so several blanks in a row count as one.
  // Only cot and cot-zone-type use the items; the certificate, key and CA options take the value
  // whole, so a path with a blank in it survives.
  for (size_t at = 0; at < value.size();) {
    const size_t blank = value.find_first_of(" \t", at);
    const std::string one = value.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
    if (!one.empty())
      items.push_back(one);
    if (blank == std::string::npos)
      break;
    at = blank + 1;
  }
  if (name == "cot") {
    // Added at the end, so targets from the settings file come first and those of the command line
    // follow.
    o.cot.insert(o.cot.end(), items.begin(), items.end());
  } else if (name == "cot-ttl") {
    int ttl = 0;
    // parse_level already refuses signs below zero and trailing text; the range here is narrower
    // because a multicast TTL is one byte and 0 is not accepted.
    if (!parse_level(value, ttl) || ttl < 1 || ttl > 255) {
      error = "option " + shown + ": '" + value + "' is not a multicast TTL (1-255)";
      return false;
    }
    o.cot_ttl = ttl;
  } else if (name == "cot-interval") {
    if (!parse_seconds(value, o.cot_interval) || o.cot_interval < 0.1 || o.cot_interval > 3600) {
      error = "option " + shown + ": '" + value + "' is not a number of seconds (0.1 to 3600)";
      return false;
    }
  } else if (name == "cot-cert") {
    o.cot_cert = value;
  } else if (name == "cot-key") {
    o.cot_key = value;
  } else if (name == "cot-ca") {
    o.cot_ca = value;
  } else if (name == "cot-zone-type") {
    for (const std::string &item : items) {
      const size_t equals = item.find('=');
      // The first equals sign splits the pair, and both sides must hold something: "alarm=a-h-G"
      // has it at 5 and gives "alarm" and "a-h-G", while "=a-h-G" and "alarm=" are refused. Pairs
      // are added one by one, in the order given.
      if (equals == std::string::npos || equals == 0 || equals + 1 == item.size()) {
        error = "option " + shown + ": '" + item + "' is not KIND=TYPE (alarm=a-h-G)";
        return false;
      }
      o.cot_zone_types.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
  }
  return true;
}

// --mqtt and the options that go with it.
bool apply_mqtt_option(const std::string &name, const std::string &shown, const std::string &value, ProgramOptions &o,
                       std::string &error)
{
  if (value.empty()) {
    error = "option " + shown + " needs a value";
    return false;
  }
  // The values are kept as given; nothing here looks at the URL or opens the password file. The
  // name needs no final else, since apply() sends only the names that kOptions marks as Opt::mqtt.
  if (name == "mqtt")
    o.mqtt = value;
  else if (name == "mqtt-user")
    o.mqtt_user = value;
  else if (name == "mqtt-password-file")
    o.mqtt_password_file = value;
  else if (name == "mqtt-ca")
    o.mqtt_ca = value;
  else if (name == "mqtt-prefix")
    o.mqtt_prefix = value;
  return true;
}

// What apply() chooses its handler by. bus, cot, mqtt and http each stand for a whole family of
// options, whose members are told apart by their long name; the others stand for one option each.
enum class Opt { config, module_dir, exec, console, audit, audit_db, audit_db_source, audit_db_retention_days,
                 audit_db_connections, log, debug_up, debug, module_debug,
                 sensor_debug, track_picture, duration, help, version, log_rate, tcp_keepalive, check, control, silent_after, http,
                 snapshots, snapshot_min_free, audit_min_free, conf, zones, alarm_log, track_lost_after, alarm_hold, bus, cot, mqtt };

// One row of the option table. An option has a long name, a short one or both; -d has no long
// name, so code that walks the table must test long_name for null before comparing it. Rows of the
// bus, cot, mqtt and http families must have one, because apply() hands it on as a string.
struct OptionSpec {
  const char *long_name;
  char short_name; // 0: none
  // Decides whether the parsers take the next argument as the value, and whether --name=value is
  // allowed.
  bool takes_value;
  Opt opt;
  bool command_line_only = false; // an action, not a setting: no key in the settings file
};

// The one table behind the command line and the settings file. A new option needs a row here, a
// case in the handler that apply() sends it to and a line in the usage text. Without the case it
// reaches a default branch, which accepts it and does nothing. Names must stay unique: the command
// line takes the last matching row, apply_setting() the first.
constexpr OptionSpec kOptions[] = {
    {"config", 'c', true, Opt::config},
    {"module-dir", 'M', true, Opt::module_dir},
    {"exec", 'x', true, Opt::exec, true},
    {"console", 'r', false, Opt::console, true},
    {"audit", 'a', true, Opt::audit},
    {"audit-min-free", 0, true, Opt::audit_min_free},
    {"audit-db", 0, true, Opt::audit_db},
    {"audit-db-source", 0, true, Opt::audit_db_source},
    {"audit-db-retention-days", 0, true, Opt::audit_db_retention_days},
    {"audit-db-connections", 0, true, Opt::audit_db_connections},
    {"bus", 0, true, Opt::bus},
    {"site", 0, true, Opt::bus},
    {"bus-view", 0, true, Opt::bus},
    {"bus-creds", 0, true, Opt::bus},
    {"bus-nkey", 0, true, Opt::bus},
    {"bus-token-file", 0, true, Opt::bus},
    {"bus-ca", 0, true, Opt::bus},
    {"bus-max-age", 0, true, Opt::bus},
    {"bus-max-bytes", 0, true, Opt::bus},
    {"bus-duplicate-window", 0, true, Opt::bus},
    {"bus-max-pending", 0, true, Opt::bus},
    {"cot", 0, true, Opt::cot},
    {"cot-ttl", 0, true, Opt::cot},
    {"cot-interval", 0, true, Opt::cot},
    {"cot-cert", 0, true, Opt::cot},
    {"cot-key", 0, true, Opt::cot},
    {"cot-ca", 0, true, Opt::cot},
    {"cot-zone-type", 0, true, Opt::cot},
    {"mqtt", 0, true, Opt::mqtt},
    {"mqtt-user", 0, true, Opt::mqtt},
    {"mqtt-password-file", 0, true, Opt::mqtt},
    {"mqtt-ca", 0, true, Opt::mqtt},
    {"mqtt-prefix", 0, true, Opt::mqtt},
    {"log", 'l', true, Opt::log},
    {nullptr, 'd', false, Opt::debug_up},
    {"debug", 0, true, Opt::debug},
    {"module-debug", 0, true, Opt::module_debug},
    {"sensor-debug", 0, false, Opt::sensor_debug},
    {"track-picture", 0, false, Opt::track_picture},
    {"duration", 0, true, Opt::duration},
    {"control", 0, true, Opt::control},
    {"silent-after", 0, true, Opt::silent_after},
    {"help", 'h', false, Opt::help, true},
    {"version", 'V', false, Opt::version, true},
    {"log-rate", 0, true, Opt::log_rate},
    {"tcp-keepalive", 0, true, Opt::tcp_keepalive},
    {"check", 0, false, Opt::check, true},
    {"snapshots", 's', true, Opt::snapshots},
    {"snapshot-min-free", 0, true, Opt::snapshot_min_free},
    {"zones", 0, true, Opt::zones},
    {"alarm-log", 0, true, Opt::alarm_log},
    {"track-lost-after", 0, true, Opt::track_lost_after},
    {"alarm-hold", 0, true, Opt::alarm_hold},
    {"http", 0, true, Opt::http},
    {"http-token-file", 0, true, Opt::http},
    {"http-open-loopback", 0, false, Opt::http},
    {"http-tiles", 0, true, Opt::http},
    {"http-trail", 0, true, Opt::http},
    {"http-track-timeout", 0, true, Opt::http},
    {"http-max-connections", 0, true, Opt::http},
    {"http-max-connections-per-address", 0, true, Opt::http},
    {"http-header-timeout", 0, true, Opt::http},
    {"http-root", 0, true, Opt::http},
    {"conf", 0, true, Opt::conf, true},
};

// The settings file's sections, by the start of a long option's name (the
// longest first); every other option is in [program].
struct SectionPrefix {
  // Compared with the start of the long name, not with a whole word: "snapshot" covers both
  // snapshots and snapshot-min-free.
  const char *prefix;
  const char *section;
};
// The first match wins, so audit-db has to stand before audit: the other way round,
// audit-db-source would land in [audit] instead of [database].
constexpr SectionPrefix kSectionPrefixes[] = {
    {"audit-db", "database"},
    {"audit", "audit"},
    {"bus", "bus"},
    {"site", "bus"},
    {"bus-view", "bus"},
    {"cot", "cot"},
    {"mqtt", "mqtt"},
    {"http", "http"},
    {"snapshot", "cameras"},
};

// Gives the section from the name alone, so the name chosen for a new option also chooses its
// section: one that starts with "http" goes to [http], while alarm-log, which matches no prefix,
// goes to [program]. The name must not be null. The returned text is a constant and is not freed.
const char *section_of(const char *long_name)
{
  for (const SectionPrefix &p : kSectionPrefixes)
    if (std::strncmp(long_name, p.prefix, std::strlen(p.prefix)) == 0)
      return p.section;
  return "program";
}

// The audit file, the database and the snapshots.
bool apply_audit_option(const OptionSpec &def, const std::string &shown, const std::string &value, ProgramOptions &o,
                        std::string &error)
{
  // Only the options that apply() lists for this handler get here, so the default branch is there
  // for the other enum values and changes nothing.
  switch (def.opt) {
  case Opt::audit:
    o.audit = value;
    // Remembered apart from the path, so that an audit path given on purpose can be told from the
    // default even when both are the same text.
    o.audit_given = true;
    break;
  case Opt::audit_db:
    o.audit_db = value;
    break;
  case Opt::audit_db_source:
    if (value.empty()) {
      error = "option " + shown + " needs a name";
      return false;
    }
    o.audit_db_source = value;
    break;
  case Opt::audit_db_retention_days:
    // parse_level allows 0, which keeps every day, and refuses negative numbers; only the upper
    // end, 36500 days or about a hundred years, is left to test here.
    if (!parse_level(value, o.audit_db_retention_days) || o.audit_db_retention_days > 36500) {
      error = "option " + shown + ": '" + value + "' is not a number of days (0 to 36500; 0: keep every day)";
      return false;
    }
    break;
  case Opt::audit_db_connections:
    // Unlike the retention, 0 is refused here: at least one connection has to do the copying.
    if (!parse_level(value, o.audit_db_connections) || o.audit_db_connections < 1 || o.audit_db_connections > 32) {
      error = "option " + shown + ": '" + value + "' is not a number of connections (1 to 32)";
      return false;
    }
    break;
  case Opt::snapshots:
    if (value.empty()) {
      error = "option " + shown + ": the snapshot folder is empty";
      return false;
    }
    o.snapshots = value;
    break;
  case Opt::snapshot_min_free: {
    double mib = 0;
    // parse_seconds serves as a plain number reader here: 0, 100 and 0.5 are fine, a negative
    // number or one above 1e9 is not. The local keeps a refused text away from the option.
    if (!parse_seconds(value, mib)) {
      error = "option " + shown + ": '" + value + "' is not a number of MiB";
      return false;
    }
    o.snapshot_min_free_mib = mib;
    break;
  }
  case Opt::audit_min_free: {
    double mib = 0;
    if (!parse_seconds(value, mib)) {
      error = "option " + shown + ": '" + value + "' is not a number of MiB";
      return false;
    }
    o.audit_min_free_mib = mib;
    break;
  }
  default:
    break;
  }
  return true;
}

// The zones and the alarms.
bool apply_alarm_option(const OptionSpec &def, const std::string &shown, const std::string &value, ProgramOptions &o,
                        std::string &error)
{
  // As in the audit handler, apply() decides which options come here; the rest fall to the default
  // branch unchanged.
  switch (def.opt) {
  case Opt::zones:
    if (value.empty()) {
      error = "option " + shown + " needs a file";
      return false;
    }
    o.zones = value;
    o.zones_given = true;
    break;
  case Opt::alarm_log:
    // "-" means stdout for the audit log, but the alarm log must be a file, so it is refused here
    // instead of being taken as a file name.
    if (value.empty() || value == "-") {
      error = "option " + shown + " needs a file";
      return false;
    }
    o.alarm_log = value;
    break;
  case Opt::track_lost_after:
    // The floor keeps 0 out, with which a track would count as lost at once. "0.1" passes, "0.05"
    // does not.
    if (!parse_seconds(value, o.track_lost_after) || o.track_lost_after < 0.1) {
      error = "option " + shown + ": '" + value + "' is not a number of seconds (0.1 or more)";
      return false;
    }
    break;
  case Opt::alarm_hold:
    // No floor here, unlike track-lost-after: 0 is a valid hold and means that the alarm is not
    // held at all.
    if (!parse_seconds(value, o.alarm_hold)) {
      error = "option " + shown + ": '" + value + "' is not a number of seconds";
      return false;
    }
    break;
  default:
    break;
  }
  return true;
}

// What runs and how: files, commands, the console, logs and debug levels.
bool apply_running_option(const OptionSpec &def, const std::string &shown, const std::string &value, ProgramOptions &o,
                          std::string &error)
{
  // Also the handler for whatever apply() does not list by name, so a new option without a family
  // of its own belongs here. help, version and check only set a flag; parsing goes on after them,
  // and a wrong option later on the line is still an error.
  switch (def.opt) {
  case Opt::config:
    o.config = value;
    break;
  case Opt::module_dir:
    o.module_dir = value;
    break;
  case Opt::exec:
    // Each -x adds a command, kept in the order given.
    o.exec.push_back(value);
    break;
  case Opt::console:
    o.console = true;
    break;
  case Opt::log:
    o.log = value;
    break;
  case Opt::debug_up:
    // The limit keeps a long row of -d from overflowing the int. Order counts between -d and
    // --debug: "--debug 5 -d" ends at 6, "-d --debug 5" at 5.
    if (o.debug < INT_MAX)
      ++o.debug;
    o.debug_given = true;
    break;
  case Opt::debug:
    if (!parse_level(value, o.debug)) {
      error = "option " + shown + ": '" + value + "' is not a debug level (a number 0 or more)";
      return false;
    }
    o.debug_given = true;
    break;
  case Opt::module_debug: {
    // The last equals sign splits here, so a name may hold one itself: "a=b=3" is the name "a=b"
    // with level 3. A missing name, as in "=3", or a missing level, as in "a=", is refused.
    size_t equals = value.rfind('=');
    int level = 0;
    if (equals == std::string::npos || equals == 0 || !parse_level(value.substr(equals + 1), level)) {
      error = "option " + shown + ": '" + value + "' is not NAME=LEVEL";
      return false;
    }
    // Entries are appended, not replaced, so the same name may stand in the list more than once,
    // the later one from the later option.
    o.module_debug.emplace_back(value.substr(0, equals), level);
    break;
  }
  case Opt::track_picture:
    o.track_picture = true;
    break;
  case Opt::sensor_debug:
    o.sensor_debug = true;
    break;
  case Opt::duration:
    if (!parse_seconds(value, o.duration)) {
      error = "option " + shown + ": '" + value + "' is not a number of seconds";
      return false;
    }
    break;
  case Opt::control:
    // A relative path would depend on the folder each process was started in, so a later -x or -r
    // could look for the socket in another place than the running quar.
    if (value.empty() || value[0] != '/') {
      error = "option " + shown + ": '" + value + "' is not an absolute path";
      return false;
    }
    o.control = value;
    break;
  case Opt::silent_after:
    if (!parse_seconds(value, o.silent_after) || o.silent_after < 0.1) {
      error = "option " + shown + ": '" + value + "' is not a number of seconds (0.1 or more)";
      return false;
    }
    break;
  case Opt::help:
    o.help = true;
    break;
  case Opt::version:
    o.version = true;
    break;
  case Opt::tcp_keepalive: {
    // Parsed only to check it now, while the error can still name the option; the parsed settings
    // are dropped and the text itself is kept.
    quar_io::KeepaliveSettings settings;
    if (!quar_io::keepalive_parse(value.c_str(), settings)) {
      error = "option " + shown + ": '" + value + "' is not IDLE,INTERVAL,COUNT (seconds, seconds, probes) or off";
      return false;
    }
    o.tcp_keepalive = value;
    break;
  }
  case Opt::log_rate:
    if (!parse_level(value, o.log_rate)) {
      error = "option " + shown + ": '" + value + "' is not a number of messages a second (0: no limit)";
      return false;
    }
    break;
  case Opt::check:
    o.check = true;
    break;
  case Opt::conf:
    if (value.empty()) {
      error = "option " + shown + " needs a file";
      return false;
    }
    o.conf = value;
    break;
  default:
    break;
  }
  return true;
}

// The one way from a table row to a field of the options, used by the command line and the
// settings file alike, so both check values by the same rules. shown is the option's name as the
// messages print it, quotes included. On false the error is set, and o may already hold a value
// that failed its range test, which is why the command-line callers throw o away.
bool apply(const OptionSpec &def, const std::string &shown, const std::string &value, ProgramOptions &o,
           std::string &error)
{
  switch (def.opt) {
  case Opt::http:
    return apply_http_option(def.long_name, shown, value, o.http, error);
  case Opt::bus:
    return apply_bus_option(def.long_name, shown, value, o, error);
  case Opt::cot:
    return apply_cot_option(def.long_name, shown, value, o, error);
  case Opt::mqtt:
    return apply_mqtt_option(def.long_name, shown, value, o, error);
  case Opt::audit:
  case Opt::audit_db:
  case Opt::audit_db_source:
  case Opt::audit_db_connections:
  case Opt::audit_db_retention_days:
  case Opt::snapshots:
  case Opt::snapshot_min_free:
  case Opt::audit_min_free:
    return apply_audit_option(def, shown, value, o, error);
  case Opt::zones:
  case Opt::alarm_log:
  case Opt::track_lost_after:
  case Opt::alarm_hold:
    return apply_alarm_option(def, shown, value, o, error);
  // An Opt value not listed above ends here, so a new audit or alarm option must also be added to
  // the cases above to reach its handler.
  default:
    return apply_running_option(def, shown, value, o, error);
  }
}

// The command line applied over o (the defaults, or what a settings file
// set): later values win, lists grow.
// A long option (--name, --name=value, --name value) at argv[i]; i moves
// past the value it takes.
bool parse_long_option(int argc, char **argv, int &i, const std::string &arg, ProgramOptions &o, std::string &error)
{
  std::string name = arg.substr(2);
  std::string value;
  bool inline_value = false;
  // The first equals sign ends the name, so the value may hold more of them:
  // "--module-debug=radar=3" gives the name module-debug and the value "radar=3".
  size_t equals = name.find('=');
  if (equals != std::string::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
    inline_value = true;
  }
  const OptionSpec *def = nullptr;
  for (const OptionSpec &s : kOptions)
    if (s.long_name && name == s.long_name)
      def = &s;
  if (!def) {
    error = "unknown option '--" + name + "'";
    return false;
  }
  // The next argument is taken whatever it looks like, which is what makes "--audit -" work; it
  // also means that "--log -d" logs to a file named -d. Moving i here keeps the caller's loop from
  // reading the value as an option. "--name=" counts as a given, empty value, and whether that is
  // allowed is up to the option.
  if (def->takes_value && !inline_value) {
    if (i + 1 >= argc) {
      error = "option '--" + name + "' needs a value";
      return false;
    }
    value = argv[++i];
  } else if (!def->takes_value && inline_value) {
    error = "option '--" + name + "' takes no value";
    return false;
  }
  return apply(*def, "'--" + name + "'", value, o, error);
}

// One or more short options at argv[i]: -dd, -r, -c FILE, -cFILE.
bool parse_short_options(int argc, char **argv, int &i, const std::string &arg, ProgramOptions &o, std::string &error)
{
  // Flags can share a word, and the first option that takes a value ends it. "-dd" raises the
  // level twice; "-rxstatus" turns the console on and then runs the command "status".
  for (size_t k = 1; k < arg.size(); ++k) {
    const OptionSpec *def = nullptr;
    // A row without a short name holds 0, which no character of an argument can equal, so it never
    // matches here.
    for (const OptionSpec &s : kOptions)
      if (s.short_name == arg[k])
        def = &s;
    if (!def) {
      error = std::string("unknown option '-") + arg[k] + "'";
      return false;
    }
    std::string shown = std::string("'-") + arg[k] + "'";
    std::string value;
    if (!def->takes_value) {
      if (!apply(*def, shown, value, o, error))
        return false;
      continue;
    }
    // The rest of the word comes before the next argument: "-cFILE" and "-c FILE" mean the same.
    // An equals sign is not special here, so "-c=FILE" names a file "=FILE".
    if (k + 1 < arg.size()) {
      value = arg.substr(k + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "option " + shown + " needs a value";
      return false;
    }
    return apply(*def, shown, value, o, error);  // the rest of the word was its value
  }
  return true;
}

// Applies the arguments from left to right over whatever o already holds and stops at the first
// error. It starts at 1, past the program's name. quar takes no free arguments, so a bare word,
// "-" or "--" is an error unless an option before it took it as its value.
bool parse_command_line(int argc, char **argv, ProgramOptions &o, std::string &error)
{
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    // Stays false in the last branch, which only sets the error; the test below then ends the
    // parse for all three.
    bool ok = false;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0)
      ok = parse_long_option(argc, argv, i, arg, o, error);
    else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-')
      ok = parse_short_options(argc, argv, i, arg, o, error);
    else
      error = "unexpected argument '" + arg + "'";
    if (!ok)
      return false;
  }
  return true;
}

// Refuses settings that would have two logs write into one file, where their lines would mix. It
// has to run on the finished options, since the paths may come from different places, one from the
// settings file and another from the command line.
bool logs_apart(const ProgramOptions &o, std::string &error)
{
  // "-" and an empty host log path stand for a standard stream, not a file, so they are not
  // compared; otherwise an audit log and a host log both given as "-" would be refused as one
  // file.
  if (o.audit != "-" && !o.log.empty() && o.log != "-" && same_file(o.audit, o.log)) {
    error = "the audit log and the host log cannot be one file ('" + o.log + "')";
    return false;
  }
  // The alarm log is compared with each of the other two on its own, so a clash with the host log
  // is found even while the audit log goes to stdout. An empty path means that none was named, and
  // there is nothing to compare.
  if (!o.alarm_log.empty() && ((o.audit != "-" && same_file(o.audit, o.alarm_log)) ||
                               (!o.log.empty() && o.log != "-" && same_file(o.log, o.alarm_log)))) {
    error = "the alarm log cannot be the audit log or the host log ('" + o.alarm_log + "')";
    return false;
  }
  return true;
}

} // namespace

// Lists what a settings file may contain, in table order, each key with its section and whether it
// takes a value. Left out are -d, which has no long name, and the rows marked as actions; conf is
// among them, so a settings file cannot name another one.
std::vector<OptionKey> option_keys()
{
  std::vector<OptionKey> keys;
  for (const OptionSpec &s : kOptions)
    if (s.long_name && !s.command_line_only)
      keys.push_back(OptionKey{s.long_name, section_of(s.long_name), s.takes_value});
  return keys;
}

// Applies one key of a settings file through the same handlers as the command line. A key of an
// option that is only for the command line is reported as unknown. The value of a flag is not
// looked at: calling this turns the flag on, so the caller has to use takes_value from
// option_keys() to deal with the value first.
bool apply_setting(const std::string &key, const std::string &shown, const std::string &value, ProgramOptions &options,
                   std::string &error)
{
  for (const OptionSpec &s : kOptions)
    if (s.long_name && !s.command_line_only && key == s.long_name) {
      std::string why;
      if (apply(s, shown, value, options, why))
        return true;
      // The option's own words, with the key named for it.
      const std::string prefix = "option " + shown;
      // The handlers begin their messages with "option" and the shown name; here the word "option"
      // is cut. With the key shown as 'log-rate', "option 'log-rate': 'x' is not a number..."
      // becomes "'log-rate': 'x' is not a number...". A message that starts otherwise is passed on
      // as it is.
      error = why.compare(0, prefix.size(), prefix) == 0 ? shown + why.substr(prefix.size()) : why;
      return false;
    }
  error = "unknown key " + shown;
  return false;
}

// The command line alone over the defaults; a --conf is recorded but not read. It works on a copy,
// so on failure the caller's options stay as they were.
bool parse_program_options(int argc, char **argv, ProgramOptions &options, std::string &error)
{
  ProgramOptions o;
  if (!parse_command_line(argc, argv, o, error) || !logs_apart(o, error))
    return false;
  options = std::move(o);
  return true;
}

// Merges defaults, settings file and command line, in rising order of weight. The line is parsed
// twice: once alone, to learn --conf and what the user typed, and once over the file's values.
// False means a bad command line or clashing logs, with options unchanged. Problems in the file do
// not make it false; they are returned in file_problems, which the caller has to look at even
// after true.
bool program_options_read(int argc, char **argv, const std::string &default_file, ProgramOptions &options,
                          std::vector<std::string> &file_problems, std::string &error)
{
  file_problems.clear();
  ProgramOptions line;
  if (!parse_command_line(argc, argv, line, error))
    return false;
  const std::string file = line.conf.empty() ? default_file : line.conf;
  struct stat st{};
  // Only a default file that does not exist is passed over in silence. A file named with --conf,
  // or a default one that stat fails on for another reason, goes on to settings_file_apply. errno
  // is read right after stat, before another call can change it.
  if (file.empty() || (line.conf.empty() && ::stat(file.c_str(), &st) != 0 && errno == ENOENT)) {
    if (!logs_apart(line, error))
      return false;
    options = std::move(line);
    return true;
  }
  // A fresh set instead of line, because the file has to go below the command line. The second
  // parse then overrides single values and adds to lists: debug 2 in the file and -dd on the line
  // give 4, and cot targets of both are kept.
  ProgramOptions o;
  settings_file_apply(file, o, file_problems);
  // -x and -r attach to the running quar: the file's devices file is the
  // service's, not theirs.
  if (!line.exec.empty() || line.console)
    o.config.clear();
  if (!parse_command_line(argc, argv, o, error))
    return false;
  o.conf = file;
  // This needs the first parse: in the merged options a path from the file looks like one from -c.
  // It is true only when the line gave no devices file and the file's one was not cleared above.
  o.config_from_file = line.config.empty() && !o.config.empty();
  // A key that the command line gives again, by its long or its short
  // name (-l FILE, -lFILE), is no longer the file's.
  auto on_line = [&](const std::string &key) {
    char short_name = 0;
    // Finds the short name of the key, so that "-l" counts for the key log. It stays 0 for a key
    // without one, which turns the short test below off.
    for (const OptionSpec &option : kOptions)
      if (option.long_name && key == option.long_name)
        short_name = option.short_name;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i] ? argv[i] : "";
      if (arg == "--")
        break;
      // The equals sign belongs to the test: with only the start compared, "--audit-db=X" would
      // count as giving the key audit. rfind from position 0 asks just whether the text starts
      // with it.
      if (arg == "--" + key || arg.rfind("--" + key + "=", 0) == 0)
        return true;
      if (short_name && arg.size() >= 2 && arg[0] == '-' && arg[1] == short_name)
        return true;
    }
    return false;
  };
  // remove_if only moves the kept entries forward; the erase cuts off the rest.
  o.conf_lines.erase(std::remove_if(o.conf_lines.begin(), o.conf_lines.end(),
                                    [&](const auto &entry) { return on_line(entry.first); }),
                     o.conf_lines.end());
  // Checked again on the merged result: the file may name the audit log and the command line the
  // same path for the host log, which neither shows alone.
  if (!logs_apart(o, error))
    return false;
  options = std::move(o);
  return true;
}

// The usage text of quar --help.
constexpr const char kUsage[] =
    "Usage: quar [options]\n"
    "  -c, --config FILE        devices file; run its devices until SIGINT or SIGTERM\n"
    "                           (an installed quar without -c, -x, -r: PREFIX/etc/quar/\n"
    "                           devices.ini, /etc/quar/devices.ini when PREFIX is /usr)\n"
    "      --check              check the settings file, the files it names and the devices\n"
    "                           file (-c) against the loaded modules, print each problem,\n"
    "                           start nothing; exit 0 when sound\n"
    "      --conf FILE          the settings file: each long option a key in its section; the\n"
    "                           command line wins; default (installed) PREFIX/etc/quar/quar.conf\n"
    "  -M, --module-dir DIR     load every module (*.so) in DIR; default: $QUAR_MODULE_DIR,\n"
    "                           else the build's modules folder (installed: PREFIX/lib/quar/modules)\n"
    "  -x, --exec \"COMMAND\"     run one operator command on the running quar (or, when none\n"
    "                           runs, after loading the modules and after --duration), print\n"
    "                           its output, exit with its status\n"
    "  -r, --console            interactive operator console: attached to the running quar,\n"
    "                           or of this process when none runs\n"
    "  -a, --audit PATH         audit log: PATH is a file (JSON Lines, appended) or - for\n"
    "                           stdout; default - (an installed quar without -c, -x, -r:\n"
    "                           /var/lib/quar/audit.jsonl, under PREFIX/var unless PREFIX is /usr)\n"
    "      --audit-min-free MIB  below this much free space on the audit file's file system\n"
    "                           quar logs an error every minute and status and /metrics say\n"
    "                           so (writes go on); default 100, 0: no floor\n"
    "      --audit-db CONNINFO  also copy every audit entry into PostgreSQL (libpq connection\n"
    "                           string or URI, no password: use a password or service file);\n"
    "                           needs -a FILE, which is the spool the database is fed from\n"
    "      --audit-db-source NAME  the key space of this process's entries in the database;\n"
    "                           default HOSTNAME:/absolute/audit/path\n"
    "      --audit-db-retention-days N  drop the database's day partitions older than N days;\n"
    "                           default 0: keep every day\n"
    "      --audit-db-connections N  connections copying at once (1 to 32); default 4\n"
    "      --bus URL[,URL...]   also publish every audit entry and device state change to\n"
    "                           NATS JetStream (nats:// or tls:// URLs, no credentials in\n"
    "                           them); needs -a FILE, which is the spool the bus is fed from\n"
    "      --site NAME          the site in the subjects (quar.SITE.events.DEVICE); default\n"
    "                           the host name\n"
    "      --bus-view SITE[,SITE...]|all  view these sites (or all) from the bus instead of\n"
    "                           running radars: their tracks, devices and alarms, which are\n"
    "                           acknowledged at their site; needs --bus (and publishes nothing)\n"
    "      --bus-creds FILE     the bus credentials as a creds file; this and the next two: a\n"
    "                           file only its owner may read, one of the three at most\n"
    "      --bus-nkey FILE      the bus credentials as an NKey: its public key and its seed\n"
    "      --bus-token-file FILE  the bus credentials as a token\n"
    "      --bus-ca FILE        TLS to the bus, trusting the CAs in FILE\n"
    "      --bus-max-age SECONDS  the stream's retention by age; default 604800 (7 days), 0: none\n"
    "      --bus-max-bytes BYTES  the stream's retention by size; default -1 (no limit)\n"
    "      --bus-duplicate-window SECONDS  how long the stream drops a message sent again;\n"
    "                           default 3600\n"
    "      --bus-max-pending N  publishes awaiting their acknowledgement at most; default 4096\n"
    "      --cot TARGET         also send the live tracks and the alarms as Cursor on Target\n"
    "                           events to TARGET: udp://GROUP:PORT (the mesh, one event a\n"
    "                           datagram; udp:// alone: 239.2.3.1:6969; unicast too),\n"
    "                           tcp://HOST:PORT or tls://HOST:PORT (a TAK server); repeatable\n"
    "      --cot-ttl N          the multicast TTL of udp:// targets; default 1\n"
    "      --cot-interval SECONDS  one event per track this often at most; default 1\n"
    "      --cot-cert FILE      tls:// targets: the client certificate (PEM)\n"
    "      --cot-key FILE       its private key (PEM, a file only its owner may read)\n"
    "      --cot-ca FILE        the CAs that the TAK server's certificate must chain to;\n"
    "                           default the system's\n"
    "      --cot-zone-type KIND=TYPE  the CoT type of a track while it is in a zone of KIND\n"
    "                           (alarm: with an active alarm; watch: inside a watch zone);\n"
    "                           repeatable; default the device's COT_TYPE (a-u-G)\n"
    "      --mqtt URL           also publish the tracks, the alarm changes and the devices'\n"
    "                           status to an MQTT broker (mqtt://HOST:PORT, mqtts://HOST:PORT)\n"
    "      --mqtt-user NAME     the user name given to the broker\n"
    "      --mqtt-password-file FILE  the user's password: a file only its owner may read\n"
    "      --mqtt-ca FILE       mqtts://: trust the CAs in FILE; default the system's\n"
    "      --mqtt-prefix TOPIC  the topics' first levels; default quar/SITE (SITE: --site)\n"
    "  -l, --log PATH           host log; default stderr\n"
    "  -d                       raise the core debug level by one (repeatable)\n"
    "      --debug N            set the core debug level\n"
    "      --module-debug NAME=N  per-module debug level (turns on per-module debug levels)\n"
    "      --sensor-debug       new sensor instances start with their data dumps on\n"
    "      --track-picture      keep the live track picture (track show) without --http\n"
    "      --duration SECONDS   run that long, then shut down cleanly as on SIGTERM\n"
    "      --log-rate N         at most N host log messages a second from one place and\n"
    "                           device, then one line a second with the count left out;\n"
    "                           default 10, 0: no limit\n"
    "      --tcp-keepalive IDLE,INTERVAL,COUNT  keepalive on radar connections: a radar\n"
    "                           that vanishes is noticed after IDLE + INTERVAL * COUNT\n"
    "                           seconds; default 30,5,6 (60 s); off: none\n"
    "      --control PATH       the control socket: a running quar listens there, -x and -r\n"
    "                           attach to it; default $XDG_RUNTIME_DIR/quar/control, else\n"
    "                           /run/quar/control\n"
    "      --silent-after SECONDS  a connected radar that sends no line this long is\n"
    "                           logged and shown as silent; default 30\n"
    "  -s, --snapshots DIR      the snapshot folder: camera pictures (DIR/CAMERA/DATE/...jpg)\n"
    "                           and their log DIR/snapshots.jsonl; default: snapshots beside\n"
    "                           the audit file (in the working folder for -a -)\n"
    "      --snapshot-min-free MIB  no picture is fetched while the snapshot folder's file\n"
    "                           system has less free; default 100\n"
    "      --zones FILE         the zones file (GeoJSON): alarm, exclusion and watch zones;\n"
    "                           default (installed) PREFIX/etc/quar/zones.geojson when it exists\n"
    "      --alarm-log FILE     the alarm log (JSON Lines, appended); default alarms.jsonl\n"
    "                           beside the audit file (none for -a -)\n"
    "      --track-lost-after SECONDS  a track not reported this long is lost; default 10\n"
    "      --alarm-hold SECONDS  a track out of its zone (or lost) this long clears its\n"
    "                           alarm; default 5\n"
    "      --http ADDR:PORT     serve the situation picture, events and metrics over HTTP\n"
    "                           (off by default; port 0 picks a free one)\n"
    "      --http-token-file F  the access token every request needs (a file of its owner alone)\n"
    "      --http-open-loopback serve a loopback address without a token, to every local user\n"
    "      --http-tiles URL     the plan view's base map tiles ({z}/{x}/{y}); default: a grid\n"
    "      --http-trail N       positions kept and drawn per track (2-1000, default 20)\n"
    "      --http-track-timeout S  a track not reported for S seconds fades, then goes (default 60)\n"
    "      --http-max-connections N  HTTP connections at once (default 4096)\n"
    "      --http-max-connections-per-address N  of them from one client address\n"
    "                           (default 64, 0: no cap)\n"
    "      --http-header-timeout S  a request's line and headers must arrive within S\n"
    "                           seconds of the connection being ready (default 10)\n"
    "      --http-root DIR      serve the page's files from DIR, read at each request\n"
    "                           (for developing the page; default: those built in)\n"
    "  -h, --help               this text\n"
    "  -V, --version            the program's version and each module's build digest\n"
    "Without -c, -x, -r or --check (and no default devices file) quar prints this text.\n"
    "Exit status: 0 after a clean shutdown, a command that ran or a sound --check; 1 for\n"
    "bad usage, a bad devices file or one that starts no device, an unknown command or a\n"
    "command that printed its usage; 2 when a module cannot be loaded; 3 when a device\n"
    "did not stop within 6 s of the shutdown, the audit log could not be written out\n"
    "within 6 s more, or a second signal came; 4 when audit entries were lost.\n"
    "SIGUSR1 reopens the log files (log rotation); SIGHUP reopens them and reloads the\n"
    "devices file and the zones file (refused whole when --check finds an error in them).\n";

// The text is a constant that lives as long as the program, so callers neither copy nor free it.
const char *program_usage() { return kUsage; }

} // namespace quar_program
