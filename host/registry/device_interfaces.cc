// The registry of device interfaces, by name, in registration order.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "registry/host_journal.h"
#include "core/host_log.h"
#include "core/no_throw.h"
#include "registry/registry_internal.h"
#include "quar/device.h"

namespace {

// Keeps one process-wide list of device interface pointers and gives them out by name or one after
// another. Registering and unregistering change the list under the exclusive lock, while finding,
// counting and copying it for a walk take the shared one. The list owns nothing: it holds the
// callers' pointers and reads names through them, so an interface and its name must stay valid and
// unchanged while it is registered.
struct Registry {
  std::shared_mutex mutex;
  std::vector<quar_device_interface *> interfaces;
};

// Never destroyed, like the other registries.
Registry &registry()
{
  static Registry *instance = new Registry;
  return *instance;
}

} // namespace

long quar_registry::device_interface_live_count()
{
  Registry &r = registry();
  std::shared_lock lock(r.mutex);
  return static_cast<long>(r.interfaces.size());
}

namespace {

int interface_register(struct quar_device_interface *iface);
int interface_unregister(struct quar_device_interface *iface);
struct quar_device_interface *interface_find(const char *name);

} // namespace

// The registry's first use allocates it: out of memory then is -1 (NULL).
int quar_device_interface_register(struct quar_device_interface *iface)
{
  // The wrapper keeps exceptions such as a failed list growth from reaching the caller, who sees
  // the same -1 as for a refusal.
  return quar_core::guarded(__func__, -1, [&] { return interface_register(iface); });
}

int quar_device_interface_unregister(struct quar_device_interface *iface)
{
  return quar_core::guarded(__func__, -1, [&] { return interface_unregister(iface); });
}

struct quar_device_interface *quar_device_interface_find(const char *name)
{
  return quar_core::guarded(__func__, static_cast<quar_device_interface *>(nullptr),
                            [&] { return interface_find(name); });
}

namespace {

int interface_register(struct quar_device_interface *iface)
{
  if (!iface || !iface->name || !*iface->name) {
    HOST_LOG(QUAR_LOG_WARNING, "Refusing a device interface without name\n");
    return -1;
  }
  Registry &r = registry();
  std::unique_lock lock(r.mutex);
  for (const quar_device_interface *other : r.interfaces) {
    // An equal name is refused as well as the same pointer, so a name stands for at most one
    // interface and a find has a single answer.
    if (other == iface || std::strcmp(other->name, iface->name) == 0) {
      HOST_LOG(QUAR_LOG_WARNING, "Device interface '%s' is already registered\n", iface->name);
      return -1;
    }
  }
  r.interfaces.push_back(iface);
  // Written while the lock is still held, so the journal shows registrations in the same order as
  // the list.
  quar_host_journal_add("device_interface_register %s", iface->name);
  return 0;
}

int interface_unregister(struct quar_device_interface *iface)
{
  if (!iface)
    return -1;
  Registry &r = registry();
  std::unique_lock lock(r.mutex);
  // Matches the pointer, not the name: a different interface with an equal name cannot remove the
  // registered one, and unregistering twice gives -1.
  auto at = std::find(r.interfaces.begin(), r.interfaces.end(), iface);
  if (at == r.interfaces.end()) {
    HOST_LOG(QUAR_LOG_WARNING, "Device interface '%s' is not registered\n", iface->name ? iface->name : "");
    return -1;
  }
  r.interfaces.erase(at);
  quar_host_journal_add("device_interface_unregister %s", iface->name ? iface->name : "");
  return 0;
}

struct quar_device_interface *interface_find(const char *name)
{
  if (!name)
    return nullptr;
  Registry &r = registry();
  // The lock covers the search only; the caller uses the returned pointer without it.
  std::shared_lock lock(r.mutex);
  for (quar_device_interface *iface : r.interfaces)
    if (std::strcmp(iface->name, name) == 0)
      return iface;
  return nullptr;
}

} // namespace

void quar_device_interface_foreach(void (*fn)(struct quar_device_interface *iface, void *data), void *data)
{
  if (!fn)
    return;
  // fn runs without the lock, so it may probe for a long time or look
  // interfaces up; interfaces stay valid until their module is unloaded.
  std::vector<quar_device_interface *> snapshot;
  if (!quar_core::guarded(__func__, false, [&] {
        Registry &r = registry();
        std::shared_lock lock(r.mutex);
        snapshot = r.interfaces;
        return true;
      }))
    return;  // out of memory: none is called
  // Walks the copy, so changes made by fn show only in a later call: with A, B and C registered,
  // an fn that registers D while handling A is still called for just A, B and C.
  for (quar_device_interface *iface : snapshot)
    fn(iface, data);
}
