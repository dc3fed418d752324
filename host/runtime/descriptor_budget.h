// Open files for the devices (private to libquar): each running device
// holds one descriptor (its connection), so a devices file can ask for more
// than the process may open. Rather than let the extra devices fail
// ("Too many open files") at every attempt, the host raises its soft limit
// to the hard one at start, and when that is still too few it starts only
// the devices that fit and says so once: how many, the limit, how to raise it.
#ifndef QUAR_HOST_RUNTIME_DESCRIPTOR_BUDGET_H
#define QUAR_HOST_RUNTIME_DESCRIPTOR_BUDGET_H

#include <cstddef>
#include <string>
#include <vector>

#include "quar/api.h"
#include "runtime/devices_file.h"

namespace quar_runtime {

// Descriptors kept free for the host's own use (logs, the audit file,
// control and HTTP clients, name lookups, probes) beyond those open at start.
constexpr size_t kDescriptorReserve = 32;

// Raises the soft limit on open files to the hard limit. Returns the soft
// limit in force afterwards.
QUAR_API unsigned long long open_file_limit_raise();

// Keeps, in file order, the devices that fit within the open-file limit
// (one descriptor each for those whose interface is registered; the others
// stay, to be reported as ever) and removes the rest. Returns how many were
// removed, with the reason for the operator in why. open_now is the number
// of descriptors the process holds, limit the soft limit.
QUAR_API size_t devices_within_limit(std::vector<DeviceConfig> &devices, size_t open_now, unsigned long long limit,
                                     std::string &why);

// The number of descriptors the process holds now.
QUAR_API size_t open_descriptor_count();

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_DESCRIPTOR_BUDGET_H
