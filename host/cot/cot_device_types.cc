// COT_TYPE: a device's tracks' Cursor on Target type.
#include "cot/cot_device_types.h"

#include <mutex>

#include "cot/cot_xml.h"
#include "runtime/attribute_rules.h"

namespace quar_cot {

namespace {

// Lets a device in the devices file carry a track type, and collects the types that are set.
// Registration adds the key's rule and this check to the runtime; the check reports an unsound
// value at the attribute's own line, or at the device's line when none was kept for it. The lookup
// makes the same soundness test itself, so a device with only an unsound value has no entry.
std::vector<quar_runtime::DeviceProblem> type_check(const std::vector<quar_runtime::DeviceConfig> &devices)
{
  std::vector<quar_runtime::DeviceProblem> problems;
  for (const quar_runtime::DeviceConfig &d : devices)
    for (size_t i = 0; i < d.attributes.size(); ++i)
      if (d.attributes[i].first == kTypeKey && !cot_type_sound(d.attributes[i].second))
        problems.push_back(quar_runtime::DeviceProblem{
            d.file, i < d.attribute_lines.size() ? d.attribute_lines[i] : d.line, d.id, kTypeKey,
            "'" + d.attributes[i].second + "' is not a Cursor on Target type (such as a-u-G, a-h-G or a-n-S)"});
  return problems;
}

} // namespace

void cot_device_types_register()
{
  static std::once_flag once;
  std::call_once(once, [] {
    quar_runtime::attribute_rules_add_builtin(
        std::string("[") + quar_runtime::kEveryInterface + "]\n" + kTypeKey +
            " = optional text -- the Cursor on Target type of the device's tracks (--cot); default a-u-G\n",
        "the host's Cursor on Target output");
    quar_runtime::devices_check_add(type_check);
  });
}

std::map<std::string, std::string> cot_device_types(const std::vector<quar_runtime::DeviceConfig> &devices)
{
  // Keyed by device id: a later sound value for one id replaces an earlier one.
  std::map<std::string, std::string> types;
  for (const quar_runtime::DeviceConfig &d : devices)
    for (const auto &[key, value] : d.attributes)
      if (key == kTypeKey && cot_type_sound(value))
        types[d.id] = value;
  return types;
}

} // namespace quar_cot
