/*
 * What the registries tell the live counts (registry/live_counts.cc) and
 * nobody else.
 */
#ifndef QUAR_HOST_REGISTRY_INTERNAL_H
#define QUAR_HOST_REGISTRY_INTERNAL_H

namespace quar_registry {

// Live registrations, for quar_host_live_counts_get.
long module_live_count();
long optional_api_live_count();
long device_interface_live_count();
long cli_live_count();

} // namespace quar_registry

#endif // QUAR_HOST_REGISTRY_INTERNAL_H
