/*
 * quar host API: audit entries and the audit log.
 *
 * An audit entry is a reference-counted object (see quar/refobj.h): the
 * creator holds one reference and releases it with __refo_ref(entry, -1, ...)
 * whether or not it pushed the entry. quar_auditlog_push gives the log a
 * reference of its own; the log writes each pushed entry once, in push
 * order, as one JSON line, and never drops one: a slow destination slows
 * the pusher down instead.
 */
#ifndef QUAR_AUDIT_H
#define QUAR_AUDIT_H

#include <stddef.h>
#include <sys/time.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

struct quar_auditentry;

/* A new entry for device_id with a type and subtype code, an identity text
 * and the event time; the texts are copied (NULL reads as ""). The caller
 * holds one reference. NULL (logged) on failure. */
QUAR_API struct quar_auditentry *quar_auditentry_alloc2(const char *device_id, int type, int subtype,
                                                        const char *id, struct timeval when);

/* Adds a classifier: key and the JSON text formatted from format and its
 * arguments. Text that is not JSON is kept as a JSON string (and logged as
 * a warning when the entry is written). Returns 0, or -1 on failure. */
QUAR_API int quar_auditentry_add_classifier2(struct quar_auditentry *entry, const char *key, const char *format, ...)
    QUAR_PRINTF(3, 4);

/* Names a device as a witness. A NULL device_id is ignored with a warning.
 * Returns 0, or -1. */
QUAR_API int quar_auditentry_add_witness(struct quar_auditentry *entry, const char *device_id);

/* Asks a device for a snapshot, with a retry count. A NULL device_id is
 * ignored with a warning. Returns 0, or -1. */
QUAR_API int quar_auditentry_add_snapshot_w_retry(struct quar_auditentry *entry, const char *device_id, int retry);

/* Hands the entry to the audit log, which takes a reference of its own.
 * Waits while the log's queue is full. Returns 0, or -1 when entry is NULL,
 * the log is shut down, or the calling device thread's device was told to
 * stop while the queue had no room (the entry is then counted as lost). */
QUAR_API int quar_auditlog_push(struct quar_auditentry *entry);

/* Reading an entry back (tests, the console). Texts belong to the entry. */
QUAR_API const char *quar_auditentry_device(const struct quar_auditentry *entry);
QUAR_API int quar_auditentry_type(const struct quar_auditentry *entry);
QUAR_API int quar_auditentry_subtype(const struct quar_auditentry *entry);
QUAR_API const char *quar_auditentry_id(const struct quar_auditentry *entry);
QUAR_API struct timeval quar_auditentry_time(const struct quar_auditentry *entry);
QUAR_API size_t quar_auditentry_classifier_count(const struct quar_auditentry *entry);
QUAR_API const char *quar_auditentry_classifier_key(const struct quar_auditentry *entry, size_t index);
QUAR_API const char *quar_auditentry_classifier_value(const struct quar_auditentry *entry, size_t index);
QUAR_API size_t quar_auditentry_witness_count(const struct quar_auditentry *entry);
QUAR_API const char *quar_auditentry_witness(const struct quar_auditentry *entry, size_t index);
QUAR_API size_t quar_auditentry_snapshot_count(const struct quar_auditentry *entry);
QUAR_API const char *quar_auditentry_snapshot_device(const struct quar_auditentry *entry, size_t index);
QUAR_API int quar_auditentry_snapshot_retry(const struct quar_auditentry *entry, size_t index);
/* The order of the witness and snapshot calls, as text: "W:A S:A:0 W:B ...". */
QUAR_API const char *quar_auditentry_trace(const struct quar_auditentry *entry);

/* The entry's JSON line (without newline); the caller frees it with __quar_free. */
QUAR_API char *quar_auditentry_to_json(const struct quar_auditentry *entry);

/* Where the log writes: a file (JSON Lines, appended), "-" for stdout, or
 * NULL for nowhere (entries still reach the capture). Returns 0, or -1 when
 * the file cannot be opened. Starts the log's writer on first use. */
QUAR_API int quar_auditlog_open(const char *path);

/* Waits until every entry pushed so far is written and flushed. */
QUAR_API void quar_auditlog_flush(void);

/* Writes out everything pushed, stops the writer and closes the file. Pushes
 * after it fail. quar_auditlog_open starts the log again. */
QUAR_API void quar_auditlog_close(void);

/* Like quar_auditlog_close, but gives up after ms milliseconds when the
 * destination takes nothing (a pipe nobody reads): the writer is left in its
 * write, pushers waiting for room return -1, and the entries not written are
 * counted as lost and logged. Returns that number: 0 when everything was
 * written. */
QUAR_API unsigned long quar_auditlog_close_within(long ms);

/* Opens the file the log writes again by its path (after a rename by log
 * rotation, or a deletion) and moves the writer to it between two writes,
 * once every entry pushed before this call is written to the old file.
 * Nothing to do for stdout, a descriptor or nowhere. Returns 0, or -1 when
 * the path cannot be opened (logged; the writer goes on with the old file). */
QUAR_API int quar_auditlog_reopen(void);

/* For tests: fn(data, entry) runs on the pushing thread for every pushed
 * entry, before it is queued; entry is valid during the call (take a
 * reference to keep it). NULL turns the capture off. */
typedef void (*quar_audit_capture_fn)(void *data, struct quar_auditentry *entry);
QUAR_API void quar_auditlog_set_capture(quar_audit_capture_fn fn, void *data);

/* Entries pushed, and written, since the process started. */
QUAR_API unsigned long quar_auditlog_pushed_count(void);
QUAR_API unsigned long quar_auditlog_written_count(void);
/* Writes to the destination that failed (each may have lost entries). */
QUAR_API unsigned long quar_auditlog_failed_write_count(void);
/* Entries pushed and not yet taken by the writer. */
QUAR_API unsigned long quar_auditlog_queue_depth(void);
/* Entries pushed that were never written whole, since the process started:
 * lost in a failed write, left behind by quar_auditlog_close_within, or
 * given up by a device thread whose device was told to stop while it
 * waited for room in the full queue (quar_auditlog_push returned -1). */
QUAR_API unsigned long quar_auditlog_lost_count(void);
/* Entries pushed and not yet written (or lost). */
QUAR_API unsigned long quar_auditlog_unwritten_count(void);

QUAR_END_DECLS

#endif /* QUAR_AUDIT_H */
