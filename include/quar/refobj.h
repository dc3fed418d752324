/*
 * quar host API: reference-counted objects and hash containers.
 *
 * An object comes from __refo_alloc zeroed and holding one reference, owned
 * by the caller. Each reference is released with __refo_ref(obj, -1, ...);
 * the last release runs the object's destructor once, then frees it.
 *
 * A container is itself an object. It holds one reference to each object
 * linked into it; releasing the container's last reference releases them
 * all. Find, link and unlink are safe from several threads at once.
 */
#ifndef QUAR_REFOBJ_H
#define QUAR_REFOBJ_H

#include <stddef.h>
#include <stdint.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

/* Flags of find, link, unlink and of the callbacks. */
#define QUAR_REFO_SEARCH_OBJECT 0x00 /* arg is an object of the container */
#define QUAR_REFO_SEARCH_KEY 0x40    /* arg is a key, handed as it is to both callbacks */

/* Compare results. A result of 3 (MATCH | STOP) is a match. */
#define QUAR_REFO_CMP_MATCH 0x1
#define QUAR_REFO_CMP_STOP 0x2

/* Runs once, when the last reference goes; the host frees obj afterwards. */
typedef void (*refo_destructor_fn)(void *obj);
/* Hash of obj (or of a key, with QUAR_REFO_SEARCH_KEY). Any value, negative
 * or huge, is reduced to a bucket by the host. */
typedef int64_t (*refo_hash_fn)(const void *obj, int flags);
/* Order of two objects; unused by hash containers, may be NULL. */
typedef int (*refo_sort_fn)(const void *left, const void *right, int flags);
/* Compares obj with arg (an object, or a key with QUAR_REFO_SEARCH_KEY). */
typedef int (*refo_callback_fn)(void *obj, void *arg, int flags);

struct refo_container;

/* A new object of size zeroed bytes holding one reference. options and tag
 * are recorded for debugging. NULL (logged) on failure. */
QUAR_API void *__refo_alloc(size_t size, refo_destructor_fn destructor, unsigned int options, const char *tag,
                            const char *file, int line, const char *function);

/* Adds delta to obj's count and returns the count before it; -1 releases
 * one reference. Returns -1 for a NULL obj. */
QUAR_API int __refo_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *function);

/* Releases one reference of obj; NULL is a no-op. */
QUAR_API void __refo_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *function);

/* A new hash container with n_buckets buckets (at least 1) holding one
 * reference, owned by the caller. object_options and container_options are
 * recorded; sort_fn may be NULL; cmp_fn NULL matches every object. */
QUAR_API struct refo_container *__refo_container_alloc_hash(unsigned int object_options, unsigned int container_options,
                                                            unsigned int n_buckets, refo_hash_fn hash_fn,
                                                            refo_sort_fn sort_fn, refo_callback_fn cmp_fn,
                                                            const char *tag, const char *file, int line,
                                                            const char *function);

/* The first object for which cmp_fn(obj, arg, flags) has the MATCH bit, in
 * the bucket of hash_fn(arg, flags), with a new reference that the caller
 * releases; NULL when none matches. */
QUAR_API void *__refo_find(struct refo_container *container, const void *arg, int flags, const char *tag,
                           const char *file, int line, const char *function);

/* Links obj into the container, which takes a reference of its own.
 * Returns 0, or -1 (logged) on failure. */
QUAR_API int __refo_link(struct refo_container *container, void *obj, int flags, const char *tag, const char *file,
                         int line, const char *function);

/* Unlinks obj (found by identity) and releases the container's reference.
 * Returns 0, or -1 when obj is not in the container. */
QUAR_API int __refo_unlink(struct refo_container *container, void *obj, int flags, const char *tag,
                           const char *file, int line, const char *function);

/* The number of objects linked into the container. */
QUAR_API size_t quar_refo_container_count(struct refo_container *container);

/* Calls fn(obj, data) for each linked object, under the container's lock;
 * fn must not call back into this container. */
QUAR_API void quar_refo_container_foreach(struct refo_container *container, void (*fn)(void *obj, void *data),
                                          void *data);

/* The current reference count of obj (for tests and diagnostics). */
QUAR_API int quar_refo_count(void *obj);

/* For tests: the number of objects (containers included) still alive. */
QUAR_API long quar_refo_live_count(void);

#define refo_alloc(size, destructor, options, tag) __refo_alloc((size), (destructor), (options), (tag), QUAR_LOCATION)
#define refo_ref(obj, delta, tag) __refo_ref((obj), (delta), (tag), QUAR_LOCATION)
#define refo_cleanup(obj, tag) __refo_cleanup_debug((obj), (tag), QUAR_LOCATION)

QUAR_END_DECLS

#endif /* QUAR_REFOBJ_H */
