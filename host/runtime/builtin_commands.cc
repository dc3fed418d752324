// The operator commands built into the host.
#include "runtime/builtin_commands.h"
#include "core/utc_time.h"
#include "runtime/device_details.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "registry/host_command.h"
#include "registry/command_words.h"
#include "runtime/device_runner.h"
#include "runtime/module_loader.h"
#include "runtime/runtime.h"
#include "runtime/status_lines.h"
#include "runtime/status_summary.h"
#include "bus/bus_sink.h"
#include "bus/bus_view.h"
#include "runtime/site_view.h"
#include "store/audit_db.h"
#include "core/host_log.h"
#include "quar/category.h"
#include "quar/cli.h"
#include "quar/device.h"
#include "quar/discovery.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/refobj.h"

using quar_registry::host_entry;

namespace {

// A decimal int filling the whole text.
bool parse_int(const char *text, int &value)
{
  // Null and empty text are refused here; for an empty text strtol would convert nothing, yet *end
  // would be '\0' and the test below would take it as 0.
  if (!text || !*text)
    return false;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise fail a
  // good number.
  errno = 0;
  char *end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  // The whole text must be used up: "12x" stops at 'x' and fails. A sign is accepted, so "-3"
  // gives -3 and the caller has to refuse it where it makes no sense. value is written only on
  // success.
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
    return false;
  value = static_cast<int>(parsed);
  return true;
}

std::string format_time_ms(int64_t ms)
{
  const std::string text = quar_core::utc_time_text(ms, false);
  // A time that has no text is shown as "-", so table columns and rows are never left blank.
  return text.empty() ? "-" : text;
}

// Wall-clock time, because it is compared with recorded times of day. It can jump when the clock
// is set, so the functions that subtract from it guard against negative results.
int64_t wall_now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- core show help ----

char *handle_show_help(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  // The handlers here share one shape: an INIT request fills in the command words and the usage
  // text, a GENERATE request asks for completions, and HANDLER runs the command. INIT must return
  // before args is looked at.
  if (request == QUAR_CLI_INIT) {
    entry->command = "core show help";
    entry->usage = "Usage: core show help\n"
                   "       Lists every command with its summary.\n";
    return QUAR_CLI_SUCCESS;
  }
  // This command has nothing to complete, so any other request ends without output.
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  // argc counts the command's own words too: "core show help" alone is 3, so any further word
  // shows the usage.
  if (args->argc != 3)
    return QUAR_CLI_SHOWUSAGE;
  // The command texts and summaries are copied, so the list can be sorted and measured before the
  // first line is printed.
  struct Line {
    std::string command;
    std::string summary;
  };
  std::vector<Line> lines;
  // The callback captures nothing, as it must to convert to a plain function pointer; the vector
  // reaches it through the data argument instead.
  quar_cli_foreach(
      [](const quar_cli_entry *e, void *data) {
        // A missing summary becomes an empty text, since building a std::string from a null
        // pointer is undefined.
        static_cast<std::vector<Line> *>(data)->push_back(
            Line{quar_registry::cli_entry_text(e), e->summary ? e->summary : ""});
      },
      &lines);
  std::sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) { return a.command < b.command; });
  size_t width = 0;
  for (const Line &line : lines)
    width = std::max(width, line.command.size());
  // The width of "%-*s" is read as an int, hence the cast from size_t; a wrong type there would be
  // undefined behaviour.
  for (const Line &line : lines)
    quar_cli(args->fd, "%-*s  %s\n", static_cast<int>(width), line.command.c_str(), line.summary.c_str());
  quar_cli(args->fd, "%zu commands\n", lines.size());
  return QUAR_CLI_SUCCESS;
}

// ---- module show ----

