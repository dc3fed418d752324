/*
 * quar host API: modules and optional APIs.
 *
 * A module is a shared library. Its construction step registers its
 * descriptor with quar_module_register (the host stores its handle in
 * self); the host then checks depends_on, orders the modules by
 * load_priority and calls load. At shutdown the host calls unload, then
 * unloads the library, whose destruction step unregisters the descriptor.
 */
#ifndef QUAR_MODULE_H
#define QUAR_MODULE_H

#include <stdint.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

/* The host's handle of a registered module. */
struct quar_module;

struct quar_module_info {
  struct quar_module *self;      /* stored by the host at registration */
  int (*load)(void);             /* after registration; 0 on success */
  int (*reload)(void);           /* NULL when the module has none */
  int (*unload)(void);           /* before the library is unloaded */
  const char *name;              /* e.g. "mod_sensor_pathfinder" */
  const char *description;
  uint32_t flags;                /* QUAR_MODFLAG_* */
  char build_options_digest[33]; /* 32 hex digits of the module's build */
  uint8_t load_priority;         /* lower loads first */
  const char *depends_on;        /* comma-separated names of modules it needs, or NULL */
  const char *optional_modules;  /* unused by the host */
  const char *enhances;          /* unused by the host */
  void *reserved1;
  void *reserved2;
  void *reserved3;
  void *reserved4;
  int32_t trailing_code;         /* QUAR_MODULE_TRAILER */
};

#define QUAR_MODFLAG_DEFAULT 0
#define QUAR_MODFLAG_LOAD_ORDER 2 /* load in load_priority order */
#define QUAR_MODULE_TRAILER 2

/* Registers a module's descriptor and stores the host's handle in info->self. */
QUAR_API void quar_module_register(struct quar_module_info *info);

/* Withdraws a descriptor; info->self is set back to NULL. */
QUAR_API void quar_module_unregister(struct quar_module_info *info);

/* A module's name, from its handle. */
QUAR_API const char *quar_module_name(const struct quar_module *module);

/*
 * Optional APIs. A module announces that it uses a host API that may be
 * missing: the host stores the implementation in *optional_ref when it has
 * one, else the module's stub. unuse sets *optional_ref back to NULL.
 */
typedef void (*quar_optional_fn)(void);
QUAR_API void quar_optional_api_use(const char *symname, quar_optional_fn *optional_ref, quar_optional_fn stub,
                                    const char *module);
QUAR_API void quar_optional_api_unuse(const char *symname, quar_optional_fn *optional_ref, const char *module);

QUAR_END_DECLS

#endif /* QUAR_MODULE_H */
