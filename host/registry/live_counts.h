/*
 * The registrations alive now, read from each registry (modules, optional
 * APIs, device interfaces, commands). Kept apart from the journal, which
 * the registries feed: this file reads them, the journal reads none.
 */
#ifndef QUAR_HOST_LIVE_COUNTS_H
#define QUAR_HOST_LIVE_COUNTS_H

#include "quar/api.h"

QUAR_BEGIN_DECLS

struct quar_host_live_counts {
  long modules;           /* registered module descriptors */
  long optional_apis;     /* optional-API uses not yet withdrawn */
  long device_interfaces; /* registered device interfaces */
  long cli_entries;       /* registered command entries, the host's own included */
};
QUAR_API void quar_host_live_counts_get(struct quar_host_live_counts *counts);

QUAR_END_DECLS

#endif /* QUAR_HOST_LIVE_COUNTS_H */