char *handle_module_show(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "module show";
    entry->usage = "Usage: module show\n"
                   "       Lists the loaded modules: name, load priority, description and file.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 2)
    return QUAR_CLI_SHOWUSAGE;
  // One list serves both the measuring and the printing, so the widths fit the rows even if
  // modules change meanwhile.
  std::vector<quar_runtime::LoadedModule> modules = quar_runtime::modules_loaded();
  // The widths start from the host's own row, which is printed first and is not in the list.
  size_t name_width = std::string(QUAR_BUILTIN_MODULE_NAME).size();
  size_t description_width = std::string("Host configuration").size();
  for (const auto &m : modules) {
    name_width = std::max(name_width, m.name.size());
    description_width = std::max(description_width, m.description.size());
  }
  const int nw = static_cast<int>(name_width);
  const int dw = static_cast<int>(description_width);
  quar_cli(args->fd, "%-*s  %-8s  %-*s  %s\n", nw, "Module", "Priority", dw, "Description", "File");
  quar_cli(args->fd, "%-*s  %-8s  %-*s  %s\n", nw, QUAR_BUILTIN_MODULE_NAME, "-", dw, "Host configuration",
           "(built into the host)");
  for (const auto &m : modules) {
    // A module without an order has no meaningful priority, so "-" is shown instead of its number.
    std::string priority = m.ordered ? std::to_string(m.priority) : "-";
    quar_cli(args->fd, "%-*s  %-8s  %-*s  %s\n", nw, m.name.c_str(), priority.c_str(), dw, m.description.c_str(),
             m.file.empty() ? "(linked in)" : m.file.c_str());
  }
  // The host's own row is not counted: with three loaded modules the table has four rows and the
  // line says 3.
  quar_cli(args->fd, "%zu modules loaded\n", modules.size());
  return QUAR_CLI_SUCCESS;
}

// ---- device show ----

std::string age_text(int64_t since_ms)
{
  // Zero or less means that the event has not happened.
  if (since_ms <= 0)
    return "-";
  int64_t ms = wall_now_ms() - since_ms;
  // A clock set back after the event would give a negative age; it is shown as 0.0 s.
  if (ms < 0)
    ms = 0;
  // The unit grows with the age: 4200 ms is "4.2 s ago", 125000 ms is "2 min 5 s ago" and 7500000
  // ms is "2 h 5 min ago". Minutes and hours are cut, not rounded.
  char text[48];
  if (ms < 60000)
    std::snprintf(text, sizeof text, "%.1f s ago", static_cast<double>(ms) / 1000.0);
  else if (ms < 3600000)
    std::snprintf(text, sizeof text, "%lld min %lld s ago", static_cast<long long>(ms / 60000),
                  static_cast<long long>(ms / 1000 % 60));
  else
    std::snprintf(text, sizeof text, "%lld h %lld min ago", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60));
  return text;
}

// "2026-12-25 00:30:00.123 UTC (4.2 s ago)", or "-".
std::string when_text(int64_t ms)
{
  if (ms <= 0)
    return "-";
  return format_time_ms(ms) + " (" + age_text(ms) + ")";
}

// Prints one "Name: value" row per field from a status the caller has already copied. Some rows
// depend on the state, and the interface's own details come last.
void show_device_record(int fd, const quar_runtime::DeviceStatus &d)
{
  using quar_runtime::DeviceState;
  // Pads each label to 16 characters so that the values line up; a longer label pushes its value
  // to the right and is not cut.
  auto row = [fd](const char *name, const std::string &value) { quar_cli(fd, "%-16s %s\n", name, value.c_str()); };
  row("Device:", quar_registry::cli_shown(d.id));
  row("Interface:", quar_registry::cli_shown(d.interface_name));
  std::string state = quar_runtime::device_state_name(d.state);
  if (d.state_since_ms > 0)
    state += " since " + format_time_ms(d.state_since_ms);
  row("State:", state);
  if (d.state == DeviceState::paused) {
    row("Paused because:", quar_registry::cli_shown(d.pause_reason));
    std::string next = d.next_try_ms > 0 ? format_time_ms(d.next_try_ms) : "-";
    // When the next try is already due, the difference is zero or negative and "(in 0.0 s)" is
    // shown.
    if (d.next_try_ms > 0) {
      int64_t in = d.next_try_ms - wall_now_ms();
      char text[32];
      std::snprintf(text, sizeof text, " (in %.1f s)", in > 0 ? static_cast<double>(in) / 1000.0 : 0.0);
      next += text;
    }
    row("Next try:", next);
  }
  // A reason row appears only in its own state, so text kept from an earlier state is not shown as
  // if it still held.
  if (d.state == DeviceState::failed)
    row("Failed because:", quar_registry::cli_shown(d.failure_reason.empty() ? "-" : d.failure_reason));
  if (d.state == DeviceState::failing)
    row("Failing because:", quar_registry::cli_shown(d.failing_reason));
  std::string endpoint = d.endpoint.empty() ? "-" : quar_registry::cli_shown(d.endpoint);
  // The requested address is added only when it differs from the one in use.
  if (!d.asked.empty() && d.asked != d.endpoint)
    endpoint += " (asked for " + quar_registry::cli_shown(d.asked) + ")";
  row("Endpoint:", endpoint);
  row("Connected since:", when_text(d.connected_since_ms));
  row("Lines read:", std::to_string(d.lines) + " (" + std::to_string(d.bytes) + " bytes)");
  row("Last line:", when_text(d.last_line_ms));
  row("Events pushed:", std::to_string(d.events));
  row("Warnings:", std::to_string(d.warnings));
  row("Last warning:", d.last_warning.empty() ? "-" : quar_registry::cli_shown(d.last_warning));
  row("Runs:", std::to_string(d.runs) + " (" + std::to_string(d.restarts) + " restarts)");
  row("Last result:", d.has_result ? std::to_string(d.last_result) : "-");
  row("Last tick:", when_text(d.last_tick_ms));
  row("Data dumps:", d.debug ? "on" : "off");
  // Extra rows that belong to this device's interface, asked for by interface name and device
  // identifier; when there are none, the record ends above.
  for (const auto &[label, value] : quar_runtime::device_details(d.interface_name, d.id))
    row(label.c_str(), quar_registry::cli_shown(value));
}

