/*
 * quar host API: memory.
 *
 * Memory that the host hands to a module, or that a module hands back to
 * the host (UUIDs, address lists, text buffers, copied texts), comes from
 * these calls and is freed with __quar_free. A failed allocation returns
 * NULL and logs the caller's location; nothing is thrown.
 */
#ifndef QUAR_MEMORY_H
#define QUAR_MEMORY_H

#include <stddef.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

/* Zeroed memory for nmemb elements of size bytes. The caller owns it and
 * frees it with __quar_free. NULL (logged) on failure or overflow. */
QUAR_API void *__quar_calloc(size_t nmemb, size_t size, const char *file, int line, const char *function);

/* Resizes memory from __quar_calloc; new bytes are not zeroed. On failure
 * returns NULL (logged) and leaves ptr as it was. */
QUAR_API void *__quar_realloc(void *ptr, size_t size, const char *file, int line, const char *function);

/* Frees memory from __quar_calloc, __quar_realloc or __quar_strdup. NULL is a no-op. */
QUAR_API void __quar_free(void *ptr, const char *file, int line, const char *function);

/* A copy of text; the caller frees it with __quar_free. NULL when text is NULL or on failure. */
QUAR_API char *__quar_strdup(const char *text, const char *file, int line, const char *function);

#define quar_calloc(nmemb, size) __quar_calloc((nmemb), (size), QUAR_LOCATION)
#define quar_realloc(ptr, size) __quar_realloc((ptr), (size), QUAR_LOCATION)
#define quar_free(ptr) __quar_free((ptr), QUAR_LOCATION)
#define quar_strdup(text) __quar_strdup((text), QUAR_LOCATION)

/* For tests: the number of blocks allocated and not yet freed. */
QUAR_API long quar_memory_live_count(void);

/* For tests: let the next n allocations of the calling thread succeed and
 * fail every one after them (n = 0: the very next one fails), until the
 * thread calls it again with -1, which turns failure injection off. */
QUAR_API void quar_memory_fail_after(long n);

QUAR_END_DECLS

#endif /* QUAR_MEMORY_H */
