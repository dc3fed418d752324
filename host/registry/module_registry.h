// The registry of module descriptors (private to libquar).
#ifndef QUAR_HOST_MODULE_REGISTRY_H
#define QUAR_HOST_MODULE_REGISTRY_H

#include <string>
#include <vector>

#include "quar/module.h"

// The host's handle of a registered descriptor. Handles are kept for the
// life of the process, so a stale handle still names its module.
struct quar_module {
  quar_module_info *info = nullptr;
  std::string name;
  std::string file; // the library that registered it; "" when linked into the program
  bool registered = false;
};

namespace quar_registry {

// Attributes descriptors registered from now on to file, until
// module_loading_end, which returns the handles registered meanwhile.
void module_loading_begin(const std::string &file);
std::vector<quar_module *> module_loading_end();

// True while info is registered.
bool module_is_registered(const quar_module_info *info);

// Every registered descriptor, in registration order.
std::vector<quar_module *> modules_registered();

} // namespace quar_registry

#endif // QUAR_HOST_MODULE_REGISTRY_H
