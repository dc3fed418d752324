/*
 * The order in which optional-API bindings were used and withdrawn, with
 * the binding variable of each (private to libquar; exported for its
 * tests). Two bindings of one API name by one module (the driver's and the
 * codec's) make identical journal lines; their variables tell them apart.
 */
#ifndef QUAR_HOST_REGISTRY_OPTIONAL_API_EVENTS_H
#define QUAR_HOST_REGISTRY_OPTIONAL_API_EVENTS_H

#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_registry {

struct OptionalApiEvent {
  bool use;             // false: unuse
  std::string symbol;   // the API name
  const void *binding;  // the module's variable
  std::string module;
};

// Every use and unuse since the last clear, oldest first (at most 1,024).
QUAR_API std::vector<OptionalApiEvent> optional_api_events();
QUAR_API void optional_api_events_clear();

} // namespace quar_registry

#endif // QUAR_HOST_REGISTRY_OPTIONAL_API_EVENTS_H