// The names starting with prefix, one per line, as a completion answer.
template <typename Items, typename Name>
char *offer_names(const char *prefix, const Items &items, Name name)
{
  // A name matches when its first strlen(prefix) characters equal prefix; a shorter name compares
  // unequal, and an empty prefix matches every name.
  std::string text;
  for (const auto &item : items)
    if (name(item).compare(0, std::strlen(prefix), prefix) == 0)
      text += name(item) + "\n";
  // text ends with this function, so the answer has to be a heap copy. With no match the plain
  // success value is returned and nothing is allocated.
  return text.empty() ? QUAR_CLI_SUCCESS : __quar_strdup(text.c_str(), QUAR_LOCATION);
}

// Device identifiers starting with prefix, for completion.
char *offer_devices(const char *prefix)
{
  // The lambda returns a reference into the status being visited, which avoids a copy per call and
  // is sound because offer_names keeps the list alive through its loop.
  return offer_names(prefix, quar_runtime::devices_status(),
                     [](const quar_runtime::DeviceStatus &d) -> const std::string & { return d.id; });
}

// Serves two forms: two words list all devices in a table, a third word names one device and
// prints its whole record.
char *handle_device_show(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "device show";
    entry->usage = "Usage: device show [<device>]\n"
                   "       Lists the configured devices: identifier, interface, state (starting,\n"
                   "       running, connecting, connected, silent, paused, stopped, failed,\n"
                   "       failing), loop\n"
                   "       runs, the last loop result, lines read, events pushed, warnings, the\n"
                   "       endpoint and the time of the last tick; with a device, its whole record.\n";
    return QUAR_CLI_SUCCESS;
  }
  // While completing, argc 3 means the third word is being typed, the only one with choices to
  // offer.
  if (request == QUAR_CLI_GENERATE)
    return args->argc == 3 ? offer_devices(args->argv[2]) : QUAR_CLI_SUCCESS;
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc == 3) {
    quar_runtime::DeviceStatus status;
    // device_status fills status and tells whether the identifier is known. The lookup takes the
    // raw argument; only the printed form goes through cli_shown.
    if (!quar_runtime::device_status(args->argv[2], status)) {
      quar_cli(args->fd, "No device '%s'\n", quar_registry::cli_shown(args->argv[2]).c_str());
      return QUAR_CLI_FAILURE;
    }
    show_device_record(args->fd, status);
    return QUAR_CLI_SUCCESS;
  }
  if (args->argc != 2)
    return QUAR_CLI_SHOWUSAGE;
  // The same copy is measured and then printed, so no row can be wider than the columns computed
  // from it.
  std::vector<quar_runtime::DeviceStatus> devices = quar_runtime::devices_status();
  size_t id_width = std::string("Device").size();
  size_t iface_width = std::string("Interface").size();
  size_t endpoint_width = std::string("Endpoint").size();
  for (const auto &d : devices) {
    // Measured on the shown form, the one that is printed, as its length may differ from that of
    // the raw identifier.
    id_width = std::max(id_width, quar_registry::cli_shown(d.id).size());
    iface_width = std::max(iface_width, quar_registry::cli_shown(d.interface_name).size());
    endpoint_width = std::max(endpoint_width, d.endpoint.size());
  }
  const int iw = static_cast<int>(id_width);
  const int fw = static_cast<int>(iface_width);
  const int ew = static_cast<int>(endpoint_width);
  quar_cli(args->fd, "%-*s  %-*s  %-10s  %5s  %-11s  %9s  %8s  %8s  %-*s  %s\n", iw, "Device", fw, "Interface",
           "State", "Runs", "Last result", "Lines", "Events", "Warnings", ew, "Endpoint", "Last tick");
  for (const auto &d : devices) {
    // Before a first result exists last_result means nothing, so "-" is shown and cannot be
    // mistaken for a result of 0.
    std::string result = d.has_result ? std::to_string(d.last_result) : "-";
    quar_cli(args->fd, "%-*s  %-*s  %-10s  %5ld  %-11s  %9llu  %8llu  %8llu  %-*s  %s\n", iw,
             quar_registry::cli_shown(d.id).c_str(), fw, quar_registry::cli_shown(d.interface_name).c_str(),
             quar_runtime::device_state_name(d.state), d.runs, result.c_str(),
             static_cast<unsigned long long>(d.lines), static_cast<unsigned long long>(d.events),
             static_cast<unsigned long long>(d.warnings), ew, d.endpoint.empty() ? "-" : d.endpoint.c_str(),
             format_time_ms(d.last_tick_ms).c_str());
  }
  quar_cli(args->fd, "%zu devices\n", devices.size());
  return QUAR_CLI_SUCCESS;
}

