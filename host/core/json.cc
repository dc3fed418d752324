// JSON values over jansson: a quar_json is a json_t, and the type codes match.
#include "quar/json.h"

#include <jansson.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/host_log.h"
#include "core/json_text.h"
#include "core/loaded_text.h"
#include "quar/memory.h"

static_assert(JSON_OBJECT == QUAR_JSON_OBJECT && JSON_ARRAY == QUAR_JSON_ARRAY && JSON_STRING == QUAR_JSON_STRING &&
                  JSON_INTEGER == QUAR_JSON_INTEGER && JSON_REAL == QUAR_JSON_REAL && JSON_TRUE == QUAR_JSON_TRUE &&
                  JSON_FALSE == QUAR_JSON_FALSE && JSON_NULL == QUAR_JSON_NULL,
              "type codes follow jansson's");

namespace {

json_t *raw(const quar_json *value) { return reinterpret_cast<json_t *>(const_cast<quar_json *>(value)); }

void set_error(struct quar_json_error *error, int line, int column, const char *text)
{
  if (!error)
    return;
  error->line = line;
  error->column = column;
  std::snprintf(error->text, sizeof error->text, "%s", text);
}

// The shortest text that reads back as the same double, and still reads as a real.
void write_real(std::string &out, double value)
{
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<size_t>(result.ptr - buf));
  out += text;
  if (text.find_first_of(".eE") == std::string_view::npos)
    out += ".0";
}

// Compact JSON text; reals in their shortest exact form, object keys in order.
void write_value(std::string &out, json_t *value)
{
  switch (json_typeof(value)) {
  case JSON_OBJECT: {
    out += '{';
    const char *key;
    json_t *member;
    bool first = true;
    json_object_foreach(value, key, member)
    {
      if (!first)
        out += ',';
      first = false;
      quar_core::json_append_string(out, key, std::strlen(key));
      out += ':';
      write_value(out, member);
    }
    out += '}';
    break;
  }
  case JSON_ARRAY: {
    out += '[';
    for (size_t i = 0; i < json_array_size(value); ++i) {
      if (i)
        out += ',';
      write_value(out, json_array_get(value, i));
    }
    out += ']';
    break;
  }
  case JSON_STRING:
    quar_core::json_append_string(out, json_string_value(value), json_string_length(value));
    break;
  case JSON_INTEGER:
    out += std::to_string(static_cast<long long>(json_integer_value(value)));
    break;
  case JSON_REAL:
    write_real(out, json_real_value(value));
    break;
  case JSON_TRUE:
    out += "true";
    break;
  case JSON_FALSE:
    out += "false";
    break;
  case JSON_NULL:
    out += "null";
    break;
  }
}

// Calls fn for each string of value that the API reaches (arrays and
// their elements), at most max of them; false when there were more.
template <class Fn>
bool each_string(json_t *value, size_t &max, Fn fn)
{
  if (json_is_string(value)) {
    if (max == 0)
      return false;
    --max;
    fn(json_string_value(value));
    return true;
  }
  if (json_is_array(value))
    for (size_t i = 0; i < json_array_size(value); ++i)
      if (!each_string(json_array_get(value, i), max, fn))
        return false;
  return true;
}

// The last texts this thread loaded and their values. No call of this API
// changes a value, so an identical text may be answered with a new
// reference to the value loaded before (drivers look up the same attribute
// for every event). Each entry holds one reference; a thread's entries are
// released when it ends. The strings of a kept value are held unchanged
// for the thread (hold_text) while the value is kept, so that what the
// audit entries learn of a name passed from it needs no comparison.
class LoadCache {
 public:
  static constexpr size_t kEntries = 4;
  static constexpr size_t kMaxText = 4096;
  static constexpr size_t kHeldStrings = 16;  // strings held per value at most

  ~LoadCache()
  {
    for (Entry &e : entries_)
      drop(e);
  }

  json_t *find(const char *text, size_t length)
  {
    for (Entry &e : entries_)
      if (e.value && e.text.size() == length && std::memcmp(e.text.data(), text, length) == 0)
        return json_incref(e.value);
    return nullptr;
  }

  void keep(const char *text, size_t length, json_t *value)
  {
    if (length > kMaxText)
      return;
    Entry &e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    drop(e);
    try {
      e.text.assign(text, length);
    } catch (const std::bad_alloc &) {
      return;
    }
    e.value = json_incref(value);
    size_t max = kHeldStrings;
    each_string(value, max, [&](const char *string) {
      try {
        quar_core::hold_text(string);
        e.held.push_back(string);
      } catch (const std::bad_alloc &) {
        quar_core::drop_held_text(string);  // not held after all
      }
    });
  }

 private:
  struct Entry {
    std::string text;
    json_t *value = nullptr;
    std::vector<const char *> held;  // strings of value held for the thread
  };
  // Lets go of e's value; its strings are dropped first.
  static void drop(Entry &e)
  {
    for (const char *string : e.held)
      quar_core::drop_held_text(string);
    e.held.clear();
    if (e.value)
      json_decref(e.value);
    e.value = nullptr;
  }
  Entry entries_[kEntries];
  size_t next_ = 0;
};

thread_local LoadCache t_load_cache;

} // namespace

quar_json *quar_json_load_string(const char *text, struct quar_json_error *error)
{
  if (!text) {
    set_error(error, 0, 0, "no text");
    return nullptr;
  }
  const size_t length = std::strlen(text);
  if (json_t *cached = t_load_cache.find(text, length)) {
    set_error(error, 0, 0, "");
    return reinterpret_cast<quar_json *>(cached);
  }
  json_error_t parse_error;
  json_t *value = json_loads(text, JSON_DECODE_ANY, &parse_error);
  if (!value) {
    set_error(error, parse_error.line, parse_error.column, parse_error.text);
    return nullptr;
  }
  t_load_cache.keep(text, length, value);
  set_error(error, 0, 0, "");
  return reinterpret_cast<quar_json *>(value);
}

int quar_json_typeof(const quar_json *value) { return value ? static_cast<int>(json_typeof(raw(value))) : -1; }

size_t quar_json_array_size(const quar_json *array) { return array ? json_array_size(raw(array)) : 0; }

quar_json *quar_json_array_get(const quar_json *array, size_t index)
{
  return array ? reinterpret_cast<quar_json *>(json_array_get(raw(array), index)) : nullptr;
}

double quar_json_real_get(const quar_json *value)
{
  json_t *v = raw(value);
  if (json_is_real(v))
    return json_real_value(v);
  if (json_is_integer(v))
    return static_cast<double>(json_integer_value(v));
  return 0.0;
}

const char *quar_json_string_get(const quar_json *value)
{
  json_t *v = raw(value);
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

char *quar_json_dump(const quar_json *value)
{
  if (!value)
    return nullptr;
  std::string text;
  try {
    write_value(text, raw(value));
  } catch (const std::bad_alloc &) {
    HOST_LOG(QUAR_LOG_ERROR, "Cannot write a JSON value as text: out of memory\n");
    return nullptr;
  }
  return __quar_strdup(text.c_str(), QUAR_LOCATION);
}

void quar_json_unref(quar_json *value)
{
  if (value)
    json_decref(raw(value));
}
