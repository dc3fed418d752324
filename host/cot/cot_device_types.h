// The devices-file key COT_TYPE: the Cursor on Target type of a device's
// tracks (default a-u-G). Any device may carry it; quar --check and every
// start check that it is a CoT type.
#ifndef QUAR_HOST_COT_COT_DEVICE_TYPES_H
#define QUAR_HOST_COT_COT_DEVICE_TYPES_H

#include <map>
#include <string>
#include <vector>

#include "quar/api.h"
#include "runtime/devices_file.h"

namespace quar_cot {

constexpr const char *kTypeKey = "COT_TYPE";

// Registers the key with the attribute rules and its check (once).
QUAR_API void cot_device_types_register();

// Device -> COT_TYPE, for the devices that set a sound one.
QUAR_API std::map<std::string, std::string> cot_device_types(const std::vector<quar_runtime::DeviceConfig> &devices);

} // namespace quar_cot

#endif // QUAR_HOST_COT_COT_DEVICE_TYPES_H
