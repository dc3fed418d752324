// quar --check: a devices file read and checked against the loaded modules'
// interfaces and attribute rules, with nothing started.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quar/device.h"
#include "runtime/attribute_rules.h"
#include "runtime/devices_file.h"
#include "runtime/module_loader.h"
#include "runtime/runtime.h"
#include "core/error_text.h"

namespace {

using quar_core::error_text_fail;

} // namespace

namespace quar_runtime {

// Tests the most basic cause first, so the text names the earliest thing that went wrong. The
// interface test looks up what is registered at the moment of the call, so it has to run while the
// modules are still loaded.
std::string devices_none_started_reason(const std::string &file, const std::vector<DeviceConfig> &devices)
{
  if (devices.empty())
    return file + ": no device section, so there is nothing to run";
  // any_of is false for an empty list, so without the test above an empty file would be reported
  // as naming no known interface.
  bool any_interface = std::any_of(devices.begin(), devices.end(), [](const DeviceConfig &d) {
    return quar_device_interface_find(d.interface_name.c_str()) != nullptr;
  });
  if (!any_interface)
    return file + ": no device names an interface that a loaded module provides, so there is nothing to run";
  return file + ": no device could start (each one's cause is in the log)";
}

} // namespace quar_runtime

int quar_runtime_check(const struct quar_runtime_config *config, FILE *out, char *error, size_t error_size)
{
  if (!config || !config->devices_file)
    return error_text_fail(QUAR_EXIT_USAGE, "no devices file to check", error, error_size);
  std::vector<quar_runtime::DeviceConfig> devices;
  std::string why;
  if (!quar_runtime::devices_load(config->devices_file, devices, why)) {
    std::fprintf(out, "%s\n", why.c_str());
    return error_text_fail(QUAR_EXIT_USAGE, std::string(config->devices_file) + ": not a devices file that can be run", error,
                error_size);
  }

  if (config->module_dir) {
    char cause[1024];
    if (quar_modules_load_dir(config->module_dir, cause, sizeof(cause)) != 0)
      return error_text_fail(QUAR_EXIT_MODULE, cause, error, error_size);
    quar_runtime::attribute_rules_load_dir(config->module_dir);
  }
  std::vector<quar_runtime::DeviceProblem> problems = quar_runtime::devices_check(devices);
  std::string none;
  bool any_interface = std::any_of(devices.begin(), devices.end(), [](const quar_runtime::DeviceConfig &d) {
    return quar_device_interface_find(d.interface_name.c_str()) != nullptr;
  });
  if (!any_interface)
    none = quar_runtime::devices_none_started_reason(config->devices_file, devices);
  quar_modules_unload_all();
  quar_runtime::attribute_rules_clear_loaded();

  for (const quar_runtime::DeviceProblem &problem : problems)
    std::fprintf(out, "%s\n", problem.text().c_str());
  if (!none.empty())
    std::fprintf(out, "%s\n", none.c_str());
  const size_t errors = quar_runtime::problem_errors(problems) + (none.empty() ? 0 : 1);
  const size_t warnings = problems.size() - quar_runtime::problem_errors(problems);
  auto counted = [](size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  if (errors == 0) {
    // Sound: the warnings counted in error, for the verdict.
    quar_core::error_text_set(error, error_size, warnings ? counted(warnings, "warning") : "");
    return QUAR_EXIT_OK;
  }
  return error_text_fail(QUAR_EXIT_USAGE,
                         std::string(config->devices_file) + ": " + counted(errors, "problem") +
                             (warnings ? " and " + counted(warnings, "warning") : ""),
                         error, error_size);
}