// ---- device debug ----

char *handle_device_debug(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "device debug";
    entry->usage = "Usage: device debug <device> on|off\n"
                   "       Switches the data dumps of one device (as --sensor-debug does for all).\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request == QUAR_CLI_GENERATE) {
    // Completion goes by position: the third word is a device, the fourth is one of the two modes.
    if (args->argc == 3)
      return offer_devices(args->argv[2]);
    if (args->argc == 4)
      return __quar_strdup("on\noff\n", QUAR_LOCATION);
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 4)
    return QUAR_CLI_SHOWUSAGE;
  const std::string mode = args->argv[3];
  // Only the exact lower-case words count; "ON" or "1" shows the usage, so a typing error cannot
  // switch the dumps off.
  if (mode != "on" && mode != "off")
    return QUAR_CLI_SHOWUSAGE;
  const std::string shown = quar_registry::cli_shown(args->argv[2]);
  // Every result returns from its own case. There is no default, which lets a compiler warn when
  // an enumerator is added; the return after the switch covers a value outside the enumeration.
  switch (quar_runtime::device_set_debug(args->argv[2], mode == "on")) {
  case quar_runtime::DebugSwitch::done:
    quar_cli(args->fd, "Data dumps of '%s' are now %s.\n", shown.c_str(), mode.c_str());
    // The change is logged as well as answered, so the log shows when the dumps began or ended and
    // that it was done from the console.
    HOST_LOG(QUAR_LOG_NOTICE, "%s: data dumps %s (console)\n", shown.c_str(), mode.c_str());
    return QUAR_CLI_SUCCESS;
  case quar_runtime::DebugSwitch::no_device:
    quar_cli(args->fd, "No device '%s'\n", shown.c_str());
    return QUAR_CLI_FAILURE;
  case quar_runtime::DebugSwitch::no_options:
    // Here the device exists but the switch was not made, which is why the text differs from that
    // of an unknown device.
    quar_cli(args->fd, "Device '%s' has no running instance that takes options\n", shown.c_str());
    return QUAR_CLI_FAILURE;
  }
  return QUAR_CLI_FAILURE;
}

// ---- status ----

