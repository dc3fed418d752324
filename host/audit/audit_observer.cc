// Audit observers: the list the audit log's push calls, and the view of a
// pushed entry that observers read.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "audit/audit_internal.h"
#include "audit/audit_observer.h"

namespace quar_audit {

// Hands a pushed audit entry to the registered observers, in order, under a shared lock, and lets
// them read it through a short-lived view. Adding and removing take the same lock exclusively and
// then store the new list size in this counter, so a pusher can see that nobody listens without
// touching the lock. The view reads the entry through its accessor functions. For JSON classifiers
// it goes from the key lookup to a small scanner and, for numbers, on to a strict number parser.
std::atomic<int> audit_observer_count{0};

namespace {

struct ObserverList {
  // Shared while observers are called (pushers on many threads at once),
  // exclusive while the list changes, so a removal waits for running calls.
  std::shared_mutex mutex;
  // Not owned: the list never deletes an observer, so it must be removed before it is destroyed.
  // add_audit_observer keeps null and duplicate pointers out.
  std::vector<AuditObserver *> observers;
};

// Never destroyed: devices may push while the process exits.
ObserverList &the_list()
{
  // Initialization of a local static runs once even when several threads arrive here together.
  static ObserverList *list = new ObserverList;
  return *list;
}

// A small reader over JSON text: enough to find one member of an object.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void skip_blanks()
  {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Consumes c if it is the next character after blanks. On a mismatch only the blanks are
  // consumed, so another token can be tried at the same place.
  bool take(char c)
  {
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek()
  {
    skip_blanks();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // A string token, unescaped into out when out is not null.
  bool string(std::string *out)
  {
    if (!take('"'))
      return false;
    while (i_ < s_.size()) {
      // Plain characters up to the next quote or backslash, at once.
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\')
        ++run;
      // With a null out the token is still checked and stepped over, which is how value() skips
      // strings.
      if (out)
        out->append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size())
        return false;
      if (s_[i_++] == '"')
        return true;
      if (i_ >= s_.size())
        return false;
      char e = s_[i_++];
      switch (e) {
      case '"': case '\\': case '/': if (out) *out += e; break;
      case 'b': if (out) *out += '\b'; break;
      case 'f': if (out) *out += '\f'; break;
      case 'n': if (out) *out += '\n'; break;
      case 'r': if (out) *out += '\r'; break;
      case 't': if (out) *out += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(&cp))
          return false;
        if (cp >= 0xd800 && cp < 0xdc00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
          i_ += 2;
          unsigned low = 0;
          if (!hex4(&low) || low < 0xdc00 || low >= 0xe000)
            return false;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        if (out)
          append_utf8(*out, cp);
        break;
      }
      default:
        return false;
      }
    }
    return false;
  }
  // Skips one value of any kind; its text (as written) in *raw.
  bool value(std::string_view *raw)
  {
    skip_blanks();
    const size_t from = i_;
    if (i_ >= s_.size())
      return false;
    char c = s_[i_];
    if (c == '"') {
      if (!string(nullptr))
        return false;
    } else if (c == '{' || c == '[') {
      // Nesting is followed with a counter instead of recursion, so deep input cannot exhaust the
      // stack. The first pass counts the opening bracket itself.
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        // Strings are stepped over as whole tokens, so brackets inside them do not count:
        // {"a":"}"} ends at its last character.
        if (d == '"') {
          if (!string(nullptr))
            return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[')
          ++depth;
        else if ((d == '}' || d == ']') && --depth == 0)
          break;
      }
      // The text ended before the outermost bracket was closed.
      if (depth != 0)
        return false;
    } else {
      // A number or a word runs up to a comma, a closing bracket or a blank; its spelling is not
      // checked here.
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
             s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r')
        ++i_;
      // Nothing stood where a value was due, as in {"a":,}. Failing here also means that a
      // successful call never yields an empty raw text.
      if (i_ == from)
        return false;
    }
    *raw = s_.substr(from, i_ - from);
    return true;
  }

 private:
  // Reads exactly four hex digits, each shifting the earlier ones up by four bits: 00e9 gives
  // 0xe9. *cp is set only on success.
  bool hex4(unsigned *cp)
  {
    if (i_ + 4 > s_.size())
      return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<unsigned>(h - 'A' + 10);
      else
        return false;
    }
    *cp = v;
    return true;
  }
  // Writes one to four bytes depending on the size of cp, six bits in each continuation byte. 0xe9
  // becomes 0xc3 (0xc0 | 3) and 0xa9 (0x80 | 0x29).
  static void append_utf8(std::string &out, unsigned cp)
  {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

} // namespace

// Walks the top-level members until the key matches. In {"unit":"m","value":12.5} it skips "m",
// takes the comma and returns 12.5. A "value" inside a nested object is skipped with that object,
// the first match wins, and text after it is not examined. When the match is a broken string, the
// call returns false with part of it possibly left in *value.
bool json_object_value_member(std::string_view text, std::string *value)
{
  Scanner scan(text);
  if (!scan.take('{'))
    return false;
  if (scan.take('}'))
    return false;
  for (;;) {
    std::string key;
    if (!scan.string(&key) || !scan.take(':'))
      return false;
    // The key was unescaped first, so an escaped spelling of the same name matches too.
    if (key == "value") {
      if (scan.peek() == '"') {
        value->clear();
        return scan.string(value);
      }
      // raw has at least one character when value() succeeds, so front() is valid. Objects and
      // arrays are refused, as callers expect a plain value.
      std::string_view raw;
      if (!scan.value(&raw) || raw.front() == '{' || raw.front() == '[')
        return false;
      value->assign(raw);
      return true;
    }
    std::string_view skipped;
    if (!scan.value(&skipped))
      return false;
    if (scan.take(','))
      continue;
    return false;
  }
}

bool parse_finite_number(std::string_view text, double *value)
{
  if (text.empty())
    return false;
  const char *first = text.data();
  const char *last = first + text.size();
  if (*first == '+')
    return false;
  double v = 0;
  // Takes fixed and exponent notation, with a point as decimal separator whatever the locale.
  // Trailing characters leave end short of last, an out-of-range number sets error, and "inf" or
  // "nan" parse but fail the finite test. *value is untouched on failure.
  auto [end, error] = std::from_chars(first, last, v, std::chars_format::general);
  if (error != std::errc() || end != last || !std::isfinite(v))
    return false;
  *value = v;
  return true;
}

AuditObserver::~AuditObserver() = default;

void add_audit_observer(AuditObserver *observer)
{
  if (!observer)
    return;
  ObserverList &list = the_list();
  std::unique_lock<std::shared_mutex> lock(list.mutex);
  if (std::find(list.observers.begin(), list.observers.end(), observer) != list.observers.end())
    return;
  list.observers.push_back(observer);
  // Stored under the lock so that the count follows the list. Relaxed order is enough because
  // notify_audit_observers takes the lock before it reads the list; a racing reader may briefly
  // see the old count.
  audit_observer_count.store(static_cast<int>(list.observers.size()), std::memory_order_relaxed);
}

void remove_audit_observer(AuditObserver *observer)
{
  ObserverList &list = the_list();
  // Waits until running notifications release their shared locks. Called from inside audit_pushed
  // it would wait for its own thread.
  std::unique_lock<std::shared_mutex> lock(list.mutex);
  auto it = std::find(list.observers.begin(), list.observers.end(), observer);
  if (it == list.observers.end())
    return;
  list.observers.erase(it);
  audit_observer_count.store(static_cast<int>(list.observers.size()), std::memory_order_relaxed);
}

void notify_audit_observers(const quar_auditentry *entry)
{
  ObserverList &list = the_list();
  // One view per push, on this thread's stack, so its cached JSON line needs no lock: observers
  // are called one after another.
  PushedEntry view(entry);
  std::shared_lock<std::shared_mutex> lock(list.mutex);
  for (AuditObserver *observer : list.observers)
    observer->audit_pushed(view);
}

const char *PushedEntry::device() const { return quar_auditentry_device(entry_); }
const char *PushedEntry::id() const { return quar_auditentry_id(entry_); }
int PushedEntry::type() const { return quar_auditentry_type(entry_); }
int PushedEntry::subtype() const { return quar_auditentry_subtype(entry_); }
timeval PushedEntry::time() const { return quar_auditentry_time(entry_); }

long long PushedEntry::time_ms() const
{
  const timeval t = time();
  // Widened before multiplying so that a narrower time_t cannot overflow. 1700000000 s and 123456
  // us give 1700000000123; the rest of the microseconds is dropped.
  return static_cast<long long>(t.tv_sec) * 1000 + static_cast<long long>(t.tv_usec) / 1000;
}

size_t PushedEntry::classifier_count() const { return quar_auditentry_classifier_count(entry_); }
const char *PushedEntry::classifier_key(size_t index) const { return quar_auditentry_classifier_key(entry_, index); }
const char *PushedEntry::classifier_text(size_t index) const
{
  return quar_auditentry_classifier_value(entry_, index);
}

const char *PushedEntry::classifier(const char *key) const
{
  if (!key)
    return nullptr;
  const size_t n = classifier_count();
  for (size_t i = 0; i < n; ++i) {
    const char *k = classifier_key(i);
    // Entries without a key are passed over, since strcmp must not be given null.
    if (k && std::strcmp(k, key) == 0)
      return classifier_text(i);
  }
  return nullptr;
}

bool PushedEntry::classifier_value(const char *key, std::string *value) const
{
  const char *text = classifier(key);
  // The null test has to come first: a string_view cannot be built from a null pointer.
  return text && json_object_value_member(text, value);
}

bool PushedEntry::classifier_number(const char *key, double *value) const
{
  std::string text;
  // true, false and null pass the first step as plain text and are then refused by the number
  // parser.
  return classifier_value(key, &text) && parse_finite_number(text, value);
}

size_t PushedEntry::witness_count() const { return quar_auditentry_witness_count(entry_); }
const char *PushedEntry::witness(size_t index) const { return quar_auditentry_witness(entry_, index); }
size_t PushedEntry::snapshot_count() const { return quar_auditentry_snapshot_count(entry_); }
const char *PushedEntry::snapshot_device(size_t index) const
{
  return quar_auditentry_snapshot_device(entry_, index);
}
const char *PushedEntry::snapshot_device(size_t index, bool *lasting) const
{
  return audit_entry_snapshot_device(entry_, index, lasting);
}
int PushedEntry::snapshot_retry(size_t index) const { return quar_auditentry_snapshot_retry(entry_, index); }

const std::string &PushedEntry::json_line() const
{
  if (!line_built_) {
    // Set before building, so a build that ran out of memory is not tried again and later
    // observers of this push get the same empty line.
    line_built_ = true;
    try {
      line_.reserve(512);
      audit_entry_append_json(line_, entry_, false);
    } catch (const std::bad_alloc &) {
      line_.clear();  // no memory: observers see an empty line
    }
  }
  return line_;
}

} // namespace quar_audit
