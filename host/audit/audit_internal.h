/*
 * Audit entries and the audit log: what the two halves share, and test
 * hooks. Private to libquar (the hooks are exported for its unit tests).
 */
#ifndef QUAR_HOST_AUDIT_INTERNAL_H
#define QUAR_HOST_AUDIT_INTERNAL_H

#include <cstddef>
#include <string>

#include "quar/api.h"
#include "quar/audit.h"

namespace quar_audit {

// Appends the entry's JSON line (no newline). Classifier texts that are not
// JSON are written as JSON strings and, when warn is true, logged.
void audit_entry_append_json(std::string &out, const quar_auditentry *entry, bool warn);

// The same line written at out, which has room for audit_entry_json_bound
// bytes; returns its end (both exported for the unit tests).
QUAR_API size_t audit_entry_json_bound(const quar_auditentry *entry);
QUAR_API char *audit_entry_write_json(char *out, const quar_auditentry *entry, bool warn);

// Asks the processor to bring the entry's memory close (it was written on
// another thread's core) before it is read.
void audit_entry_prefetch(const quar_auditentry *entry);

// The index-th snapshot request's device name (nullptr when there is no
// such request), and whether it is a lasting text (see lasting.h): its
// address then never holds another name.
const char *audit_entry_snapshot_device(const quar_auditentry *entry, size_t index, bool *lasting);

// The memory an entry holds (the object and its heap blocks), in bytes
// (exported for the unit tests).
QUAR_API size_t audit_entry_bytes(const quar_auditentry *entry);

// Entries the log queues at most before a push waits for the writer.
constexpr size_t kAuditQueueLimit = 65536;
// Entry bytes (audit_entry_bytes) the log holds at most, queued or being
// written, before a push waits; an entry larger than this alone still goes in.
constexpr size_t kAuditQueueBytes = size_t{64} << 20;

} // namespace quar_audit

QUAR_BEGIN_DECLS

/* For tests: the queue limit of the next quar_auditlog_open (0 restores the
 * default), so that a small queue shows a slow destination holding pushers. */
QUAR_API void quar_auditlog_set_queue_limit(size_t limit);

/* For tests: the byte limit of the next quar_auditlog_open (0 restores the
 * default kAuditQueueBytes). */
QUAR_API void quar_auditlog_set_queue_bytes(size_t bytes);

/* For tests: the pushers waiting for room in the queue now. */
QUAR_API size_t quar_auditlog_waiting_pushers(void);

/* Like quar_auditlog_open, writing to descriptor fd (a pipe, say), which
 * the log takes over and closes at quar_auditlog_close. Returns 0, or -1. */
QUAR_API int quar_auditlog_open_fd(int fd);

QUAR_END_DECLS

#endif /* QUAR_HOST_AUDIT_INTERNAL_H */
