// The operator's alarm and zone commands: alarm list, alarm ack, zone list,
// zone arm. What they change lands in the alarm log with who did it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utc_time.h"
#include "registry/host_command.h"
#include "registry/command_actor.h"
#include "registry/command_words.h"
#include "runtime/alarm_service.h"
#include "runtime/site_view.h"
#include "quar/cli.h"
#include "quar/memory.h"

namespace quar_runtime {

namespace {

using quar_alarms::Alarm;
using quar_alarms::AlarmEngine;
using quar_alarms::AlarmState;
using quar_alarms::Outcome;

// Closed alarms that alarm list shows after the open ones.
constexpr size_t kRecentShown = 20;

// An empty text becomes "-", so that a table cell is never blank.
std::string time_text(int64_t ms)
{
  const std::string text = quar_core::utc_time_text(ms, false);
  return text.empty() ? "-" : text;
}

// Rows of words as a table, each column as wide as its widest word.
void print_table(int fd, const std::vector<std::vector<std::string>> &rows)
{
  std::vector<size_t> widths;
  for (const auto &row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      // Grows to the longest row met so far; the max keeps a shorter row from cutting widths
      // already measured. New columns start at 0.
      widths.resize(std::max(widths.size(), row.size()));
      widths[i] = std::max(widths[i], row[i].size());
    }
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string cell = quar_registry::cli_shown(row[i]);
      // The last cell gets no padding, so lines do not end in blanks. With widths 9 and 4, "Alarm"
      // gains four spaces, then the two that separate columns. The max matters when the shown form
      // of a cell is longer than its measured width: resize would otherwise cut it.
      if (i + 1 < row.size())
        cell.resize(std::max(cell.size(), widths[i]), ' ');
      line += (i ? "  " : "") + cell;
    }
    quar_cli(fd, "%s\n", line.c_str());
  }
}

constexpr const char *kNotRunning = "No zones are in force (quar runs without a zones file)\n";

// ---- alarm list ----

