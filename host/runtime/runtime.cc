// The host runtime: built-in commands, devices file, modules and devices,
// started in that order and stopped in reverse.
#include "runtime/runtime.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/alarm_service.h"
#include "runtime/attribute_rules.h"
#include "runtime/builtin_commands.h"
#include "runtime/descriptor_budget.h"
#include "runtime/device_runner.h"
#include "runtime/devices_file.h"
#include "runtime/module_loader.h"
#include "runtime/reload_check.h"
#include "runtime/status_summary.h"
#include "core/host_log.h"
#include "quar/audit.h"
#include "quar/logger.h"
#include "core/error_text.h"

namespace {

struct Runtime {
  std::mutex mutex;
  bool started = false;
  std::string idle_reason;
  std::string devices_file; // empty: none
};

Runtime &runtime()
{
  static Runtime *instance = new Runtime;
  return *instance;
}

using quar_core::error_text_fail;

} // namespace

int quar_runtime_start(const struct quar_runtime_config *config, char *error, size_t error_size)
{
  Runtime &rt = runtime();
  std::lock_guard lock(rt.mutex);
  if (rt.started)
    return error_text_fail(QUAR_EXIT_USAGE, "the runtime runs already", error, error_size);
  quar_runtime_config none = {nullptr, nullptr, 0, 0};
  if (!config)
    config = &none;

  // A bad devices file starts nothing, so it is read first.
  std::vector<quar_runtime::DeviceConfig> devices;
  if (config->devices_file) {
    std::string why;
    if (!quar_runtime::devices_load(config->devices_file, devices, why)) {
      HOST_LOG(QUAR_LOG_ERROR, "%s\n", why.c_str());
      return error_text_fail(QUAR_EXIT_USAGE, why, error, error_size);
    }
  }

  if (!quar_runtime::builtin_commands_register())
    HOST_LOG(QUAR_LOG_WARNING, "Some built-in commands could not be registered\n");

  if (config->module_dir) {
    char why[1024];
    if (quar_modules_load_dir(config->module_dir, why, sizeof(why)) != 0) {
      quar_runtime::builtin_commands_unregister();
      return error_text_fail(QUAR_EXIT_MODULE, why, error, error_size);
    }
  }

  // The devices start with their values as written; what the rules find
  // wrong is logged once.
  if (config->module_dir)
    quar_runtime::attribute_rules_load_dir(config->module_dir);
  for (const quar_runtime::DeviceProblem &problem : quar_runtime::devices_check(devices))
    HOST_LOG(QUAR_LOG_WARNING, "%s\n", problem.text().c_str());

  if (config->sensor_debug)
    __atomic_fetch_or(&quar_options, QUAR_OPT_SENSOR_DEBUG, __ATOMIC_RELAXED);
  quar_runtime::device_silence_limit_set(config->silence_limit_ms);
  quar_runtime::status_sampler_start();
  // One descriptor per device: start those that fit, and say so once.
  const unsigned long long open_files = quar_runtime::open_file_limit_raise();
  std::string too_many;
  if (quar_runtime::devices_within_limit(devices, quar_runtime::open_descriptor_count(), open_files, too_many) > 0)
    HOST_LOG(QUAR_LOG_ERROR, "%s\n", too_many.c_str());
  int running = quar_runtime::devices_start(devices);
  rt.idle_reason.clear();
  if (config->devices_file && running == 0)
    rt.idle_reason = quar_runtime::devices_none_started_reason(config->devices_file, devices);
  rt.devices_file = config->devices_file ? config->devices_file : "";
  rt.started = true;
  return QUAR_EXIT_OK;
}

std::string quar_runtime::runtime_idle_reason()
{
  Runtime &rt = runtime();
  std::lock_guard lock(rt.mutex);
  return rt.started ? rt.idle_reason : std::string();
}

