// The registrations alive now, for tests that check a module gives back all it registered.
#include "registry/live_counts.h"

#include "registry/registry_internal.h"

void quar_host_live_counts_get(struct quar_host_live_counts *counts)
{
  if (!counts)
    return;
  counts->modules = quar_registry::module_live_count();
  counts->optional_apis = quar_registry::optional_api_live_count();
  counts->device_interfaces = quar_registry::device_interface_live_count();
  counts->cli_entries = quar_registry::cli_live_count();
}