std::string duration_text(int64_t ms)
{
  // Shows at most three units and drops the rest: 90061000 ms is 90061 s, printed as "1 d 1 h 1
  // min". Below a minute it uses ms again to keep the tenths, so 4200 ms is "4.2 s".
  int64_t s = ms / 1000;
  char text[64];
  if (s >= 86400)
    std::snprintf(text, sizeof text, "%lld d %lld h %lld min", static_cast<long long>(s / 86400),
                  static_cast<long long>(s / 3600 % 24), static_cast<long long>(s / 60 % 60));
  else if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld h %lld min %lld s", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else if (s >= 60)
    std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// The audit file's free space against its floor.
void status_audit_space(int fd, const quar_runtime::AuditSpace &space)
{
  // Nothing is printed when the audit log is not a regular file, since there is no disk space to
  // report.
  if (!space.watched)
    return;
  const std::string free = space.free_bytes < 0 ? "free space not known" : quar_runtime::byte_size_text(space.free_bytes) + " free";
  // Tested first because below implies a floor; audit_space_check sets it only when the floor is
  // above 0 and the free space is known. The wording "free space not known" can therefore appear
  // only in the two other branches.
  if (space.below)
    quar_cli(fd, "Audit disk: %s, BELOW THE FLOOR of %s (--audit-min-free): free space before writes fail\n",
             free.c_str(), quar_runtime::byte_size_text(space.floor_bytes).c_str());
  else if (space.floor_bytes > 0)
    quar_cli(fd, "Audit disk: %s, floor %s\n", free.c_str(), quar_runtime::byte_size_text(space.floor_bytes).c_str());
  else
    quar_cli(fd, "Audit disk: %s, no floor\n", free.c_str());
}

// One line per followed log: the audit file's, then the snapshot log's and the alarm log's.
void status_databases(int fd)
{
  // One line per followed log: the audit file's as before, then the
  // snapshot log's and the alarm log's.
  for (const quar_store::AuditDbStatus &db : quar_store::audit_db_statuses()) {
    // A log that is not being followed gets no line, so without a database this function prints
    // nothing.
    if (!db.running)
      continue;
    // While entries wait: how long since the last commit, and how long the
    // oldest batch has waited for the database.
    std::string lag;
    // -1 stands for no commit in this run, which keeps it apart from a commit that happened just
    // now.
    const int64_t since = db.last_commit_ms ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() - db.last_commit_ms : -1;
    // Short delays are normal, so the lag is shown only from one second on. With entries pending
    // and the last commit 5400 ms ago it reads "last commit 5 s ago"; at 300 ms, with no batch
    // waiting that long, nothing is added.
    if (db.pending > 0 && (since < 0 || since >= 1000 || db.waiting_ms >= 1000))
      lag = since < 0 ? ", nothing committed in this run" : ", last commit " + std::to_string(since / 1000) + " s ago";
    // Tested separately, so a stuck batch is shown even when the pending count is 0.
    if (db.waiting_ms >= 1000)
      lag += ", a batch waiting " + std::to_string(db.waiting_ms / 1000) + " s";
    // The audit log keeps the plain label and counts "entries"; any other log is named in its
    // label and counts "lines".
    const std::string which = db.log == "events" ? "Database:" : "Database, " + db.log + " log:";
    // The last error is printed only while the database is not connected; after a reconnect it is
    // out of date and would read like a present failure.
    quar_cli(fd, "%s %s, %llu %s pending, %llu sent, %llu lines skipped%s%s%s\n", which.c_str(), db.state.c_str(),
             static_cast<unsigned long long>(db.pending), db.log == "events" ? "entries" : "lines",
             static_cast<unsigned long long>(db.committed),
             static_cast<unsigned long long>(db.skipped), lag.c_str(), db.last_error.empty() || db.connected ? "" : "; ",
             db.last_error.empty() || db.connected ? "" : quar_registry::cli_shown(db.last_error).c_str());
  }
}

// The bus sink.
void status_bus(int fd)
{
  const quar_bus::BusStatus bus = quar_bus::bus_status();
  if (bus.running) {
    // Decides only whether the last error is added: once connected, an old error is left out.
    const bool linked = bus.state == "connected";
    quar_cli(fd, "Bus:     %s, site %s, %llu entries pending, %llu published, last stream sequence %llu%s%s\n",
             bus.state.c_str(), quar_registry::cli_shown(bus.site).c_str(), static_cast<unsigned long long>(bus.pending),
             static_cast<unsigned long long>(bus.published), static_cast<unsigned long long>(bus.last_stream_seq),
             bus.last_error.empty() || linked ? "" : "; ",
             bus.last_error.empty() || linked ? "" : quar_registry::cli_shown(bus.last_error).c_str());
  }
}

// At a centre: the view of the bus and each site.
void status_bus_view(int fd)
{
  // Prints nothing unless the site view runs, so an ordinary site's status has no centre lines.
  if (quar_runtime::site_view_running()) {
    const quar_bus::ViewStatus view = quar_bus::bus_view_status();
    const bool linked = view.state == "connected";
    quar_cli(fd, "Bus view: %s, %llu messages taken, %llu pending, %llu dropped%s%s\n", view.state.c_str(),
             static_cast<unsigned long long>(view.received), static_cast<unsigned long long>(view.pending),
             static_cast<unsigned long long>(view.dropped), view.last_error.empty() || linked ? "" : "; ",
             view.last_error.empty() || linked ? "" : quar_registry::cli_shown(view.last_error).c_str());
    // Taken once before the loop, so the ages of all sites are measured from the same moment and
    // can be compared.
    const long long now = quar_core::wall_clock_ms();
    // A last_ms of 0 means no message yet and is shown as "never". The string built for the age is
    // a temporary, but it lives until the whole call has ended, so its c_str() is valid while it
    // is printed.
    for (const quar_runtime::SiteSummary &site : quar_runtime::site_view_sites())
      quar_cli(fd, "Site %s: last message %s, lag %.1f s, %zu tracks, %zu devices, %zu open alarms\n",
               quar_registry::cli_shown(site.site).c_str(),
               site.last_ms ? (std::to_string((now - site.last_ms) / 1000) + " s ago").c_str() : "never",
               static_cast<double>(site.lag_ms) / 1000.0, site.tracks, site.devices, site.open_alarms);
  }
}

// Puts the report together from one summary and several helpers. Each helper prints its own lines
// or none, so parts that are not in use leave no trace.
char *handle_status(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "status";
    entry->usage = "Usage: status\n"
                   "       Uptime, devices by state, events in the last minute and in all, the\n"
                   "       audit queue, its write failures and the entries lost, the audit file's\n"
                   "       free space against its floor (--audit-min-free); with --audit-db\n"
                   "       the database's state; with --bus the bus's state\n"
                   "       and the entries not in it yet; with --cot each target's state.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 1)
    return QUAR_CLI_SHOWUSAGE;
  quar_runtime::StatusSummary s = quar_runtime::status_summary();
  quar_cli(args->fd, "quar %s, pid %ld, up %s (since %s)\n", QUAR_VERSION, static_cast<long>(::getpid()),
           duration_text(s.uptime_ms).c_str(), format_time_ms(s.started_ms).c_str());
  std::string states;
  // The first state is introduced by ": " and the others by ", ", which gives "Devices: 4: 3
  // connected, 1 paused"; with no devices the text stays empty and only the 0 is shown.
  for (const auto &[state, n] : s.by_state)
    states += (states.empty() ? ": " : ", ") + std::to_string(n) + " " + state;
  quar_cli(args->fd, "Devices: %zu%s\n", s.devices, states.c_str());
  quar_cli(args->fd, "Events:  %llu in the last minute, %llu in all\n",
           static_cast<unsigned long long>(s.events_last_minute), static_cast<unsigned long long>(s.events_total));
  quar_cli(args->fd, "Audit:   %llu queued, %llu write failures, %llu entries lost\n",
           static_cast<unsigned long long>(s.audit_queue), static_cast<unsigned long long>(s.audit_write_failures),
           static_cast<unsigned long long>(s.audit_lost));
  status_audit_space(args->fd, s.audit_space);
  status_databases(args->fd);
  status_bus(args->fd);
  status_bus_view(args->fd);
  // Lines that other parts of the host supply, printed last and passed through cli_shown like
  // other text from outside this function.
  for (const std::string &line : quar_runtime::status_lines())
    quar_cli(args->fd, "%s\n", quar_registry::cli_shown(line).c_str());
  return QUAR_CLI_SUCCESS;
}

// ---- core reload ----

char *handle_reload(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "core reload";
    entry->usage = "Usage: core reload\n"
                   "       Reads the devices file again (as SIGHUP does; SIGUSR1 only reopens\n"
                   "       the logs): added devices start,\n"
                   "       removed ones stop, changed ones restart, unchanged ones keep running.\n"
                   "       A file in which quar --check finds an error changes nothing (the\n"
                   "       errors are shown); warnings are shown and the file applied.\n"
                   "       The zones file (--zones) is read again with it, by the same rule;\n"
                   "       one that cannot be read now keeps the zones in force.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 2)
    return QUAR_CLI_SHOWUSAGE;
  // The reload writes its account into this buffer whether it succeeds or fails, and both branches
  // print it: the changes made, or the errors that kept the file from being applied.
  char outcome[16384];
  if (quar_runtime_reload(outcome, sizeof outcome) != QUAR_EXIT_OK) {
    quar_cli(args->fd, "%s\n", outcome);
    return QUAR_CLI_FAILURE;
  }
  quar_cli(args->fd, "Reloaded: %s\n", outcome);
  return QUAR_CLI_SUCCESS;
}

// ---- core set debug ----

// A name that "core set debug N NAME" may set: a loaded module, the host's
// own, or a source file name (NAME.c, NAME.cc, NAME.cpp).
bool known_debug_name(const std::string &name)
{
  // The host's own name is tested separately because it is not in the list of loaded modules.
  if (name == QUAR_BUILTIN_MODULE_NAME)
    return true;
  for (const auto &m : quar_runtime::modules_loaded())
    if (m.name == name)
      return true;
  // Only the form of a source name is checked, not whether such a file exists. For "json.cc" the
  // last three characters match ".cc". The size test refuses a bare ".c", and also keeps
  // name.size() - n from wrapping below zero.
  for (const char *suffix : {".c", ".cc", ".cpp"}) {
    const size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
        name.find_first_of("/ \t") == std::string::npos)
      return true;
  }
  return false;
}

