/*
 * quar host API: string fields.
 *
 * A record with string fields keeps their texts in pools that belong to the
 * record's field manager. Every field always points at a terminated text
 * ("" when unset) whose storage size (terminator included) is recorded just
 * before it. Setting a field writes in place when the storage is big
 * enough, else grows it in place, else takes new space and releases the old.
 */
#ifndef QUAR_STRINGFIELDS_H
#define QUAR_STRINGFIELDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

typedef const char *quar_string_field;

struct quar_string_field_pool; /* host-private */

struct quar_string_field_mgr {
  struct quar_string_field_pool *pool; /* newest pool; older ones chain behind it */
  quar_string_field last_alloc;        /* the storage handed out last, which may grow in place */
};

/* The text of every unset field: storage size 0. */
QUAR_API extern quar_string_field const __quar_string_field_empty;

/* Storage size of a field's text, terminator included (0 for the empty text). */
static inline size_t quar_string_field_capacity(quar_string_field field)
{
  uint32_t capacity;
  memcpy(&capacity, field - sizeof(uint32_t), sizeof(capacity));
  return capacity;
}

/* Sets up mgr with a first pool of about initial_size bytes and points the
 * count fields starting at first at the empty text. Returns 0, or -1. */
QUAR_API int __quar_string_field_init(struct quar_string_field_mgr *mgr, size_t initial_size,
                                      quar_string_field *first, size_t count, const char *file, int line,
                                      const char *function);

/* Grows *field in place to needed bytes when it is the storage handed out
 * last and its pool has room. Returns 0 when grown, -1 otherwise. */
QUAR_API int __quar_string_field_ptr_grow(struct quar_string_field_mgr *mgr, size_t needed,
                                          const quar_string_field *field);

/* New storage of at least needed bytes, from the current pool or a new one.
 * NULL (logged) when none can be had. */
QUAR_API char *__quar_string_field_alloc_space(struct quar_string_field_mgr *mgr, size_t needed, const char *file,
                                               int line, const char *function);

/* Gives back the storage of a field's old text; a pool that no field uses
 * any more is freed. The empty text is ignored. */
QUAR_API void __quar_string_field_release_active(struct quar_string_field_mgr *mgr, quar_string_field field);

/* Frees every pool of mgr. */
QUAR_API void __quar_string_field_free_memory(struct quar_string_field_mgr *mgr);

/* Sets *field to a copy of value (NULL reads as ""). When no space can be
 * had the field keeps its old text. Returns 0, or -1 then. */
static inline int __quar_string_field_set(struct quar_string_field_mgr *mgr, quar_string_field *field,
                                          const char *value, const char *file, int line, const char *function)
{
  size_t needed;
  char *target;
  if (!value)
    value = "";
  needed = strlen(value) + 1;
  if (quar_string_field_capacity(*field) >= needed) {
    target = (char *)*field;
  } else if (__quar_string_field_ptr_grow(mgr, needed, field) == 0) {
    target = (char *)*field;
  } else {
    target = __quar_string_field_alloc_space(mgr, needed, file, line, function);
    if (!target)
      return -1;
    memcpy(target, value, needed);
    if (target != *field)
      __quar_string_field_release_active(mgr, *field);
    *field = target;
    return 0;
  }
  memmove(target, value, needed);
  return 0;
}

/* Sets string field name of record obj, whose manager is obj->field_mgr. */
#define quar_string_field_set(obj, name, value) \
  __quar_string_field_set(&(obj)->field_mgr, &(obj)->name, (value), QUAR_LOCATION)

QUAR_END_DECLS

#endif /* QUAR_STRINGFIELDS_H */
