// The operator commands built into the host.
#include "runtime/builtin_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "registry/command_words.h"
#include "runtime/device_runner.h"
#include "runtime/module_loader.h"
#include "quar/category.h"
#include "quar/cli.h"
#include "quar/device.h"
#include "quar/discovery.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/refobj.h"

namespace {

// A decimal int filling the whole text.
bool parse_int(const char *text, int &value)
{
  if (!text || !*text)
    return false;
  errno = 0;
  char *end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
    return false;
  value = static_cast<int>(parsed);
  return true;
}

std::string format_time_ms(int64_t ms)
{
  if (ms <= 0)
    return "-";
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm_utc;
  gmtime_r(&seconds, &tm_utc);
  char text[64];
  size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm_utc);
  std::snprintf(text + n, sizeof(text) - n, ".%03d UTC", static_cast<int>(ms % 1000));
  return text;
}

// ---- core show help ----

char *handle_show_help(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "core show help";
    entry->usage = "Usage: core show help\n"
                   "       Lists every command with its summary.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 3)
    return QUAR_CLI_SHOWUSAGE;
  struct Line {
    std::string command;
    std::string summary;
  };
  std::vector<Line> lines;
  quar_cli_foreach(
      [](const quar_cli_entry *e, void *data) {
        static_cast<std::vector<Line> *>(data)->push_back(
            Line{quar_program::cli_entry_text(e), e->summary ? e->summary : ""});
      },
      &lines);
  std::sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) { return a.command < b.command; });
  size_t width = 0;
  for (const Line &line : lines)
    width = std::max(width, line.command.size());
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
  std::vector<quar_program::LoadedModule> modules = quar_program::modules_loaded();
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
    std::string priority = m.ordered ? std::to_string(m.priority) : "-";
    quar_cli(args->fd, "%-*s  %-8s  %-*s  %s\n", nw, m.name.c_str(), priority.c_str(), dw, m.description.c_str(),
             m.file.empty() ? "(linked in)" : m.file.c_str());
  }
  quar_cli(args->fd, "%zu modules loaded\n", modules.size());
  return QUAR_CLI_SUCCESS;
}

// ---- device show ----

char *handle_device_show(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "device show";
    entry->usage = "Usage: device show\n"
                   "       Lists the configured devices: identifier, interface, state\n"
                   "       (starting, running, paused, stopped, failed), loop runs, the last\n"
                   "       loop result and the time of the last tick.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  if (args->argc != 2)
    return QUAR_CLI_SHOWUSAGE;
  std::vector<quar_program::DeviceStatus> devices = quar_program::devices_status();
  size_t id_width = std::string("Device").size();
  size_t iface_width = std::string("Interface").size();
  for (const auto &d : devices) {
    id_width = std::max(id_width, d.id.size());
    iface_width = std::max(iface_width, d.interface_name.size());
  }
  const int iw = static_cast<int>(id_width);
  const int fw = static_cast<int>(iface_width);
  quar_cli(args->fd, "%-*s  %-*s  %-8s  %5s  %-11s  %s\n", iw, "Device", fw, "Interface", "State", "Runs",
           "Last result", "Last tick");
  for (const auto &d : devices) {
    std::string result = d.has_result ? std::to_string(d.last_result) : "-";
    quar_cli(args->fd, "%-*s  %-*s  %-8s  %5ld  %-11s  %s\n", iw, d.id.c_str(), fw, d.interface_name.c_str(),
             quar_program::device_state_name(d.state), d.runs, result.c_str(), format_time_ms(d.last_tick_ms).c_str());
  }
  quar_cli(args->fd, "%zu devices\n", devices.size());
  return QUAR_CLI_SUCCESS;
}

// ---- core set debug ----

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
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  int level = 0;
  if ((args->argc != 4 && args->argc != 5) || !parse_int(args->argv[3], level) || level < 0)
    return QUAR_CLI_SHOWUSAGE;
  if (args->argc == 4) {
    __atomic_store_n(&option_debug, level, __ATOMIC_RELAXED);
    quar_cli(args->fd, "Core debug level is now %d.\n", level);
  } else {
    quar_debug_set_by_module(args->argv[4], level);
    __atomic_fetch_or(&quar_options, QUAR_OPT_DEBUG_MODULE, __ATOMIC_RELAXED);
    quar_cli(args->fd, "Debug level of '%s' is now %d.\n", args->argv[4], level);
  }
  return QUAR_CLI_SUCCESS;
}

// ---- sensor discover ----

struct Discovery {
  quar_category *variables;
  int fd;
  int probed;
  int answered;
};

void probe_one(quar_device_interface *iface, void *data)
{
  auto *discovery = static_cast<Discovery *>(data);
  if (!iface->probe)
    return;
  ++discovery->probed;
  const int fd = discovery->fd;
  char *error = nullptr;
  quar_discovery_item *item = iface->probe(discovery->variables, &error);
  if (error) {
    quar_cli(fd, "%s: ERROR: '%s'\n", iface->name, error);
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
  if (item)
    __refo_ref(item, -1, "", QUAR_LOCATION);
}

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
  size_t colon = endpoint.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : endpoint.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) {
    quar_cli(args->fd, "Wrong endpoint '%s'. Expected host:port\n", endpoint.c_str());
    return QUAR_CLI_FAILURE;
  }

  quar_category *variables = quar_category_new("discovery", "", -1);
  quar_variable *host_var = quar_variable_new("host", host.c_str(), "");
  quar_variable *port_var = quar_variable_new("port", port.c_str(), "");
  if (!variables || !host_var || !port_var) {
    quar_variables_destroy(host_var);
    quar_variables_destroy(port_var);
    quar_category_destroy(variables);
    quar_cli(args->fd, "Out of memory\n");
    return QUAR_CLI_FAILURE;
  }
  quar_variable_append(variables, host_var);
  quar_variable_append(variables, port_var);

  quar_cli(args->fd, "Discovering '%s' port %s. Please wait...\n", host.c_str(), port.c_str());
  Discovery discovery = {variables, args->fd, 0, 0};
  quar_device_interface_foreach(probe_one, &discovery);
  if (discovery.probed == 0)
    quar_cli(args->fd, "No device interface can probe.\n");
  else
    quar_cli(args->fd, "%d of %d device interfaces answered\n", discovery.answered, discovery.probed);
  quar_category_destroy(variables);
  return QUAR_CLI_SUCCESS;
}

quar_cli_entry g_entries[] = {
    {{}, "Show every command with its summary", nullptr, 0, nullptr, nullptr, handle_show_help, 0, nullptr},
    {{}, "Show the loaded modules", nullptr, 0, nullptr, nullptr, handle_module_show, 0, nullptr},
    {{}, "Show the configured devices", nullptr, 0, nullptr, nullptr, handle_device_show, 0, nullptr},
    {{}, "Set the core or a module's debug level", nullptr, 0, nullptr, nullptr, handle_set_debug, 0, nullptr},
    {{}, "Discover devices at an endpoint", nullptr, 0, nullptr, nullptr, handle_discover, 0, nullptr},
};
constexpr int kEntryCount = static_cast<int>(sizeof(g_entries) / sizeof(g_entries[0]));

} // namespace

namespace quar_program {

int builtin_commands_register() { return __quar_cli_register_multiple(g_entries, kEntryCount, nullptr); }

void builtin_commands_unregister()
{
  // Entries that are not registered (a failed registration) are skipped.
  for (int i = kEntryCount - 1; i >= 0; --i)
    if (g_entries[i].registered)
      quar_cli_unregister_multiple(&g_entries[i], 1);
}

} // namespace quar_program