// Loaded module names starting with prefix, for completion.
char *offer_modules(const char *prefix)
{
  // Offers only loaded modules; the host's own name and source file names are accepted by the
  // command but not suggested.
  return offer_names(prefix, quar_runtime::modules_loaded(), [](const auto &m) -> const std::string & { return m.name; });
}

char *handle_set_debug(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "core set debug";
    entry->usage = "Usage: core set debug <level> [<module>]\n"
                   "       Sets the core debug level, or with a module (or source file) name\n"
                   "       that name's own level, which turns per-module debug levels on.\n"
                   "       Example: core set debug 4 mod_sensor_pathfinder\n";
    return QUAR_CLI_SUCCESS;
  }
  // The fifth word is the module. The level before it is a free number, so nothing is offered
  // there.
  if (request == QUAR_CLI_GENERATE)
    return args->argc == 5 ? offer_modules(args->argv[4]) : QUAR_CLI_SUCCESS;
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  int level = 0;
  // The order of the tests matters: argc is checked first, so argv[3] is read only when it is
  // there. parse_int accepts a sign, hence the separate test for a negative level.
  if ((args->argc != 4 && args->argc != 5) || !parse_int(args->argv[3], level) || level < 0)
    return QUAR_CLI_SHOWUSAGE;
  if (args->argc == 4) {
    // Written atomically because other threads may read the level at the same time. Relaxed order
    // is enough: the number stands alone and no other data is published with it.
    __atomic_store_n(&option_debug, level, __ATOMIC_RELAXED);
    quar_cli(args->fd, "Core debug level is now %d.\n", level);
  } else {
    const std::string shown = quar_registry::cli_shown(args->argv[4]);
    // An unknown name is refused before anything is set, so a typing error does not report success
    // for a level that no module uses.
    if (!known_debug_name(args->argv[4])) {
      quar_cli(args->fd, "No module '%s' is loaded (see 'module show'); a source file name ends in .c or .cc\n",
               shown.c_str());
      return QUAR_CLI_FAILURE;
    }
    quar_debug_set_by_module(args->argv[4], level);
    // The name's own level takes effect through this option, so it is switched on together with
    // it. fetch_or sets this one bit and leaves the others alone, even if another thread changes
    // them at the same moment.
    __atomic_fetch_or(&quar_options, QUAR_OPT_DEBUG_MODULE, __ATOMIC_RELAXED);
    quar_cli(args->fd, "Debug level of '%s' is now %d.\n", shown.c_str(), level);
  }
  return QUAR_CLI_SUCCESS;
}