char *handle_alarm_list(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  // One function answers every kind of request. Setup only fills in the entry and returns before
  // args is read; requests other than setup and running the command succeed without output.
  if (request == QUAR_CLI_INIT) {
    entry->command = "alarm list";
    entry->usage = "Usage: alarm list\n"
                   "       Lists the open alarms (oldest first), then the latest closed ones:\n"
                   "       identity, zone, severity, state, track number, device and since when.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  // argc counts the command's own words, so "alarm list" is 2 and any further word brings up the
  // usage.
  if (args->argc != 2)
    return QUAR_CLI_SHOWUSAGE;
  std::vector<Alarm> alarms;
  std::vector<std::string> sites;  // at the centre: each alarm's site
  // A running site view takes precedence and the local engine is not asked. Both vectors grow
  // together here, so sites[i] belongs to alarms[i].
  if (site_view_running()) {
    for (SiteAlarm &a : site_view_alarms(kRecentShown)) {
      sites.push_back(a.site);
      alarms.push_back(std::move(a.alarm));
    }
  } else if (!alarm_service_act([&](AlarmEngine &engine, int64_t, Outcome &) { alarms = engine.alarms(); })) {
    quar_cli(args->fd, "%s", kNotRunning);
    return QUAR_CLI_FAILURE;
  }
  std::vector<std::vector<std::string>> rows{{"Alarm", "Zone", "Severity", "State", "Track", "Device", "Since"}};
  // Puts the site second, after the alarm's identity. The test is on sites, so a site view without
  // alarms prints the plain header.
  if (!sites.empty())
    rows[0].insert(rows[0].begin() + 1, "Site");
  size_t open = 0, closed = 0;
  for (size_t i = 0; i < alarms.size(); ++i) {
    const Alarm &a = alarms[i];
    if (a.state == AlarmState::closed) {
      // The engine's list is taken without a limit, so the cap is applied here: of 25 closed
      // alarms the first 20 in list order are shown and 5 skipped. Open alarms are not capped.
      if (closed >= kRecentShown)
        continue;
      ++closed;
    } else {
      ++open;
    }
    // The time of the last history entry, or of the opening when there is no history: opened at
    // 1000 with a last entry at 5000, the alarm shows 5000.
    const int64_t since = a.history.empty() ? a.opening.ms : a.history.back().ms;
    rows.push_back({a.id, a.zone, quar_zones::severity_name(a.severity), quar_alarms::state_name(a.state),
                    a.opening.track_number.empty() ? "-" : a.opening.track_number, a.opening.device,
                    time_text(since)});
    // Indexed by i, not by row number, because skipped closed alarms leave fewer rows than alarms.
    if (!sites.empty())
      rows.back().insert(rows.back().begin() + 1, sites[i]);
  }
  print_table(args->fd, rows);
  quar_cli(args->fd, "%zu open, %zu closed shown\n", open, closed);
  return QUAR_CLI_SUCCESS;
}

// ---- alarm ack ----

char *handle_alarm_ack(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "alarm ack";
    entry->usage = "Usage: alarm ack <alarm> [note...]\n"
                   "       Acknowledges an open alarm (as alarm list names it), with a note.\n"
                   "       An active alarm stays active, acknowledged; a cleared one closes.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request == QUAR_CLI_GENERATE) {
    // Only the third word, the alarm, is completed; the note is free text.
    if (args->argc != 3)
      return QUAR_CLI_SUCCESS;
    std::string candidates;
    // Candidates are identities that begin with what was typed; an empty word matches them all.
    // Alarms that are active and already acknowledged are left out, having nothing left to
    // acknowledge.
    if (site_view_running())
      for (const SiteAlarm &a : site_view_alarms(0))
        if (a.alarm.state != AlarmState::active_acked &&
            a.alarm.id.compare(0, std::string(args->argv[2]).size(), args->argv[2]) == 0)
          candidates += a.alarm.id + "\n";
    // The result is ignored on purpose of completion alone: without a running service this adds no
    // candidates and prints no error.
    alarm_service_act([&](AlarmEngine &engine, int64_t, Outcome &) {
      for (const Alarm &a : engine.alarms())
        if (a.state != AlarmState::closed && a.state != AlarmState::active_acked &&
            a.id.compare(0, std::string(args->argv[2]).size(), args->argv[2]) == 0)
          candidates += a.id + "\n";
    });
    // One candidate per line, in a heap copy because the local string ends with this call.
    return candidates.empty() ? QUAR_CLI_SUCCESS : quar_strdup(candidates.c_str());
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc < 3)
    return QUAR_CLI_SHOWUSAGE;
  const std::string id = args->argv[2];
  std::string note;
  // Joins the remaining words with single spaces: "alarm ack A1 seen by guard" has argc 6, and
  // words 3 to 5 give "seen by guard". Without them the note is empty.
  for (int i = 3; i < args->argc; ++i)
    note += (note.empty() ? "" : " ") + std::string(args->argv[i]);
  const std::string by = quar_registry::command_actor();
  if (site_view_running()) {
    // At the centre: the alarm's site acts; its change comes back over the bus.
    const SiteActionResult r = site_view_acknowledge(id, "", by, note);
    // Any status but 200 is a refusal, explained by r.why.
    if (r.status != 200) {
      quar_cli(args->fd, "Not acknowledged: %s\n", quar_registry::cli_shown(r.why).c_str());
      return QUAR_CLI_FAILURE;
    }
    quar_cli(args->fd, "Alarm %s acknowledged at site %s by %s\n", quar_registry::cli_shown(id).c_str(), quar_registry::cli_shown(r.site).c_str(),
             quar_registry::cli_shown(by).c_str());
    return QUAR_CLI_SUCCESS;
  }
  // Two failures are told apart: alarm_service_act returns false when no zones are in force, while
  // done stays false with a reason in why when the engine refuses.
  bool done = false;
  std::string why, state;
  if (!alarm_service_act([&](AlarmEngine &engine, int64_t now_ms, Outcome &out) {
        done = engine.acknowledge(id, by, note, now_ms, out, why);
        // The new state comes from the last alarm change in the outcome, copied here because out
        // is only available inside the callback. It stays empty if the outcome lists no alarm.
        if (done && !out.alarms.empty())
          state = quar_alarms::state_name(out.alarms.back().alarm.state);
      })) {
    quar_cli(args->fd, "%s", kNotRunning);
    return QUAR_CLI_FAILURE;
  }
  if (!done) {
    quar_cli(args->fd, "Not acknowledged: %s\n", quar_registry::cli_shown(why).c_str());
    return QUAR_CLI_FAILURE;
  }
  quar_cli(args->fd, "Alarm %s acknowledged by %s: %s\n", quar_registry::cli_shown(id).c_str(), quar_registry::cli_shown(by).c_str(), state.c_str());
  return QUAR_CLI_SUCCESS;
}

// ---- zone list ----

char *handle_zone_list(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "zone list";
    entry->usage = "Usage: zone list\n"
                   "       Lists the zones: name, kind, whether armed now, the operator's setting\n"
                   "       (on, off or - for none) and until when it lasts, and the open alarms.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 2)
    return QUAR_CLI_SHOWUSAGE;
  std::vector<std::vector<std::string>> rows{{"Zone", "Kind", "Armed", "Setting", "Until", "Open"}};
  // Rows are built as plain text inside the callback, so printing needs nothing from the engine
  // once the call has returned.
  if (!alarm_service_act([&](AlarmEngine &engine, int64_t now_ms, Outcome &) {
        for (const quar_alarms::ZoneView &z : engine.zones(now_ms)) {
          const bool alarm_kind = z.zone->kind == quar_zones::Kind::alarm;
          // A "-" marks what does not apply: Armed for zones of another kind than alarm, Setting
          // when the operator has set nothing, Until when there is no setting or its end is 0. A
          // zone switched off without an end thus shows "off" and "-".
          rows.push_back({z.zone->name, quar_zones::kind_name(z.zone->kind),
                          alarm_kind ? (z.armed ? "yes" : "no") : "-",
                          z.operator_armed ? (*z.operator_armed ? "on" : "off") : "-",
                          z.operator_armed && z.operator_until_ms ? time_text(z.operator_until_ms) : "-",
                          std::to_string(z.open_alarms)});
        }
      })) {
    quar_cli(args->fd, "%s", kNotRunning);
    return QUAR_CLI_FAILURE;
  }
  print_table(args->fd, rows);
  // The header row is not a zone.
  quar_cli(args->fd, "%zu zones\n", rows.size() - 1);
  return QUAR_CLI_SUCCESS;
}

