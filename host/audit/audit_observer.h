/*
 * Audit observers: host services (the track picture, live event
 * streams, camera snapshot fetches) see every entry pushed into the audit
 * log, on the pushing thread, the moment the log has taken it.
 *
 * Cheap when nobody observes: a push then costs one relaxed atomic load.
 * Observers may be added and removed at any time, also while devices push;
 * remove_audit_observer returns only once no call into that observer runs.
 *
 * An observer's audit_pushed runs on a device thread that also feeds a
 * radar: it must be quick and never block (hand the entry to a bounded
 * queue of its own when it has real work), must not throw, and must not
 * push audit entries, add or remove observers from inside the call.
 */
#ifndef QUAR_HOST_AUDIT_OBSERVER_H
#define QUAR_HOST_AUDIT_OBSERVER_H

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/time.h>

#include "quar/api.h"
#include "quar/audit.h"

namespace quar_audit {

// One pushed entry as an observer sees it; valid during the call only.
// Texts belong to the entry; copy what is kept.
class QUAR_API PushedEntry {
 public:
  explicit PushedEntry(const quar_auditentry *entry) : entry_(entry) {}
  PushedEntry(const PushedEntry &) = delete;
  PushedEntry &operator=(const PushedEntry &) = delete;

  const quar_auditentry *entry() const { return entry_; }
  const char *device() const;
  const char *id() const;
  int type() const;
  int subtype() const;
  timeval time() const;
  // The event time in milliseconds since 1970.
  long long time_ms() const;

  size_t classifier_count() const;
  const char *classifier_key(size_t index) const;
  // The classifier's text as formatted by the pusher.
  const char *classifier_text(size_t index) const;
  // The text of the first classifier with this key, or nullptr.
  const char *classifier(const char *key) const;
  // The "value" member of the first classifier with this key, when that
  // classifier is a JSON object with one: a string's text (unescaped), or a
  // number, true, false or null as written. False when there is none.
  bool classifier_value(const char *key, std::string *value) const;
  // That value read as a finite number, from a JSON number or a string
  // holding one ("48.148436" as well as 48.148436). False otherwise.
  bool classifier_number(const char *key, double *value) const;

  size_t witness_count() const;
  const char *witness(size_t index) const;
  size_t snapshot_count() const;
  const char *snapshot_device(size_t index) const;
  // The same, and whether that text is one kept for the life of the
  // process (its address then always holds the same name).
  const char *snapshot_device(size_t index, bool *lasting) const;
  int snapshot_retry(size_t index) const;

  // The entry's line exactly as the audit log writes it, without the
  // newline. Built on first use and shared by every observer of this push.
  const std::string &json_line() const;

 private:
  const quar_auditentry *entry_;
  mutable std::string line_;
  mutable bool line_built_ = false;
};

class QUAR_API AuditObserver {
 public:
  virtual ~AuditObserver();
  // Called for every entry the audit log accepted, on the pushing thread,
  // after the entry is queued for writing (pushes that fail are not seen).
  // Observers run in the order they were added.
  virtual void audit_pushed(const PushedEntry &entry) noexcept = 0;
};

// Adds an observer (once; adding it again changes nothing).
QUAR_API void add_audit_observer(AuditObserver *observer);
// Removes it; when this returns no call into it runs or will run. Must not
// be called from inside an audit_pushed call.
QUAR_API void remove_audit_observer(AuditObserver *observer);

// For the audit log's push: true while at least one observer is added.
extern QUAR_API std::atomic<int> audit_observer_count;
inline bool audit_observed() { return audit_observer_count.load(std::memory_order_relaxed) != 0; }
// Calls every observer with the entry.
QUAR_API void notify_audit_observers(const quar_auditentry *entry);

// The "value" member of the compact or formatted JSON object text, as
// PushedEntry::classifier_value reads it. For tests and for readers of
// audit lines that hold a classifier's text.
QUAR_API bool json_object_value_member(std::string_view text, std::string *value);
// A decimal number text, whole, as a finite double (locale-independent).
QUAR_API bool parse_finite_number(std::string_view text, double *value);

} // namespace quar_audit

#endif /* QUAR_HOST_AUDIT_OBSERVER_H */
