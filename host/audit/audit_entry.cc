// Audit entries: reference-counted events with classifiers, witnesses and
// snapshot requests, and their JSON line.
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "audit/address_cache.h"
#include "audit/audit_internal.h"
#include "audit/json_lines.h"
#include "audit/lasting.h"
#include "core/formatted_text.h"
#include "core/host_log.h"
#include "core/json_text.h"
#include "core/loaded_text.h"
#include "core/quick_format.h"
#include "core/refo_pool.h"
#include "core/short_copy.h"
#include "quar/audit.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/refobj.h"

namespace {

// Storage for the texts of one entry: an inline first block, then blocks
// from the heap. Texts never move, so pointers to them stay valid for the
// entry's life.
class TextArena {
 public:
  // Room for n bytes at the current position.
  char *space(size_t n)
  {
    if (n > left_) {
      size_t size = n > kBlock ? n : kBlock;
      more_.push_back(std::make_unique<char[]>(size));
      cur_ = more_.back().get();
      left_ = size;
      heap_ += size;
    }
    return cur_;
  }
  void commit(size_t n)
  {
    cur_ += n;
    left_ -= n;
    used_ += n;
  }
  // Bytes of all texts kept (NULs included).
  size_t used() const { return used_; }
  // The room left in the current block, for a text written in place.
  char *cur() const { return cur_; }
  size_t left() const { return left_; }
  // Room for n bytes aligned for any number at the current position, and
  // the commit of those n bytes at p (the room given).
  void *aligned_space(size_t n)
  {
    char *p = space(n + kAlign - 1);
    return p + (kAlign - reinterpret_cast<uintptr_t>(p) % kAlign) % kAlign;
  }
  void commit_aligned(const void *p, size_t n) { commit(static_cast<size_t>(static_cast<const char *>(p) - cur_) + n); }
  const char *add(const char *text, size_t len)
  {
    char *p = space(len + 1);
    std::memcpy(p, text, len);
    p[len] = '\0';
    commit(len + 1);
    return p;
  }
  // Bytes taken from the heap beyond the inline block.
  size_t heap_bytes() const { return heap_ + more_.capacity() * sizeof(more_[0]); }

 private:
  static constexpr size_t kBlock = 2048;
  static constexpr size_t kAlign = alignof(std::max_align_t);
  char first_[512];
  char *cur_ = first_;
  size_t left_ = sizeof(first_);
  size_t heap_ = 0;
  size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> more_;
};

// A list with room for N elements inside, more on the heap.
template <class T, size_t N>
class SmallList {
  // Elements are made only when added (a new entry writes no more of
  // itself than it uses) and need no destruction.
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  SmallList() = default;
  SmallList(const SmallList &) = delete;
  SmallList &operator=(const SmallList &) = delete;

  // A new last element, made as T makes it and then filled in by
  // fill(element): the caller writes each member once and reads none back
  // (a copy of a record just written field by field waits for the stores).
  template <class Fill>
  void add(Fill fill)
  {
    T &added = n_ < N ? *new (&room_[n_].value) T : more_.emplace_back();
    fill(added);
    ++n_;
  }
  size_t size() const { return n_; }
  size_t heap_bytes() const { return more_.capacity() * sizeof(T); }
  const T &operator[](size_t i) const { return i < N ? room_[i].value : more_[i - N]; }
  T &operator[](size_t i) { return i < N ? room_[i].value : more_[i - N]; }

 private:
  // Room for N elements, made by add.
  union Room {
    Room() {}
    T value;
  };
  Room room_[N];
  size_t n_ = 0;
  std::vector<T> more_;
};

// A text an entry holds: in its arena, or a lasting one (see lasting.h),
// whose JSON string is then kept after its NUL.
struct Text {
  const char *ptr = "";
  uint32_t len = 0;
  uint32_t json_len = 0;  // the kept JSON string's bytes; 0: escape when written
};

// A length as a Text keeps it: texts of 4 GiB and more are not held.
uint32_t text_length(size_t n)
{
  if (n > UINT32_MAX)
    throw std::bad_alloc();
  return static_cast<uint32_t>(n);
}

} // namespace

