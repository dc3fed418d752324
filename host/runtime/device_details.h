// Rows that a host service adds to `device show NAME` for the devices of an
// interface it provides (a camera's snapshot figures, say).
#ifndef QUAR_HOST_RUNTIME_DEVICE_DETAILS_H
#define QUAR_HOST_RUNTIME_DEVICE_DETAILS_H

#include <string>
#include <utility>
#include <vector>

#include "quar/api.h"

namespace quar_runtime {

// "Label:" and value pairs for one device, by its identifier.
using DeviceDetailsFn = std::vector<std::pair<std::string, std::string>> (*)(const std::string &device_id);

// Sets (or, with nullptr, removes) the provider for an interface's devices.
QUAR_API void device_details_set(const std::string &interface_name, DeviceDetailsFn fn);

// The rows for one device; none when its interface has no provider.
QUAR_API std::vector<std::pair<std::string, std::string>> device_details(const std::string &interface_name,
                                                                const std::string &device_id);

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_DEVICE_DETAILS_H
