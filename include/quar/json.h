/*
 * quar host API: JSON values.
 *
 * A thin layer over the host's JSON library. Values returned by
 * quar_json_load_string are owned by the caller and released with
 * quar_json_unref; values got from an array belong to the array.
 */
#ifndef QUAR_JSON_H
#define QUAR_JSON_H

#include <stddef.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

/* Type codes of quar_json_typeof. */
#define QUAR_JSON_OBJECT 0
#define QUAR_JSON_ARRAY 1
#define QUAR_JSON_STRING 2
#define QUAR_JSON_INTEGER 3
#define QUAR_JSON_REAL 4
#define QUAR_JSON_TRUE 5
#define QUAR_JSON_FALSE 6
#define QUAR_JSON_NULL 7

typedef struct quar_json quar_json;

/* Where parsing failed. */
struct quar_json_error {
  int line;
  int column;
  char text[160];
};

/* Parses text as one JSON value; a top-level scalar counts. NULL for empty
 * or malformed text or a NULL text; error, when not NULL, then says why. */
QUAR_API quar_json *quar_json_load_string(const char *text, struct quar_json_error *error);

/* The type code of a value, -1 for NULL. */
QUAR_API int quar_json_typeof(const quar_json *value);

/* The element count of an array; 0 for anything else. */
QUAR_API size_t quar_json_array_size(const quar_json *array);

/* Element index of an array (borrowed), or NULL. */
QUAR_API quar_json *quar_json_array_get(const quar_json *array, size_t index);

/* The number a real or an integer holds; 0.0 for anything else. */
QUAR_API double quar_json_real_get(const quar_json *value);

/* The text of a string (borrowed), or NULL for anything else. */
QUAR_API const char *quar_json_string_get(const quar_json *value);

/* Compact JSON text of a value; the caller frees it with __quar_free. */
QUAR_API char *quar_json_dump(const quar_json *value);

/* Releases the caller's reference. NULL is a no-op. */
QUAR_API void quar_json_unref(quar_json *value);

QUAR_END_DECLS

#endif /* QUAR_JSON_H */
