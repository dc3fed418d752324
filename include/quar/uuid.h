/*
 * quar host API: time-based UUIDs.
 *
 * A UUID object is 16 bytes in the version-1 layout (100 ns intervals since
 * 1582-10-15), made from a time the caller gives rather than from the clock.
 * It is allocated by the host and freed with __quar_free.
 */
#ifndef QUAR_UUID_H
#define QUAR_UUID_H

#include <stddef.h>
#include <sys/time.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

struct quar_uuid {
  unsigned char bytes[16];
};

/* Text form: 36 lower-case characters and a terminator. */
#define QUAR_UUID_STR_LEN 37

/* A new version-1 UUID for the time *when; two UUIDs of the same time still
 * differ. The caller frees it with __quar_free. NULL (logged) on failure. */
QUAR_API struct quar_uuid *quar_uuid_generate_time(const struct timeval *when);

/* The seconds and microseconds the UUID was made from. Returns 0, or -1 (and
 * *when zeroed) for NULL or a UUID that is not version 1. */
QUAR_API int quar_uuid_get_time(const struct quar_uuid *uuid, struct timeval *when);

/* Writes the 36-character text and a terminator into buf when size is at
 * least QUAR_UUID_STR_LEN, and returns buf; otherwise writes nothing and
 * returns NULL. */
QUAR_API char *quar_uuid_to_str(const struct quar_uuid *uuid, char *buf, size_t size);

QUAR_END_DECLS

#endif /* QUAR_UUID_H */
