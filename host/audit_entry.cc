// Audit entries: reference-counted events with classifiers, witnesses and
// snapshot requests, and their JSON line.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "audit_internal.h"
#include "json_lines.h"
#include "quar/audit.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/refobj.h"

// Builds an audit event step by step and turns it into one JSON object. quar_auditentry_alloc2()
// constructs the entry inside a reference-counted block; the add functions then append
// classifiers, witnesses and snapshot requests in call order. Classifier text is formatted and
// checked as JSON when it is added, so audit_entry_append_json() only has to splice in the stored
// result. Failures are reported by a warning and a -1 or null return, and std::bad_alloc is caught
// in the functions that build an entry. The code takes no lock, so callers must not change an
// entry while another thread uses it.
#define AUDIT_WARN(...) quar_log(QUAR_LOG_WARNING, "audit_entry.cc", __LINE__, __func__, __VA_ARGS__)

struct quar_auditentry {
  struct Classifier {
    std::string key;
    std::string text;     // as formatted
    // Empty means that text is already compact or is not JSON. The two cannot be confused with a
    // real compact form, which holds at least one token.
    std::string compact;  // the compact JSON when it differs from text
    bool json = false;    // text is one JSON value
  };

  std::string device;
  std::string id;
  int type = 0;
  int subtype = 0;
  timeval when{};
  std::vector<Classifier> classifiers;
  std::vector<std::string> witnesses;
  std::vector<std::pair<std::string, int>> snapshots;
  // Keeps the order across both lists, which the separate vectors lose: witness A, then a snapshot
  // of B with retry 2, gives "W:A S:B:2".
  std::string trace;  // "W:A S:A:0 ..."
};

namespace {

// The entry is made by placement new, so its destructor has to be called by hand. The memory block
// itself is not freed here.
void destroy_entry(void *obj) { static_cast<quar_auditentry *>(obj)->~quar_auditentry(); }

// "2026-12-22T15:04:05.123Z" for when, UTC, milliseconds.
void append_time(std::string &out, timeval when)
{
  // Brings usec into 0 to 999999 before use: 5 s and -1 us become 4 s and 999999 us, printed as
  // .999. Milliseconds are cut, not rounded.
  long long sec = when.tv_sec;
  long long usec = when.tv_usec;
  sec += usec / 1000000;
  usec %= 1000000;
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  // The date part changes once a second: keep the last one per thread.
  thread_local long long cached_sec = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  // The length shows whether the cache was ever filled; -1 alone could not, as it is also a real
  // second, just before 1970.
  if (sec != cached_sec || cached_len == 0) {
    time_t t = static_cast<time_t>(sec);
    tm parts{};
    if (!gmtime_r(&t, &parts)) {
      out += "1970-01-01T00:00:00.000Z";
      return;
    }
    int n = std::snprintf(cached, sizeof(cached), "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(cached))
      n = 0;
    cached_len = static_cast<size_t>(n);
    cached_sec = sec;
  }
  out.append(cached, cached_len);
  const int ms = static_cast<int>(usec / 1000);
  char frac[6] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10), 'Z', '\0'};
  out.append(frac, 5);
}

void append_int(std::string &out, long long value)
{
  char buf[24];
  int n = std::snprintf(buf, sizeof(buf), "%lld", value);
  out.append(buf, static_cast<size_t>(n));
}

void append_text(std::string &out, const std::string &text) { quar_io::json_append_string(out, text.data(), text.size()); }

} // namespace