int quar_runtime_stop(void)
{
  Runtime &rt = runtime();
  std::lock_guard lock(rt.mutex);
  if (!rt.started)
    return 0;
  bool stopped = quar_runtime::devices_stop();
  if (stopped)
    quar_modules_unload_all();
  else
    HOST_LOG(QUAR_LOG_ERROR, "The modules stay loaded: a device did not stop\n");
  quar_runtime::attribute_rules_clear_loaded();
  quar_runtime::builtin_commands_unregister();
  quar_runtime::status_sampler_stop();
  // A destination that takes nothing (a pipe nobody reads) cannot hold the
  // stop for longer than this beyond the devices' own.
  if (quar_auditlog_close_within(QUAR_AUDIT_STOP_LIMIT_MS) != 0)
    stopped = false;
  rt.started = false;
  return stopped ? 0 : -1;
}

int quar_runtime_reload(char *error, size_t error_size)
{
  // Not under the runtime's lock: a stop waits for running commands, and
  // this may run in one. The runner refuses a reload once a stop began.
  Runtime &rt = runtime();
  std::string path;
  {
    std::lock_guard lock(rt.mutex);
    if (!rt.started)
      return error_text_fail(QUAR_EXIT_USAGE, "quar does not run", error, error_size);
    path = rt.devices_file;
  }
  if (path.empty()) {
    HOST_LOG(QUAR_LOG_WARNING, "Reload: quar runs without a devices file; nothing to reload\n");
    return error_text_fail(QUAR_EXIT_USAGE, "quar runs without a devices file (-c)", error, error_size);
  }
  // Every file checked as quar --check does; one error refuses them all.
  const std::string zones_file = quar_runtime::alarm_service_zones_file();
  quar_runtime::ReloadInput input = quar_runtime::reload_read(path, zones_file);
  if (input.refused()) {
    const std::string why = input.refusal();
    // A log line for the verdict and one for each error.
    size_t end = why.find('\n');
    const char *kept = zones_file.empty() ? "the running devices stay" : "the running devices and the zones in force stay";
    HOST_LOG(QUAR_LOG_ERROR, "Reload refused, %s: %s\n", kept, why.substr(0, end).c_str());
    while (end != std::string::npos) {
      const size_t next = why.find('\n', end + 1);
      HOST_LOG(QUAR_LOG_ERROR, "%s\n", why.substr(end + 1, next == std::string::npos ? next : next - end - 1).c_str());
      end = next;
    }
    return error_text_fail(QUAR_EXIT_USAGE, std::string("reload refused, ") + kept + ": " + why, error, error_size);
  }
  // Warnings are shown, and the files applied.
  std::vector<std::string> warnings = input.warnings();
  if (!input.zones_kept.empty())
    warnings.push_back(input.zones_kept);
  for (const std::string &warning : warnings)
    HOST_LOG(QUAR_LOG_WARNING, "%s\n", warning.c_str());
  const std::vector<quar_runtime::DeviceConfig> &devices = input.devices;
  quar_runtime::ReloadReport report;
  if (!quar_runtime::devices_reload(devices, report))
    return error_text_fail(QUAR_EXIT_USAGE, "quar is stopping", error, error_size);
  auto names = [](const std::vector<std::string> &ids) {
    std::string text;
    for (const std::string &id : ids)
      text += (text.empty() ? "" : ", ") + id;
    return text.empty() ? std::string("-") : text;
  };
  HOST_LOG(QUAR_LOG_NOTICE, "Reloaded %s: added %s; removed %s; changed %s; unchanged %s\n", path.c_str(),
           names(report.added).c_str(), names(report.removed).c_str(), names(report.changed).c_str(),
           names(report.unchanged).c_str());
  std::string summary = "added " + names(report.added) + "; removed " + names(report.removed) + "; changed " +
                        names(report.changed) + "; unchanged " + names(report.unchanged);
  if (input.zones_read) {
    const size_t count = input.zones.size();
    quar_runtime::alarm_service_set_zones(std::move(input.zones));
    HOST_LOG(QUAR_LOG_NOTICE, "Reloaded %s: %zu zones\n", zones_file.c_str(), count);
    summary += "; zones " + std::to_string(count);
  }
  for (const std::string &warning : warnings)
    summary += "\n" + warning;
  error_text_fail(QUAR_EXIT_OK, summary, error, error_size);
  return QUAR_EXIT_OK;
}
