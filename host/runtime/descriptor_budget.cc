// Open files for the devices: raise the soft limit, start what fits, say so once.
#include "runtime/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <string>

#include "quar/device.h"

namespace quar_runtime {

// Works out how many devices can run within the process's open-file limit. The soft limit is
// raised first, and the descriptors in use are counted from /proc/self/fd. devices_within_limit
// takes both figures as arguments and queries neither itself, then trims the list in place.
// Interfaces must be registered before that call, since a device whose interface is not found
// counts as needing no descriptor.
unsigned long long open_file_limit_raise()
{
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  // RLIM_INFINITY becomes the largest value, so later comparisons need no special case.
  return limit.rlim_cur == RLIM_INFINITY ? ~0ull : static_cast<unsigned long long>(limit.rlim_cur);
}

size_t open_descriptor_count()
{
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return 0;
  size_t count = 0;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      ++count;
  closedir(dir);
  // opendir holds a descriptor of its own, which appears in the listing and is closed by now.
  return count > 0 ? count - 1 : 0; // not the one reading the folder
}

size_t devices_within_limit(std::vector<DeviceConfig> &devices, size_t open_now, unsigned long long limit,
                            std::string &why)
{
  why.clear();
  size_t wanting = 0;
  for (const DeviceConfig &d : devices)
    if (quar_device_interface_find(d.interface_name.c_str()))
      ++wanting;
  const unsigned long long needed = open_now + kDescriptorReserve + wanting;
  if (wanting == 0 || needed <= limit)
    return 0;
  // The test before the subtraction keeps the unsigned result from wrapping. With limit 256 and 10
  // open, room is 256 - 10 - 32 = 214.
  const unsigned long long room = limit > open_now + kDescriptorReserve ? limit - open_now - kDescriptorReserve : 0;
  // The first devices that fit stay; those with no registered interface stay
  // too (they take no descriptor and are reported as ever).
  std::vector<DeviceConfig> kept;
  std::string first_left_out;
  size_t fitting = 0;
  for (DeviceConfig &d : devices) {
    const bool takes_one = quar_device_interface_find(d.interface_name.c_str()) != nullptr;
    if (takes_one && fitting == room) {
      if (first_left_out.empty())
        first_left_out = d.id;
      continue;
    }
    fitting += takes_one ? 1 : 0;
    kept.push_back(std::move(d));
  }
  devices = std::move(kept);
  // Doubles from 1024 until at least twice the need is covered: needed 342 gives 1024, needed 600
  // gives 2048.
  unsigned long long suggest = 1024;
  while (suggest < needed * 2)
    suggest *= 2;
  const size_t left_out = wanting - fitting;
  why = std::to_string(wanting) + " devices need about " + std::to_string(needed) +
        " open files, more than the limit of " + std::to_string(limit) + ": the last " + std::to_string(left_out) +
        " of them, from '" + first_left_out + "' on, are not started. Raise the limit: 'ulimit -n " +
        std::to_string(suggest) + "' (as root, or with a hard limit that high) before starting quar, LimitNOFILE=" +
        std::to_string(suggest) + " in its systemd unit, or nofile in /etc/security/limits.conf";
  return left_out;
}

} // namespace quar_runtime
