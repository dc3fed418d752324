// Optional host APIs. The host implements none of the APIs modules ask for
// ("quar_create_webrtc_channel", "quar_device_still_image_impl"), so a use
// binds the module's own stub and an unuse clears the binding.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "registry/host_journal.h"
#include "core/host_log.h"
#include "core/no_throw.h"
#include "registry/optional_api_events.h"
#include "registry/registry_internal.h"
#include "quar/module.h"

namespace {

struct Use {
  std::string symbol;
  quar_optional_fn *ref;
  std::string module;
};

struct Registry {
  std::mutex mutex;
  std::vector<Use> uses;
  std::vector<quar_registry::OptionalApiEvent> events;
};

constexpr size_t kMaxEvents = 1024;

// Records a use or unuse; the registry's lock is held.
void record(Registry &r, bool use, const char *symbol, const void *binding, const char *module)
{
  try {
    if (r.events.size() >= kMaxEvents)
      r.events.erase(r.events.begin());
    r.events.push_back({use, symbol, binding, module ? module : ""});
  } catch (...) {
    // the record is for tests only; the binding itself stands
  }
}

// Never destroyed: uses are withdrawn from destruction steps that may run
// after static destructors.
Registry &registry()
{
  static Registry *instance = new Registry;
  return *instance;
}

} // namespace

long quar_registry::optional_api_live_count()
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<long>(r.uses.size());
}

void quar_optional_api_use(const char *symname, quar_optional_fn *optional_ref, quar_optional_fn stub,
                           const char *module)
{
  if (!symname || !optional_ref) {
    HOST_LOG(QUAR_LOG_WARNING, "Refusing an optional API use without %s (module '%s')\n",
             symname ? "binding" : "name", module ? module : "");
    return;
  }
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  *optional_ref = stub;
  // Out of memory: the stub stays bound, the use is not recorded.
  if (!quar_core::guarded(__func__, false, [&] {
        r.uses.push_back(Use{symname, optional_ref, module ? module : ""});
        return true;
      }))
    return;
  record(r, true, symname, optional_ref, module);
  quar_host_journal_add("optional_api_use %s %s", symname, module ? module : "");
}

void quar_optional_api_unuse(const char *symname, quar_optional_fn *optional_ref, const char *module)
{
  if (!symname || !optional_ref)
    return;
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  // The latest matching use goes first, mirroring registration.
  auto at = std::find_if(r.uses.rbegin(), r.uses.rend(),
                         [&](const Use &u) { return u.ref == optional_ref && u.symbol == symname; });
  *optional_ref = nullptr;
  if (at == r.uses.rend()) {
    HOST_LOG(QUAR_LOG_WARNING, "Optional API '%s' of module '%s' was not in use\n", symname, module ? module : "");
    return;
  }
  r.uses.erase(std::next(at).base());
  record(r, false, symname, optional_ref, module);
  quar_host_journal_add("optional_api_unuse %s %s", symname, module ? module : "");
}

std::vector<quar_registry::OptionalApiEvent> quar_registry::optional_api_events()
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  return r.events;
}

void quar_registry::optional_api_events_clear()
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  r.events.clear();
}
