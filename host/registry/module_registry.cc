// Module descriptors: registration from a library's construction step,
// withdrawal from its destruction step.
#include "registry/module_registry.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "registry/host_journal.h"
#include "core/host_log.h"
#include "core/no_throw.h"
#include "registry/registry_internal.h"

namespace {

// Tracks which module descriptors are registered and gives each registration a handle of its own.
// Registering creates the handle, stores it in handles, lists it in registered and points
// info->self at it; unregistering undoes the listing but leaves the handle. Between
// module_loading_begin and module_loading_end, new handles also carry the library's file and are
// collected for the caller. One mutex guards all of this state, and the two vectors hold plain
// pointers that handles owns.
struct Registry {
  std::mutex mutex;
  std::vector<quar_module *> registered;           // in registration order
  std::deque<std::unique_ptr<quar_module>> handles; // every handle ever made
  bool loading = false;
  std::string loading_file;
  std::vector<quar_module *> loaded_meanwhile;
};

// Never destroyed: descriptors are withdrawn from destruction steps that
// may run after static destructors.
Registry &registry()
{
  static Registry *instance = new Registry;
  return *instance;
}

} // namespace

namespace quar_registry {

void module_loading_begin(const std::string &file)
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  r.loading = true;
  r.loading_file = file;
  // Loadings do not nest: a second begin replaces the file and forgets what the first had
  // collected.
  r.loaded_meanwhile.clear();
}

std::vector<quar_module *> module_loading_end()
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  r.loading = false;
  r.loading_file.clear();
  std::vector<quar_module *> result;
  // Swapping hands the list over without copying and leaves an empty one behind.
  result.swap(r.loaded_meanwhile);
  return result;
}

bool module_is_registered(const quar_module_info *info)
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  // Compares descriptor addresses, so another descriptor with the same name does not count.
  return std::any_of(r.registered.begin(), r.registered.end(),
                     [&](const quar_module *m) { return m->info == info; });
}

std::vector<quar_module *> modules_registered()
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  // A copy, so the caller can walk it without the lock. Its pointers stay valid, but a module may
  // be unregistered in the meantime.
  return r.registered;
}

long module_live_count()
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<long>(r.registered.size());
}

} // namespace quar_registry

namespace {

void module_register(struct quar_module_info *info);

} // namespace

// Out of memory leaves the descriptor unregistered (info->self stays NULL).
void quar_module_register(struct quar_module_info *info)
{
  quar_core::guarded_void(__func__, [&] { module_register(info); });
}

namespace {

void module_register(struct quar_module_info *info)
{
  if (!info) {
    HOST_LOG(QUAR_LOG_WARNING, "Refusing to register a NULL module descriptor\n");
    return;
  }
  // A missing name is accepted and kept as an empty one; only a NULL descriptor or a repeated one
  // is refused.
  const char *name = info->name ? info->name : "";
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  for (quar_module *m : r.registered) {
    if (m->info == info) {
      HOST_LOG(QUAR_LOG_WARNING, "Module descriptor '%s' is already registered\n", name);
      return;
    }
  }
  // Room first, so that the lists cannot end up disagreeing.
  r.registered.reserve(r.registered.size() + 1);
  if (r.loading)
    r.loaded_meanwhile.reserve(r.loaded_meanwhile.size() + 1);
  // With room reserved, the later push_backs of plain pointers cannot throw. What still can,
  // making the handle and storing it in handles, comes before either list changes.
  auto handle = std::make_unique<quar_module>();
  handle->info = info;
  handle->name = name;
  handle->file = r.loading ? r.loading_file : std::string();
  handle->registered = true;
  // Taken before the move, which leaves handle empty.
  quar_module *m = handle.get();
  r.handles.push_back(std::move(handle));
  r.registered.push_back(m);
  if (r.loading)
    r.loaded_meanwhile.push_back(m);
  info->self = m;
  quar_host_journal_add("module_register %s", name);
}

} // namespace

void quar_module_unregister(struct quar_module_info *info)
{
  if (!info)
    return;
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  auto at = std::find_if(r.registered.begin(), r.registered.end(),
                         [&](const quar_module *m) { return m->info == info; });
  if (at == r.registered.end()) {
    HOST_LOG(QUAR_LOG_WARNING, "Module descriptor '%s' is not registered\n", info->name ? info->name : "");
    return;
  }
  quar_module *m = *at;
  r.registered.erase(at);
  // A module withdrawn during its own loading must not be returned by module_loading_end.
  std::erase(r.loaded_meanwhile, m);
  m->registered = false;
  info->self = nullptr;
  // Uses the handle's copy of the name, so the line matches the one written at registration.
  quar_host_journal_add("module_unregister %s", m->name.c_str());
}

// The text belongs to the handle, so it can still be read after the module is unregistered.
const char *quar_module_name(const struct quar_module *module)
{
  return module ? module->name.c_str() : nullptr;
}
