/*
 * Loading the modules of a folder (libquar's runtime; exported for tests).
 *
 * Every *.so of the folder is opened in name order; each library's
 * construction step registers its descriptors. The host then checks each
 * descriptor's depends_on (the host itself provides "extconfig") and calls
 * load in load_priority order (lower first, ties by name; a module loads
 * after the modules it depends on; modules without QUAR_MODFLAG_LOAD_ORDER
 * come after those with it). Unloading mirrors this: unload in reverse load
 * order, then the libraries are closed in reverse opening order.
 */
#ifndef QUAR_HOST_MODULE_LOADER_H
#define QUAR_HOST_MODULE_LOADER_H

#include <stddef.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

/* The module name the host provides itself. */
#define QUAR_BUILTIN_MODULE_NAME "extconfig"

/* Loads every module of dir. Returns 0, or -1 with the cause (naming the
 * file) in error and the log; on failure nothing of dir stays loaded. */
QUAR_API int quar_modules_load_dir(const char *dir, char *error, size_t error_size);

/* Unloads every loaded module and closes the libraries, in reverse order. */
QUAR_API void quar_modules_unload_all(void);

/* The number of modules loaded (load called, unload not yet). */
QUAR_API size_t quar_modules_loaded_count(void);

QUAR_END_DECLS

#ifdef __cplusplus
#include <string>
#include <vector>

namespace quar_runtime {

struct LoadedModule {
  std::string name;
  std::string description;
  std::string file;
  int priority;
  bool ordered; // QUAR_MODFLAG_LOAD_ORDER
};

// The loaded modules, in load order.
std::vector<LoadedModule> modules_loaded();

} // namespace quar_runtime
#endif

#endif /* QUAR_HOST_MODULE_LOADER_H */