// An entry costs one allocation in the usual case (texts and lists live
// inside it): entries are made on the pushing thread and freed on the
// writer's, and each allocation that crosses threads costs the allocator a
// lock.
struct quar_auditentry {
  struct Classifier {
    Text key;
    Text text;     // as formatted
    Text compact;  // the compact JSON when it differs from text, else text (unused with later)
    // A text formatted when first read: its format (one that lasts); the
    // arguments captured lie in the arena just before the room kept for the
    // text at text.ptr (filled in by settle; the line is written from the
    // arguments). A record is one cache line.
    const quar_core::CompiledFormat *later = nullptr;
    bool ready = false;
    bool json = false;

    const quar_core::FormatArg *args() const
    {
      return reinterpret_cast<const quar_core::FormatArg *>(text.ptr) - later->arg_count();
    }
    size_t room() const { return later->capture_bound() + 1; }
  };
  // A witness or a snapshot request, in the order of the calls.
  struct Part {
    Text device;
    int retry = 0;
    bool snapshot = false;
  };

  TextArena arena;
  Text device;
  Text id;
  int type = 0;
  int subtype = 0;
  timeval when{};
  SmallList<Classifier, 8> classifiers;
  SmallList<Part, 4> parts;
  size_t witnesses = 0;
  size_t snapshots = 0;
  // Bytes of classifier texts kept outside the arena (the constant texts of
  // lasting formats), for the line's bound.
  size_t outside = 0;
  // Whether texts wait to be formatted (see settle).
  enum : uint8_t { kSettled, kWaiting, kSettling };
  mutable std::atomic<uint8_t> waiting{kSettled};
  // The trace, built when asked for (by the thread that owns the entry).
  mutable std::string trace;
  mutable size_t trace_parts = static_cast<size_t>(-1);

  Text add(const char *text)
  {
    Text t;
    t.len = text_length(text ? std::strlen(text) : 0);
    t.ptr = arena.add(text ? text : "", t.len);
    return t;
  }
  // A text of the kind passed with every event (a key, a device name): the
  // lasting copy when there is one, else a copy in the arena.
  Text add_lasting(const char *text) { return add_kept(text, text ? quar_audit::lasting_text(text) : nullptr); }
  // The same with its lasting copy found already (or none).
  Text add_kept(const char *text, const quar_audit::LastingText *kept)
  {
    if (!kept)
      return add(text);
    outside += kept->json_len;
    return Text{kept->text, kept->len, kept->json_len};
  }
  // Formats the texts captured for later into their room. Whichever thread
  // first reads a text does it; one that comes meanwhile waits for it.
  // Only those texts change, and only here: the entry is otherwise as the
  // pusher left it, and the writer reads none of them.
  void settle() const
  {
    uint8_t state = waiting.load(std::memory_order_acquire);
    if (state == kSettled)
      return;
    if (state == kWaiting && waiting.compare_exchange_strong(state, kSettling, std::memory_order_acquire)) {
      auto &all = const_cast<quar_auditentry *>(this)->classifiers;
      for (size_t i = 0; i < all.size(); ++i) {
        Classifier &c = all[i];
        if (!c.later || c.ready)
          continue;
        char *room = const_cast<char *>(c.text.ptr);
        size_t length = 0;
        if (!c.later->format_captured(room, c.room(), &length, c.args())) {
          room[0] = '\0';  // cannot happen: the room is the capture's bound
          length = 0;
        }
        c.text.len = static_cast<uint32_t>(length);  // at most the bound
        c.ready = true;
      }
      waiting.store(kSettled, std::memory_order_release);
      return;
    }
    while (waiting.load(std::memory_order_acquire) != kSettled)
      std::this_thread::yield();
  }
  // The index-th part of the kind, or nullptr.
  const Part *part(bool snapshot, size_t index) const
  {
    for (size_t i = 0; i < parts.size(); ++i)
      if (parts[i].snapshot == snapshot && index-- == 0)
        return &parts[i];
    return nullptr;
  }
};

