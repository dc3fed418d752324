// The audit log's free-space floor (private to libquar): the status sampler
// looks at the free space of the audit file's file system once a second;
// below the floor the host logs an error (again every minute while it
// lasts) so that an operator acts before audit writes fail. Writes go on.
#ifndef QUAR_HOST_RUNTIME_AUDIT_SPACE_H
#define QUAR_HOST_RUNTIME_AUDIT_SPACE_H

#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_runtime {

struct AuditSpace {
  bool watched = false;    // the audit log is a regular file (not stdout, a device or a pipe)
  int64_t free_bytes = -1; // free to an unprivileged writer; -1 not known yet
  int64_t floor_bytes = 0; // --audit-min-free; 0: no floor
  bool below = false;      // free_bytes under floor_bytes
};

// Watches the file system of the audit file at path against floor_bytes
// ("-", empty, or a path that is no regular file: none).
QUAR_API void audit_space_watch(const std::string &path, int64_t floor_bytes);

// Looks at the free space now (the sampler calls it once a second); logs
// a crossing of the floor either way.
QUAR_API void audit_space_check(int64_t now_ms);

QUAR_API AuditSpace audit_space();

// "12.3 GiB", "512 KiB", "900 B".
std::string byte_size_text(int64_t bytes);

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_AUDIT_SPACE_H