namespace quar_io {

// Appends to out without clearing it and adds no newline; e must not be null. A JSON classifier
// goes in as a bare value, so the text 12 becomes a number, while hello becomes a quoted string.
// Repeated keys are all written. With warn, each classifier that is not JSON is also logged.
void audit_entry_append_json(std::string &out, const quar_auditentry *e, bool warn)
{
  out += "{\"time\":\"";
  append_time(out, e->when);
  out += "\",\"device\":";
  append_text(out, e->device);
  out += ",\"type\":";
  append_int(out, e->type);
  out += ",\"subtype\":";
  append_int(out, e->subtype);
  out += ",\"id\":";
  append_text(out, e->id);
  out += ",\"classifiers\":{";
  bool first = true;
  for (const auto &c : e->classifiers) {
    if (!first)
      out += ',';
    first = false;
    append_text(out, c.key);
    out += ':';
    if (c.json) {
      out += c.compact.empty() ? c.text : c.compact;
    } else {
      append_text(out, c.text);
      if (warn)
        AUDIT_WARN("Audit classifier '%s' of device '%s' is not JSON, written as a string: %s\n", c.key.c_str(),
                   e->device.c_str(), c.text.c_str());
    }
  }
  out += "},\"witnesses\":[";
  first = true;
  for (const auto &w : e->witnesses) {
    if (!first)
      out += ',';
    first = false;
    append_text(out, w);
  }
  out += "],\"snapshots\":[";
  first = true;
  for (const auto &s : e->snapshots) {
    if (!first)
      out += ',';
    first = false;
    out += "{\"device\":";
    append_text(out, s.first);
    out += ",\"retry\":";
    append_int(out, s.second);
    out += '}';
  }
  out += "]}";
}

} // namespace quar_io

// Null device_id or id is stored as an empty string. The destructor callback is registered before
// the object exists, so nothing may release the block until the placement new below has run.
struct quar_auditentry *quar_auditentry_alloc2(const char *device_id, int type, int subtype, const char *id,
                                               struct timeval when)
{
  void *mem = __refo_alloc(sizeof(quar_auditentry), destroy_entry, 0, "audit entry", QUAR_LOCATION);
  if (!mem)
    return nullptr;
  quar_auditentry *entry;
  try {
    entry = new (mem) quar_auditentry();
    entry->device = device_id ? device_id : "";
    entry->id = id ? id : "";
    entry->classifiers.reserve(8);
  } catch (const std::bad_alloc &) {
    // Construction itself cannot throw, only the copies: the object is
    // whole, and the release runs its destructor.
    AUDIT_WARN("Out of memory for an audit entry of device '%s'\n", device_id ? device_id : "");
    __refo_ref(mem, -1, "audit entry", QUAR_LOCATION);
    return nullptr;
  }
  entry->type = type;
  entry->subtype = subtype;
  entry->when = when;
  return entry;
}

// The classifier is built in a local and moved into the entry as the last step, so a failure
// leaves the entry as it was. A text that is not JSON is still accepted and returns 0.
int quar_auditentry_add_classifier2(struct quar_auditentry *entry, const char *key, const char *format, ...)
{
  if (!entry || !key || !format) {
    AUDIT_WARN("Audit classifier without %s ignored\n", !entry ? "entry" : !key ? "key" : "format");
    return -1;
  }
  try {
    quar_auditentry::Classifier c;
    c.key = key;
    char small[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof(small), format, ap);
    va_end(ap);
    if (n < 0) {
      AUDIT_WARN("Audit classifier '%s': cannot format '%s'\n", key, format);
      return -1;
    }
    // vsnprintf returns the full length without the NUL: 255 fits the buffer, while 256 was cut
    // and needs the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) {
      c.text.assign(small, static_cast<size_t>(n));
    } else {
      c.text.resize(static_cast<size_t>(n) + 1);
      // The first pass used up the argument list, so it has to be started again.
      va_start(ap, format);
      std::vsnprintf(c.text.data(), c.text.size(), format, ap);
      va_end(ap);
      c.text.resize(static_cast<size_t>(n));
    }
    // A formatted NUL ends the text, as it would for any C reader.
    c.text.resize(std::strlen(c.text.c_str()));
    // Minifying only drops whitespace, so the result never outgrows this reservation.
    std::string compact;
    compact.reserve(c.text.size());
    // On failure compact stays empty and the text is kept as formatted.
    c.json = quar_io::json_minify(c.text.data(), c.text.size(), compact);
    if (c.json && compact != c.text)
      c.compact = std::move(compact);
    entry->classifiers.push_back(std::move(c));
  } catch (const std::bad_alloc &) {
    AUDIT_WARN("Out of memory for audit classifier '%s'\n", key);
    return -1;
  }
  return 0;
}

int quar_auditentry_add_witness(struct quar_auditentry *entry, const char *device_id)
{
  if (!entry || !device_id) {
    AUDIT_WARN("Audit witness without %s ignored\n", !entry ? "entry" : "device id");
    return -1;
  }
  try {
    entry->witnesses.emplace_back(device_id);
    if (!entry->trace.empty())
      entry->trace += ' ';
    entry->trace += "W:";
    entry->trace += device_id;
  } catch (const std::bad_alloc &) {
    AUDIT_WARN("Out of memory for audit witness '%s'\n", device_id);
    return -1;
  }
  return 0;
}