namespace {

// Free entry blocks the pool keeps (about five megabytes at most), enough
// for the batches in flight between device threads and the writer.
constexpr size_t kPooledEntries = 4096;

void destroy_entry(void *obj) { static_cast<quar_auditentry *>(obj)->~quar_auditentry(); }

// The most bytes write_time writes ("2026-12-22T15:04:05.123Z" is 24; a
// year beyond four digits makes it longer).
constexpr size_t kTimeBytes = 40;

// Writes when as "2026-12-22T15:04:05.123Z": UTC, milliseconds.
char *write_time(char *out, timeval when)
{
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
  if (sec != cached_sec || cached_len == 0) {
    time_t t = static_cast<time_t>(sec);
    tm parts{};
    if (!gmtime_r(&t, &parts)) {
      static const char kEpoch[] = "1970-01-01T00:00:00.000Z";
      std::memcpy(out, kEpoch, sizeof kEpoch - 1);
      return out + sizeof kEpoch - 1;
    }
    int n = std::snprintf(cached, sizeof(cached), "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(cached))
      n = 0;
    cached_len = static_cast<size_t>(n);
    cached_sec = sec;
  }
  std::memcpy(out, cached, cached_len);
  out += cached_len;
  const int ms = static_cast<int>(usec / 1000);
  out[0] = '.';
  out[1] = static_cast<char>('0' + ms / 100);
  out[2] = static_cast<char>('0' + ms / 10 % 10);
  out[3] = static_cast<char>('0' + ms % 10);
  out[4] = 'Z';
  return out + 5;
}

constexpr size_t kIntBytes = 24;

char *write_int(char *out, long long value) { return std::to_chars(out, out + kIntBytes, value).ptr; }

template <size_t N>
char *write_literal(char *out, const char (&text)[N])
{
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

char *write_text(char *out, Text text)
{
  if (text.json_len == 0)
    return quar_core::json_write_string(out, text.ptr, text.len);
  quar_core::copy_short(out, text.ptr + text.len + 1, text.json_len);
  return out + text.json_len;
}

// Whether every text that format gives is compact JSON as it is: each
// conversion is a number (%d, %i, %u, %f with flags, width, precision and
// l/ll; %% too) inside a JSON string, so it can only put digits, signs,
// points, spaces, '%' or letters of "inf"/"nan" there, and the format with
// each conversion written as "0" is compact JSON. Such a text needs no
// check of its own.
bool format_gives_compact_json(const char *format)
{
  std::string sample;
  bool in_string = false;
  for (const char *f = format; *f; ++f) {
    if (*f != '%') {
      if (in_string && *f == '\\' && f[1] != '\0' && f[1] != '%') {
        sample += *f++;
      } else if (*f == '"') {
        in_string = !in_string;
      }
      sample += *f;
      continue;
    }
    if (!in_string)
      return false;
    ++f;
    if (*f == '%') {
      sample += '%';
      continue;
    }
    while (*f == '0' || *f == '-' || *f == '+' || *f == ' ' || *f == '#' || (*f >= '1' && *f <= '9') || *f == '.')
      ++f;
    while (*f == 'l')
      ++f;
    if (*f != 'd' && *f != 'i' && *f != 'u' && *f != 'f')
      return false;
    sample += '0';
  }
  bool compact = false;
  return quar_audit::json_check(sample.data(), sample.size(), &compact) && compact;
}

// What the entry needs to know of a format, found once per thread for the
// formats in use (a driver uses the same few literal formats for every
// event): the format taken apart for formatting, and whether its texts are
// known to be compact JSON. A format is known by its address and its text.
struct FormatInfo {
  const quar_core::CompiledFormat *lasting = nullptr;  // see lasting_format; null when none was had
  quar_core::CompiledFormat own;                       // used when there is no lasting one
  bool compact = false;
  // The format taken apart; holds its text too.
  const quar_core::CompiledFormat &compiled() const { return lasting ? *lasting : own; }

  // The keys last passed with this format and their lasting copies: a
  // call site passes the same literal key with its format every time (and
  // a format may serve two, as a pair of coordinates does), so a key is
  // found here without a lookup of its own while it cannot have changed.
  struct KeyMemo {
    const char *key = nullptr;
    const quar_audit::LastingText *kept = nullptr;
    uint64_t fixed = 0;  // see quar_core::text_unchanged
  };
  mutable KeyMemo keys[2];
  mutable uint8_t key_next = 0;  // the memo replaced next
  const quar_audit::LastingText *lasting_key(const char *k) const
  {
    for (const KeyMemo &m : keys)
      if (k == m.key && quar_core::text_unchanged(m.fixed))
        return m.kept;
    KeyMemo &m = keys[key_next];
    key_next ^= 1;
    m.kept = quar_audit::lasting_text(k, &m.fixed);
    m.key = k;
    return m.kept;
  }
};

const FormatInfo &format_info(const char *format)
{
  // Found by address, then one comparison of the text per call.
  using Cache = quar_audit::AddressCache<FormatInfo, 16>;
  thread_local Cache known;
  if (auto *slot = known.find(format, [&](const FormatInfo &info) {
        return std::strcmp(info.compiled().text().c_str(), format) == 0;
      }))
    return slot->value;
  // These may throw std::bad_alloc: the slot is then left for no address.
  auto &slot = known.place(format);
  slot.address = nullptr;
  FormatInfo &k = slot.value;
  k.compact = format_gives_compact_json(format);
  k.lasting = k.compact ? quar_audit::lasting_format(format) : nullptr;
  k.own = quar_core::CompiledFormat();
  if (!k.lasting)
    k.own.compile(format);
  slot.address = format;
  Cache::mark(slot);
  return k;
}

// A classifier's text as made: where it is and how long, and its format
// when it is formatted later.
struct MadeText {
  const char *ptr = "";
  uint32_t len = 0;
  const quar_core::CompiledFormat *later = nullptr;
};

// A text of a lasting compact format, kept without formatting it now:
// the format's own text when it has no conversions, else the arguments
// and room for the text (made's later set). False when it must be
// formatted at once; *ap may have been read from either way.
bool add_later(quar_auditentry *e, MadeText *made, const FormatInfo &info, va_list *ap)
{
  const quar_core::CompiledFormat *f = info.lasting;
  if (!f)
    return false;
  if (f->constant()) {
    made->ptr = f->text().c_str();
    made->len = text_length(f->text().size());
    e->outside += made->len;
    return true;
  }
  // The arguments and then the room for the text, in one stretch of the
  // arena, which keeps them only when the capture takes the arguments.
  const size_t arg_bytes = f->arg_count() * sizeof(quar_core::FormatArg);
  const size_t bound = f->capture_bound();
  auto *args = static_cast<quar_core::FormatArg *>(e->arena.aligned_space(arg_bytes + bound + 1));
  if (!f->capture(ap, args))
    return false;
  e->arena.commit_aligned(args, arg_bytes + bound + 1);
  char *room = reinterpret_cast<char *>(args) + arg_bytes;
  room[0] = '\0';
  made->later = f;
  made->ptr = room;
  made->len = 0;
  e->waiting.store(quar_auditentry::kWaiting, std::memory_order_relaxed);
  return true;
}

// The formatted text of format and ap, in the entry's arena: written in
// place when the quick formatter takes the format and the text fits in the
// arena's current block, else formatted aside and copied.
bool add_formatted(quar_auditentry *e, MadeText *made, const FormatInfo &info, const char *format, va_list ap)
{
  size_t length = 0;
  if (info.compiled().format(e->arena.cur(), e->arena.left(), &length, ap)) {
    made->ptr = e->arena.cur();  // no NUL inside: the quick formatter refuses one
    made->len = text_length(length);
    e->arena.commit(length + 1);
    return true;
  }
  return quar_core::with_formatted<256>(format, ap, [&](const char *formatted, size_t) {
    // A formatted NUL ends the text, as it would for any C reader.
    made->len = text_length(std::strlen(formatted));
    made->ptr = e->arena.add(formatted, made->len);
  });
}

} // namespace

namespace quar_audit {

size_t audit_entry_bytes(const quar_auditentry *e)
{
  constexpr size_t kObjectHeader = 32;  // the reference count's header and the allocator's
  return kObjectHeader + sizeof(quar_auditentry) + e->arena.heap_bytes() + e->classifiers.heap_bytes() +
         e->parts.heap_bytes() + e->trace.capacity();
}

const char *audit_entry_snapshot_device(const quar_auditentry *e, size_t index, bool *lasting)
{
  const quar_auditentry::Part *part = e ? e->part(true, index) : nullptr;
  *lasting = part && part->device.json_len != 0;
  return part ? part->device.ptr : nullptr;
}

void audit_entry_prefetch(const quar_auditentry *e)
{
  // The object and its first text block, where most entries keep everything.
  const char *p = reinterpret_cast<const char *>(e);
  for (size_t at = 0; at < sizeof(quar_auditentry); at += 64)
    __builtin_prefetch(p + at, 0, 3);
  // The release writes its reference count, which the pusher wrote last.
  quar_core::refo_prefetch_release(e);
}

// Every text of the line is one the entry keeps in its arena, so six
// times the arena's bytes bound them all (see json_string_bound); the rest
// is the line's fixed parts, numbers and separators.
size_t audit_entry_json_bound(const quar_auditentry *e)
{
  constexpr size_t kFixed = 128 + kTimeBytes + 2 * kIntBytes;  // names, brackets, time, type, subtype
  constexpr size_t kPerClassifier = 6;                         // ',' ':' and the quotes of key and value
  constexpr size_t kPerPart = 32 + kIntBytes;                  // ',{"device":"","retry":N}'
  return kFixed + 6 * e->arena.used() + e->outside + kPerClassifier * e->classifiers.size() +
         kPerPart * e->parts.size();
}

// Classifiers are written in the order added. Two with the same key are
// both written (still valid JSON; readers that load the object keep the
// last), so that nothing added is lost.
char *audit_entry_write_json(char *out, const quar_auditentry *e, bool warn)
{
  out = write_literal(out, "{\"time\":\"");
  out = write_time(out, e->when);
  out = write_literal(out, "\",\"device\":");
  out = write_text(out, e->device);
  out = write_literal(out, ",\"type\":");
  out = write_int(out, e->type);
  out = write_literal(out, ",\"subtype\":");
  out = write_int(out, e->subtype);
  out = write_literal(out, ",\"id\":");
  out = write_text(out, e->id);
  out = write_literal(out, ",\"classifiers\":{");
  for (size_t i = 0; i < e->classifiers.size(); ++i) {
    const auto &c = e->classifiers[i];
    if (i > 0)
      *out++ = ',';
    out = write_text(out, c.key);
    *out++ = ':';
    if (c.later) {
      // Formatted here, from the arguments: the room kept for the text in
      // the arena is counted in the bound.
      size_t length = 0;
      if (c.later->format_captured(out, c.room(), &length, c.args()))
        out += length;
      else
        out = write_literal(out, "null");  // cannot happen: the room is the capture's bound
    } else if (c.json) {
      quar_core::copy_short(out, c.compact.ptr, c.compact.len);
      out += c.compact.len;
    } else {
      out = write_text(out, c.text);
      if (warn)
        HOST_LOG(QUAR_LOG_WARNING, "Audit classifier '%s' of device '%s' is not JSON, written as a string: %s\n", c.key.ptr,
                   e->device.ptr, c.text.ptr);
    }
  }
  out = write_literal(out, "},\"witnesses\":[");
  bool first = true;
  for (size_t i = 0; i < e->parts.size(); ++i) {
    const auto &p = e->parts[i];
    if (p.snapshot)
      continue;
    if (!first)
      *out++ = ',';
    first = false;
    out = write_text(out, p.device);
  }
  out = write_literal(out, "],\"snapshots\":[");
  first = true;
  for (size_t i = 0; i < e->parts.size(); ++i) {
    const auto &p = e->parts[i];
    if (!p.snapshot)
      continue;
    if (!first)
      *out++ = ',';
    first = false;
    out = write_literal(out, "{\"device\":");
    out = write_text(out, p.device);
    out = write_literal(out, ",\"retry\":");
    out = write_int(out, p.retry);
    *out++ = '}';
  }
  return write_literal(out, "]}");
}

void audit_entry_append_json(std::string &out, const quar_auditentry *e, bool warn)
{
  const size_t at = out.size();
  out.resize(at + audit_entry_json_bound(e));
  char *end = audit_entry_write_json(out.data() + at, e, warn);
  out.resize(static_cast<size_t>(end - out.data()));
}

} // namespace quar_audit

struct quar_auditentry *quar_auditentry_alloc2(const char *device_id, int type, int subtype, const char *id,
                                               struct timeval when)
{
  // Entries come from a pool: the writer's releases hand their blocks
  // back to the threads that make entries, a batch at a time.
  // (Without memory for the pool itself, entries are allocated one by one.)
  static quar_core::RefoPool *const pool = quar_core::refo_pool_create(sizeof(quar_auditentry), kPooledEntries);
  void *mem = pool ? quar_core::refo_pool_alloc(pool, destroy_entry, "audit entry", QUAR_LOCATION)
                   : __refo_alloc(sizeof(quar_auditentry), destroy_entry, 0, "audit entry", QUAR_LOCATION);
  if (!mem)
    return nullptr;
  quar_auditentry *entry = new (mem) quar_auditentry;  // every member has its initial value
  try {
    entry->device = entry->add_lasting(device_id);
    entry->id = entry->add(id);
  } catch (const std::bad_alloc &) {
    // Construction itself cannot throw, only the copies: the object is
    // whole, and the release runs its destructor.
    HOST_LOG(QUAR_LOG_WARNING, "Out of memory for an audit entry of device '%s'\n", device_id ? device_id : "");
    __refo_ref(mem, -1, "audit entry", QUAR_LOCATION);
    return nullptr;
  }
  entry->type = type;
  entry->subtype = subtype;
  entry->when = when;
  return entry;
}

int quar_auditentry_add_classifier2(struct quar_auditentry *entry, const char *key, const char *format, ...)
{
  if (!entry || !key || !format) {
    HOST_LOG(QUAR_LOG_WARNING, "Audit classifier without %s ignored\n", !entry ? "entry" : !key ? "key" : "format");
    return -1;
  }
  try {
    const FormatInfo &info = format_info(format);
    const Text key_text = entry->add_kept(key, info.lasting_key(key));
    MadeText made;
    va_list ap;
    va_start(ap, format);
    bool formatted = add_later(entry, &made, info, &ap);
    va_end(ap);
    if (!formatted) {
      va_start(ap, format);  // the arguments again, from the first
      formatted = add_formatted(entry, &made, info, format, ap);
      va_end(ap);
    }
    if (!formatted) {
      HOST_LOG(QUAR_LOG_WARNING, "Audit classifier '%s': cannot format '%s'\n", key, format);
      return -1;
    }
    // A text from a format known to give compact JSON needs no check; any
    // other is checked once, and only one with whitespace between its
    // tokens is compacted into a copy.
    bool already_compact = true;
    const bool json = info.compact || quar_audit::json_check(made.ptr, made.len, &already_compact);
    const char *compact = made.ptr;
    uint32_t compact_len = made.len;
    if (json && !already_compact) {
      thread_local std::string minified;
      minified.clear();
      quar_audit::json_minify(made.ptr, made.len, minified);
      compact = entry->arena.add(minified.data(), minified.size());
      compact_len = text_length(minified.size());
    }
    // Added whole at the end: a failure adds nothing.
    entry->classifiers.add([&](quar_auditentry::Classifier &c) {
      c.key = key_text;
      c.text.ptr = made.ptr;
      c.text.len = made.len;
      c.compact.ptr = compact;
      c.compact.len = compact_len;
      c.later = made.later;
      c.json = json;
    });
  } catch (const std::bad_alloc &) {
    HOST_LOG(QUAR_LOG_WARNING, "Out of memory for audit classifier '%s'\n", key);
    return -1;
  }
  return 0;
}

namespace {

int add_part(quar_auditentry *entry, const char *device_id, bool snapshot, int retry, const char *what)
{
  if (!entry || !device_id) {
    HOST_LOG(QUAR_LOG_WARNING, "Audit %s without %s ignored\n", what, !entry ? "entry" : "device id");
    return -1;
  }
  try {
    const Text device = entry->add_lasting(device_id);
    entry->parts.add([&](quar_auditentry::Part &part) {
      part.device = device;
      part.retry = retry;
      part.snapshot = snapshot;
    });
  } catch (const std::bad_alloc &) {
    HOST_LOG(QUAR_LOG_WARNING, "Out of memory for audit %s '%s'\n", what, device_id);
    return -1;
  }
  ++(snapshot ? entry->snapshots : entry->witnesses);
  return 0;
}

} // namespace

int quar_auditentry_add_witness(struct quar_auditentry *entry, const char *device_id)
{
  return add_part(entry, device_id, false, 0, "witness");
}

int quar_auditentry_add_snapshot_w_retry(struct quar_auditentry *entry, const char *device_id, int retry)
{
  return add_part(entry, device_id, true, retry, "snapshot request");
}

const char *quar_auditentry_device(const struct quar_auditentry *entry)
{
  return entry ? entry->device.ptr : nullptr;
}
int quar_auditentry_type(const struct quar_auditentry *entry) { return entry ? entry->type : 0; }
int quar_auditentry_subtype(const struct quar_auditentry *entry) { return entry ? entry->subtype : 0; }
const char *quar_auditentry_id(const struct quar_auditentry *entry) { return entry ? entry->id.ptr : nullptr; }
struct timeval quar_auditentry_time(const struct quar_auditentry *entry) { return entry ? entry->when : timeval{}; }

size_t quar_auditentry_classifier_count(const struct quar_auditentry *entry)
{
  return entry ? entry->classifiers.size() : 0;
}

const char *quar_auditentry_classifier_key(const struct quar_auditentry *entry, size_t index)
{
  return entry && index < entry->classifiers.size() ? entry->classifiers[index].key.ptr : nullptr;
}

const char *quar_auditentry_classifier_value(const struct quar_auditentry *entry, size_t index)
{
  if (!entry || index >= entry->classifiers.size())
    return nullptr;
  entry->settle();
  return entry->classifiers[index].text.ptr;
}

size_t quar_auditentry_witness_count(const struct quar_auditentry *entry) { return entry ? entry->witnesses : 0; }

const char *quar_auditentry_witness(const struct quar_auditentry *entry, size_t index)
{
  const quar_auditentry::Part *part = entry ? entry->part(false, index) : nullptr;
  return part ? part->device.ptr : nullptr;
}

size_t quar_auditentry_snapshot_count(const struct quar_auditentry *entry) { return entry ? entry->snapshots : 0; }

const char *quar_auditentry_snapshot_device(const struct quar_auditentry *entry, size_t index)
{
  bool lasting = false;
  return quar_audit::audit_entry_snapshot_device(entry, index, &lasting);
}

int quar_auditentry_snapshot_retry(const struct quar_auditentry *entry, size_t index)
{
  const quar_auditentry::Part *part = entry ? entry->part(true, index) : nullptr;
  return part ? part->retry : -1;
}

const char *quar_auditentry_trace(const struct quar_auditentry *entry)
{
  if (!entry)
    return nullptr;
  try {
    if (entry->trace_parts != entry->parts.size()) {
      std::string &trace = entry->trace;
      trace.clear();
      for (size_t i = 0; i < entry->parts.size(); ++i) {
        const auto &p = entry->parts[i];
        if (!trace.empty())
          trace += ' ';
        trace += p.snapshot ? "S:" : "W:";
        trace += p.device.ptr;
        if (p.snapshot) {
          trace += ':';
          trace += std::to_string(p.retry);
        }
      }
      entry->trace_parts = entry->parts.size();
    }
  } catch (const std::bad_alloc &) {
    return "";
  }
  return entry->trace.c_str();
}

char *quar_auditentry_to_json(const struct quar_auditentry *entry)
{
  if (!entry)
    return nullptr;
  try {
    std::string line;
    line.reserve(512);
    quar_audit::audit_entry_append_json(line, entry, true);
    char *copy = static_cast<char *>(__quar_calloc(1, line.size() + 1, QUAR_LOCATION));
    if (copy)
      std::memcpy(copy, line.data(), line.size());
    return copy;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