// ---- zone arm ----

bool parse_seconds(const char *text, int64_t &seconds)
{
  // Needed because strtoll turns an empty text into 0 and leaves end at the terminator, which the
  // checks below would accept.
  if (!text || !*text)
    return false;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would be
  // mistaken for one of its own.
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be a number: "90s" stops at the s and is refused. The upper bound is 100
  // years of 365 days, 3,153,600,000 seconds, computed as long long because it does not fit in 32
  // bits. On refusal seconds keeps its value.
  if (errno != 0 || *end != '\0' || value < 0 || value > 100LL * 365 * 86400)
    return false;
  seconds = value;
  return true;
}

char *handle_zone_arm(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "zone arm";
    entry->usage = "Usage: zone arm <zone> on|off [seconds]\n"
                   "       Arms (on) or disarms (off) an alarm zone, for that many seconds, after\n"
                   "       which it follows its zones file again; without seconds until changed.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request == QUAR_CLI_GENERATE) {
    std::string candidates;
    // The third word completes to alarm zones only, matched by prefix; the fourth has two fixed
    // choices.
    if (args->argc == 3) {
      alarm_service_act([&](AlarmEngine &engine, int64_t, Outcome &) {
        for (const quar_zones::Zone &z : engine.zone_list())
          if (z.kind == quar_zones::Kind::alarm && z.name.compare(0, std::string(args->argv[2]).size(), args->argv[2]) == 0)
            candidates += z.name + "\n";
      });
    } else if (args->argc == 4) {
      candidates = "on\noff\n";
    }
    return candidates.empty() ? QUAR_CLI_SUCCESS : quar_strdup(candidates.c_str());
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 4 && args->argc != 5)
    return QUAR_CLI_SHOWUSAGE;
  const std::string zone = args->argv[2], setting = args->argv[3];
  // Only these exact words pass. The check comes first because the code below treats whatever is
  // not "on" as off.
  if (setting != "on" && setting != "off")
    return QUAR_CLI_SHOWUSAGE;
  // 0 stands for no time limit, so leaving the seconds out and typing 0 ask the engine for the
  // same thing.
  int64_t seconds = 0;
  if (args->argc == 5 && !parse_seconds(args->argv[4], seconds)) {
    quar_cli(args->fd, "'%s' is not a number of seconds (0: until changed)\n", quar_registry::cli_shown(args->argv[4]).c_str());
    return QUAR_CLI_FAILURE;
  }
  const std::string by = quar_registry::command_actor();
  bool done = false;
  std::string why;
  int64_t until = 0;
  if (!alarm_service_act([&](AlarmEngine &engine, int64_t now_ms, Outcome &out) {
        done = engine.arm(zone, setting == "on", seconds, by, now_ms, out, why);
        // The end time is taken from the last zone change in the outcome; if it stays 0, the reply
        // says "until changed".
        if (done && !out.zones.empty())
          until = out.zones.back().until_ms;
      })) {
    quar_cli(args->fd, "%s", kNotRunning);
    return QUAR_CLI_FAILURE;
  }
  if (!done) {
    quar_cli(args->fd, "Not changed: %s\n", quar_registry::cli_shown(why).c_str());
    return QUAR_CLI_FAILURE;
  }
  quar_cli(args->fd, "Zone %s %s by %s %s\n", quar_registry::cli_shown(zone).c_str(), setting == "on" ? "armed" : "disarmed",
           quar_registry::cli_shown(by).c_str(), until ? ("until " + time_text(until)).c_str() : "until changed");
  return QUAR_CLI_SUCCESS;
}

// Not const, because each handler writes its command and usage into its entry at setup and the
// registry fills other slots.
quar_cli_entry g_entries[] = {
    quar_registry::host_entry("Show the open and latest alarms", handle_alarm_list),
    quar_registry::host_entry("Acknowledge an alarm", handle_alarm_ack),
    quar_registry::host_entry("Show the zones and whether they are armed", handle_zone_list),
    quar_registry::host_entry("Arm or disarm a zone, for a time", handle_zone_arm),
};
constexpr int kEntryCount = static_cast<int>(sizeof(g_entries) / sizeof(g_entries[0]));

} // namespace

// The registry call reports success as 0, turned into true here; the null module marks the entries
// as the host's own.
bool alarm_commands_register() { return __quar_cli_register_multiple(g_entries, kEntryCount, nullptr) == 0; }

void alarm_commands_unregister()
{
  // Goes backwards, the reverse of the table's order, and one entry at a time, so that entries not
  // registered, such as after a registration that failed, are skipped.
  for (int i = kEntryCount - 1; i >= 0; --i)
    if (g_entries[i].registered)
      quar_cli_unregister_multiple(&g_entries[i], 1);
}

} // namespace quar_runtime
