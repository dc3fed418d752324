// JSON values over jansson: a quar_json is a json_t, and the type codes match.
#include "quar/json.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core_internal.h"
#include "quar/memory.h"

// Wraps jansson so that callers handle only quar_json pointers, which are cast to json_t and back
// with no object in between. Lifetime stays with jansson's reference counts: a loaded value starts
// with one reference, which quar_json_unref gives up. Type codes pass through as plain numbers,
// hence the compile-time check.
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

} // namespace

quar_json *quar_json_load_string(const char *text, struct quar_json_error *error)
{
  if (!text) {
    set_error(error, 0, 0, "no text");
    return nullptr;
  }
  json_error_t parse_error;
  // JSON_DECODE_ANY also accepts a bare value such as 42 at the top level, not just an object or
  // array.
  json_t *value = json_loads(text, JSON_DECODE_ANY, &parse_error);
  if (!value) {
    set_error(error, parse_error.line, parse_error.column, parse_error.text);
    return nullptr;
  }
  set_error(error, 0, 0, "");
  return reinterpret_cast<quar_json *>(value);
}

int quar_json_typeof(const quar_json *value) { return value ? static_cast<int>(json_typeof(raw(value))) : -1; }

size_t quar_json_array_size(const quar_json *array) { return array ? json_array_size(raw(array)) : 0; }

// The element is borrowed from the array, so the caller must not unreference it. An index past the
// end gives null.
quar_json *quar_json_array_get(const quar_json *array, size_t index)
{
  return array ? reinterpret_cast<quar_json *>(json_array_get(raw(array), index)) : nullptr;
}

// Integers convert, so 5 reads as 5.0. Null and other types give 0.0, the same as a real zero.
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
  char *text = json_dumps(raw(value), JSON_COMPACT | JSON_ENCODE_ANY);
  if (!text) {
    CORE_LOG(QUAR_LOG_ERROR, "Cannot write a JSON value as text\n");
    return nullptr;
  }
  // The caller gets a copy from the quar allocator, while jansson's own buffer goes back through
  // free.
  char *copy = __quar_strdup(text, QUAR_LOCATION);
  std::free(text);
  return copy;
}

void quar_json_unref(quar_json *value)
{
  if (value)
    json_decref(raw(value));
}