// The retry count is stored as given, negatives included; no range is applied here.
int quar_auditentry_add_snapshot_w_retry(struct quar_auditentry *entry, const char *device_id, int retry)
{
  if (!entry || !device_id) {
    AUDIT_WARN("Audit snapshot request without %s ignored\n", !entry ? "entry" : "device id");
    return -1;
  }
  try {
    entry->snapshots.emplace_back(device_id, retry);
    if (!entry->trace.empty())
      entry->trace += ' ';
    entry->trace += "S:";
    entry->trace += device_id;
    entry->trace += ':';
    entry->trace += std::to_string(retry);
  } catch (const std::bad_alloc &) {
    AUDIT_WARN("Out of memory for audit snapshot request '%s'\n", device_id);
    return -1;
  }
  return 0;
}

// Returned strings belong to the entry and must not be freed. Pointers to classifiers, witnesses
// and snapshot devices can also go stale when another item of that kind is added, since the vector
// may move its strings.
const char *quar_auditentry_device(const struct quar_auditentry *entry) { return entry ? entry->device.c_str() : nullptr; }
int quar_auditentry_type(const struct quar_auditentry *entry) { return entry ? entry->type : 0; }
int quar_auditentry_subtype(const struct quar_auditentry *entry) { return entry ? entry->subtype : 0; }
const char *quar_auditentry_id(const struct quar_auditentry *entry) { return entry ? entry->id.c_str() : nullptr; }
struct timeval quar_auditentry_time(const struct quar_auditentry *entry) { return entry ? entry->when : timeval{}; }

size_t quar_auditentry_classifier_count(const struct quar_auditentry *entry)
{
  return entry ? entry->classifiers.size() : 0;
}

const char *quar_auditentry_classifier_key(const struct quar_auditentry *entry, size_t index)
{
  return entry && index < entry->classifiers.size() ? entry->classifiers[index].key.c_str() : nullptr;
}

// Returns the text as formatted, with its original whitespace, not the compact form that goes into
// the JSON line.
const char *quar_auditentry_classifier_value(const struct quar_auditentry *entry, size_t index)
{
  return entry && index < entry->classifiers.size() ? entry->classifiers[index].text.c_str() : nullptr;
}

size_t quar_auditentry_witness_count(const struct quar_auditentry *entry) { return entry ? entry->witnesses.size() : 0; }

const char *quar_auditentry_witness(const struct quar_auditentry *entry, size_t index)
{
  return entry && index < entry->witnesses.size() ? entry->witnesses[index].c_str() : nullptr;
}

size_t quar_auditentry_snapshot_count(const struct quar_auditentry *entry)
{
  return entry ? entry->snapshots.size() : 0;
}

const char *quar_auditentry_snapshot_device(const struct quar_auditentry *entry, size_t index)
{
  return entry && index < entry->snapshots.size() ? entry->snapshots[index].first.c_str() : nullptr;
}

int quar_auditentry_snapshot_retry(const struct quar_auditentry *entry, size_t index)
{
  // Valid indexes run from 0 to the count less one; beyond them, or without an entry, the answer
  // is -1.
  return entry && index < entry->snapshots.size() ? entry->snapshots[index].second : -1;
}

// Adding a witness or snapshot request may move this string, so fetch the pointer again
// afterwards.
const char *quar_auditentry_trace(const struct quar_auditentry *entry) { return entry ? entry->trace.c_str() : nullptr; }

char *quar_auditentry_to_json(const struct quar_auditentry *entry)
{
  if (!entry)
    return nullptr;
  try {
    std::string line;
    line.reserve(512);
    quar_io::audit_entry_append_json(line, entry, true);
    // The extra zeroed byte ends the string, as memcpy copies only the line itself. The block is
    // separate from the entry and passes to the caller.
    char *copy = static_cast<char *>(__quar_calloc(1, line.size() + 1, QUAR_LOCATION));
    if (copy)
      std::memcpy(copy, line.data(), line.size());
    return copy;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
