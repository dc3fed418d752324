// The host runtime: built-in commands, devices file, modules and devices,
// started in that order and stopped in reverse.
#include "runtime/runtime.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/attribute_rules.h"
#include "runtime/builtin_commands.h"
#include "runtime/device_runner.h"
#include "runtime/devices_file.h"
#include "runtime/module_loader.h"
#include "core/host_log.h"
#include "quar/audit.h"
#include "quar/logger.h"

namespace {

struct Runtime {
  std::mutex mutex;
  bool started = false;
  std::string idle_reason;
};

Runtime &runtime()
{
  static Runtime *instance = new Runtime;
  return *instance;
}

int fail(int status, const std::string &why, char *error, size_t error_size)
{
  if (error && error_size > 0)
    std::snprintf(error, error_size, "%s", why.c_str());
  return status;
}

} // namespace

int quar_runtime_start(const struct quar_runtime_config *config, char *error, size_t error_size)
{
  Runtime &rt = runtime();
  std::lock_guard lock(rt.mutex);
  if (rt.started)
    return fail(QUAR_EXIT_USAGE, "the runtime runs already", error, error_size);
  quar_runtime_config none = {nullptr, nullptr, 0};
  if (!config)
    config = &none;

  // A bad devices file starts nothing, so it is read first.
  std::vector<quar_program::DeviceConfig> devices;
  if (config->devices_file) {
    std::string why;
    if (!quar_program::devices_load(config->devices_file, devices, why)) {
      HOST_LOG(QUAR_LOG_ERROR, "%s\n", why.c_str());
      return fail(QUAR_EXIT_USAGE, why, error, error_size);
    }
  }

  if (quar_program::builtin_commands_register() != 0)
    HOST_LOG(QUAR_LOG_WARNING, "Some built-in commands could not be registered\n");

  if (config->module_dir) {
    char why[1024];
    if (quar_modules_load_dir(config->module_dir, why, sizeof(why)) != 0) {
      quar_program::builtin_commands_unregister();
      return fail(QUAR_EXIT_MODULE, why, error, error_size);
    }
  }

  // The devices start with their values as written; what the rules find
  // wrong is logged once.
  if (config->module_dir)
    quar_program::attribute_rules_load_dir(config->module_dir);
  for (const quar_program::DeviceProblem &problem : quar_program::devices_check(devices))
    HOST_LOG(QUAR_LOG_WARNING, "%s\n", problem.text().c_str());

  if (config->sensor_debug)
    __atomic_fetch_or(&quar_options, QUAR_OPT_SENSOR_DEBUG, __ATOMIC_RELAXED);
  int running = quar_program::devices_start(devices);
  rt.idle_reason.clear();
  if (config->devices_file && running == 0)
    rt.idle_reason = quar_program::devices_none_started_reason(config->devices_file, devices);
  rt.started = true;
  return QUAR_EXIT_OK;
}

std::string quar_program::runtime_idle_reason()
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
  bool stopped = quar_program::devices_stop();
  if (stopped)
    quar_modules_unload_all();
  else
    HOST_LOG(QUAR_LOG_ERROR, "The modules stay loaded: a device did not stop\n");
  quar_program::attribute_rules_clear_loaded();
  quar_program::builtin_commands_unregister();
  quar_auditlog_close();
  rt.started = false;
  return stopped ? 0 : -1;
}
