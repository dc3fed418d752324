/*
 * quar host API: growable text buffers.
 *
 * A quar_str is one allocation: a small header and the text storage after
 * it. It is created with a capacity, grows as text is appended (which may
 * move it: appends take the buffer's address) and is freed with __quar_free
 * by whoever owns it.
 */
#ifndef QUAR_STRINGS_H
#define QUAR_STRINGS_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include "quar/api.h"
#include "quar/memory.h"

QUAR_BEGIN_DECLS

struct quar_str {
  size_t capacity; /* bytes of text storage after the header, terminator included */
  size_t length;   /* bytes of text, terminator excluded */
  /* the text storage follows the header; see quar_str_text */
};

/* The text storage of a buffer: always terminated. */
static inline char *quar_str_text(struct quar_str *buf) { return (char *)(buf + 1); }

/* An empty buffer with capacity bytes of storage (at least 1), from
 * __quar_calloc with the caller's location. NULL on failure. */
static inline struct quar_str *_quar_str_create(size_t capacity, const char *file, int line, const char *function)
{
  struct quar_str *buf;
  if (capacity == 0)
    capacity = 1;
  buf = (struct quar_str *)__quar_calloc(1, sizeof(struct quar_str) + capacity, file, line, function);
  if (buf)
    buf->capacity = capacity;
  return buf;
}
#define quar_str_create(capacity) _quar_str_create((capacity), QUAR_LOCATION)

/*
 * Formats into *buf: appends when append is non-zero, else replaces the
 * text. max_length 0 lets the buffer grow as needed; a positive max_length
 * caps the storage at that many bytes, cutting the text; -1 never grows it.
 * Returns the text length after the call, or -1 when growing failed (the
 * buffer then keeps its text as it was before the call).
 */
QUAR_API int __quar_str_helper(struct quar_str **buf, ssize_t max_length, int append, const char *format,
                               va_list ap) QUAR_PRINTF(4, 0);

static inline int quar_str_append_va(struct quar_str **buf, ssize_t max_length, const char *format, va_list ap)
    QUAR_PRINTF(3, 0);
static inline int quar_str_append_va(struct quar_str **buf, ssize_t max_length, const char *format, va_list ap)
{
  return __quar_str_helper(buf, max_length, 1, format, ap);
}

static inline int quar_str_append(struct quar_str **buf, ssize_t max_length, const char *format, ...)
    QUAR_PRINTF(3, 4);
static inline int quar_str_append(struct quar_str **buf, ssize_t max_length, const char *format, ...)
{
  int result;
  va_list ap;
  va_start(ap, format);
  result = __quar_str_helper(buf, max_length, 1, format, ap);
  va_end(ap);
  return result;
}

static inline int quar_str_set(struct quar_str **buf, ssize_t max_length, const char *format, ...)
    QUAR_PRINTF(3, 4);
static inline int quar_str_set(struct quar_str **buf, ssize_t max_length, const char *format, ...)
{
  int result;
  va_list ap;
  va_start(ap, format);
  result = __quar_str_helper(buf, max_length, 0, format, ap);
  va_end(ap);
  return result;
}

/* The text (terminated) and its length; "" and 0 for a NULL buffer. */
static inline const char *quar_str_buffer(const struct quar_str *buf)
{
  return buf ? (const char *)(buf + 1) : "";
}
static inline size_t quar_str_strlen(const struct quar_str *buf) { return buf ? buf->length : 0; }
static inline size_t quar_str_size(const struct quar_str *buf) { return buf ? buf->capacity : 0; }

/* Empties the text, keeping the storage. */
static inline void quar_str_reset(struct quar_str *buf)
{
  if (buf) {
    buf->length = 0;
    quar_str_text(buf)[0] = '\0';
  }
}

QUAR_END_DECLS

#endif /* QUAR_STRINGS_H */