// ---- sensor discover ----

struct Discovery {
  // Borrowed by the probes for the length of the walk; handle_discover creates it and destroys it
  // afterwards.
  quar_category *variables;
  int fd;
  // Counts the interfaces that have a probe, whatever came of it; answered below counts only those
  // that returned an item without an error.
  int probed;
  int answered;
};

// Called once per device interface by the walk in handle_discover. It prints the result at once
// and keeps only the counts in data.
void probe_one(quar_device_interface *iface, void *data)
{
  auto *discovery = static_cast<Discovery *>(data);
  // Probing is optional for an interface; one without it is passed over and not counted.
  if (!iface->probe)
    return;
  ++discovery->probed;
  const int fd = discovery->fd;
  char *error = nullptr;
  quar_discovery_item *item = iface->probe(discovery->variables, &error);
  // An error takes precedence over an item: when both come back, only the error is printed and the
  // interface does not count as answered.
  if (error) {
    quar_cli(fd, "%s: ERROR: '%s'\n", iface->name, error);
    // The error text belongs to this function once probe has returned it, so it is freed here
    // after printing.
    __quar_free(error, QUAR_LOCATION);
  } else if (item) {
    ++discovery->answered;
    quar_cli(fd, "%s: found\n", iface->name);
    quar_cli(fd, "   Interface:    '%s'\n   Model:        '%s'\n   Firmware:     '%s'\n   Serial:       '%s'\n",
             item->interface_name, item->model, item->firmware, item->serial);
    quar_cli(fd, "   Attrs:\n");
    for (quar_variable *v = quar_category_first(item->attrs); v; v = v->next)
      quar_cli(fd, "      %s: '%s'\n", v->name, v->value);
  } else {
    quar_cli(fd, "%s: no answer\n", iface->name);
  }
  // Outside the branches on purpose, so that the reference is also given up when an error came
  // along with the item.
  if (item)
    __refo_ref(item, -1, "", QUAR_LOCATION);
}

