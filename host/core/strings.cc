// Growable text buffers: formatted append or replace, growing the single
// allocation geometrically, capped or fixed on request.
#include "quar/strings.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/host_log.h"

namespace {

// Resizes *buf to capacity bytes of storage; false (buffer untouched) on failure.
bool resize(struct quar_str **buf, size_t capacity)
{
  if (capacity > SIZE_MAX - sizeof(struct quar_str))
    return false;
  void *moved = __quar_realloc(*buf, sizeof(struct quar_str) + capacity, QUAR_LOCATION);
  if (!moved)
    return false;
  *buf = static_cast<struct quar_str *>(moved);
  (*buf)->capacity = capacity;
  return true;
}

// The storage to grow to for needed bytes: at least double, within the cap (0 = none).
size_t grown_capacity(size_t current, size_t needed, size_t cap)
{
  size_t target = current > SIZE_MAX / 2 ? SIZE_MAX : current * 2;
  if (target < needed)
    target = needed;
  if (cap > 0 && target > cap)
    target = cap;
  return target;
}

} // namespace

int __quar_str_helper(struct quar_str **buf, ssize_t max_length, int append, const char *format, va_list ap)
{
  if (!buf || !*buf || !format) {
    HOST_LOG(QUAR_LOG_ERROR, "No text buffer or format given\n");
    return -1;
  }
  struct quar_str *str = *buf;
  if (str->capacity == 0)
    return -1; // not a buffer from quar_str_create
  size_t offset = append ? str->length : 0;
  if (offset >= str->capacity)
    offset = str->capacity - 1;

  int n;
  if (append) {
    // Formatting into the free space leaves the current text intact.
    va_list copy;
    va_copy(copy, ap);
    n = std::vsnprintf(quar_str_text(str) + offset, str->capacity - offset, format, copy);
    va_end(copy);
  } else {
    // Measure first so that a failed grow keeps the text as it was.
    va_list copy;
    va_copy(copy, ap);
    n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < str->capacity) {
      va_copy(copy, ap);
      std::vsnprintf(quar_str_text(str), str->capacity, format, copy);
      va_end(copy);
    }
  }
  if (n < 0) {
    quar_str_text(str)[str->length < str->capacity ? str->length : str->capacity - 1] = '\0';
    HOST_LOG(QUAR_LOG_ERROR, "Cannot format text: %s\n", format);
    return -1;
  }

  size_t needed = offset + static_cast<size_t>(n) + 1;
  if (needed <= str->capacity) {
    str->length = needed - 1;
    return static_cast<int>(str->length);
  }

  if (max_length != -1) {
    size_t cap = max_length > 0 ? static_cast<size_t>(max_length) : 0;
    if (cap == 0 || cap > str->capacity) {
      if (!resize(buf, grown_capacity(str->capacity, needed, cap))) {
        quar_str_text(str)[str->length < str->capacity ? str->length : str->capacity - 1] = '\0';
        HOST_LOG(QUAR_LOG_ERROR, "Cannot grow a text buffer to %zu bytes\n", needed);
        return -1;
      }
      str = *buf;
    }
  }

  // Format (again) into what the storage now holds; the text is cut when it still does not fit.
  va_list copy;
  va_copy(copy, ap);
  std::vsnprintf(quar_str_text(str) + offset, str->capacity - offset, format, copy);
  va_end(copy);
  str->length = needed <= str->capacity ? needed - 1 : str->capacity - 1;
  return static_cast<int>(str->length);
}
