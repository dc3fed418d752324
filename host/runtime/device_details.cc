// Providers of extra device show rows, by interface name.
#include "runtime/device_details.h"

#include <map>
#include <mutex>

namespace quar_runtime {

namespace {

// Keeps one process-wide table from interface name to the function that supplies its rows. Setting
// a name again replaces its function, and an empty one removes the entry.
struct Providers {
  std::mutex mutex;
  std::map<std::string, DeviceDetailsFn> by_interface;
};

Providers &providers()
{
  // Never deleted, so the table stays usable while other static objects are destroyed at exit.
  static Providers *instance = new Providers;
  return *instance;
}

} // namespace

void device_details_set(const std::string &interface_name, DeviceDetailsFn fn)
{
  Providers &p = providers();
  std::lock_guard lock(p.mutex);
  if (fn)
    p.by_interface[interface_name] = fn;
  else
    p.by_interface.erase(interface_name);
}

std::vector<std::pair<std::string, std::string>> device_details(const std::string &interface_name,
                                                                const std::string &device_id)
{
  DeviceDetailsFn fn = nullptr;
  {
    Providers &p = providers();
    std::lock_guard lock(p.mutex);
    auto it = p.by_interface.find(interface_name);
    if (it != p.by_interface.end())
      fn = it->second;
  }
  // Called after the lock is released, so a provider may itself use this table without deadlock.
  return fn ? fn(device_id) : std::vector<std::pair<std::string, std::string>>{};
}

} // namespace quar_runtime