// Splits the endpoint, puts host and port into a category named "discovery", and lets every
// interface probe with it in turn.
char *handle_discover(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "sensor discover";
    entry->usage = "Usage: sensor discover <host>:<port>\n"
                   "       Asks every device interface whether it finds a device at the endpoint.\n"
                   "       The port follows the last colon; IPv6 addresses may stand in brackets.\n"
                   "       Example: sensor discover [::1]:20020\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 3)
    return QUAR_CLI_SHOWUSAGE;
  std::string endpoint = args->argv[2];
  // The last colon is the separator, so an IPv6 address works without brackets as well:
  // "::1:20020" gives host "::1" and port "20020".
  size_t colon = endpoint.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : endpoint.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : endpoint.substr(colon + 1);
  // Takes the brackets off, so "[::1]" is passed on as "::1". "[]" becomes empty and is refused
  // just below. The port is not checked for digits; it goes to the probes as text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) {
    quar_cli(args->fd, "Wrong endpoint '%s'. Expected host:port\n", quar_registry::cli_shown(endpoint).c_str());
    return QUAR_CLI_FAILURE;
  }

  quar_category *variables = quar_category_new("discovery", "", -1);
  quar_variable *host_var = quar_variable_new("host", host.c_str(), "");
  quar_variable *port_var = quar_variable_new("port", port.c_str(), "");
  // All three allocations are checked together. Nothing has been appended yet, so each object is
  // still separate and has to be destroyed by itself.
  if (!variables || !host_var || !port_var) {
    quar_variables_destroy(host_var);
    quar_variables_destroy(port_var);
    quar_category_destroy(variables);
    quar_cli(args->fd, "Out of memory\n");
    return QUAR_CLI_FAILURE;
  }
  // From here on the variables belong to the category, which is why only the category is destroyed
  // at the end. Destroying them as well would free them twice.
  quar_variable_append(variables, host_var);
  quar_variable_append(variables, port_var);

  // Printed before the walk, because the probes run one after another within this command and the
  // operator would otherwise see nothing while they wait.
  quar_cli(args->fd, "Discovering '%s' port %s. Please wait...\n", quar_registry::cli_shown(host).c_str(),
           quar_registry::cli_shown(port).c_str());
  Discovery discovery = {variables, args->fd, 0, 0};
  quar_device_interface_foreach(probe_one, &discovery);
  // Keeps "nothing can probe" apart from "0 of 3 answered": the first is about the loaded modules,
  // the second about the endpoint.
  if (discovery.probed == 0)
    quar_cli(args->fd, "No device interface can probe.\n");
  else
    quar_cli(args->fd, "%d of %d device interfaces answered\n", discovery.answered, discovery.probed);
  quar_category_destroy(variables);
  return QUAR_CLI_SUCCESS;
}

// A row holds only the summary and the handler; the command words and the usage text are filled in
// by the handler on its INIT request. The table is therefore not const, and it has to stay in
// place while its entries are registered.
quar_cli_entry g_entries[] = {
    host_entry("Show every command with its summary", handle_show_help),
    host_entry("Show the loaded modules", handle_module_show),
    host_entry("Show the configured devices", handle_device_show),
    host_entry("Switch one device's data dumps", handle_device_debug),
    host_entry("Show uptime, devices by state, events and the audit queue", handle_status),
    host_entry("Read the devices file again", handle_reload),
    host_entry("Set the core or a module's debug level", handle_set_debug),
    host_entry("Discover devices at an endpoint", handle_discover),
};
// Computed from the table, so a new row is registered and unregistered without another change. The
// cast gives the signed type that the downward loop below needs.
constexpr int kEntryCount = static_cast<int>(sizeof(g_entries) / sizeof(g_entries[0]));

} // namespace

namespace quar_runtime {

// Turns the registry's 0 for success into true. After a failure some entries may be registered and
// others not, which builtin_commands_unregister allows for.
bool builtin_commands_register() { return __quar_cli_register_multiple(g_entries, kEntryCount, nullptr) == 0; }

// Goes through the table backwards and hands over one entry at a time, so that each can be judged
// by its own registered flag.
void builtin_commands_unregister()
{
  // Entries that are not registered (a failed registration) are skipped.
  for (int i = kEntryCount - 1; i >= 0; --i)
    if (g_entries[i].registered)
      quar_cli_unregister_multiple(&g_entries[i], 1);
}

} // namespace quar_runtime
