/*
 * quar host API: buffered streams over a socket.
 */
#ifndef QUAR_IOSTREAM_H
#define QUAR_IOSTREAM_H

#include <stddef.h>
#include <sys/types.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

struct quar_iostream;

/* A stream over the descriptor *fd. The stream takes the descriptor over and
 * sets *fd to -1; closing the stream closes it. Returns NULL and leaves *fd
 * as it was on failure (or when *fd is -1). */
QUAR_API struct quar_iostream *quar_iostream_from_fd(int *fd);

/*
 * Waits up to timeout_ms milliseconds (-1: no limit) for a line. Returns 1
 * when what the next gets returns is buffered: a whole line, as many bytes
 * as the last gets could take, or the last partial line of a closed stream
 * (a stream holding such data never waits on the socket); 0 on time-out,
 * also while only part of a line has come; -1 on error or when the peer
 * has closed and nothing is buffered, with errno set (ECONNRESET for a
 * closed peer). A wait of 100 ms or more ends on the last beat before its
 * end, a multiple of 100 ms on the monotonic clock common to all streams
 * (so up to 100 ms sooner), so that many idle loops wake together.
 */
QUAR_API int quar_iostream_wait_for_input(struct quar_iostream *stream, int timeout_ms);

/*
 * Reads one line: through LF, or size-1 bytes when no LF comes first.
 * Terminates the text and returns the byte count (LF and any CR included).
 * Returns -1 on error or at end of stream, with errno set (ECONNRESET when
 * the peer has closed). A peer that closes mid-line yields the partial line
 * first, then -1. Never blocks longer than the socket's receive time-out.
 */
QUAR_API ssize_t quar_iostream_gets(struct quar_iostream *stream, char *buf, size_t size);

/* Writes all of len bytes. Returns len, or -1 with errno set. */
QUAR_API ssize_t quar_iostream_write(struct quar_iostream *stream, const void *data, size_t len);

/* The descriptor the stream reads, or -1. */
QUAR_API int quar_iostream_get_fd(const struct quar_iostream *stream);

/* Closes the stream and its descriptor and frees the stream. Returns 0, or
 * -1 with errno set when close failed. NULL is a no-op (0). */
QUAR_API int quar_iostream_close(struct quar_iostream *stream);

QUAR_END_DECLS

#endif /* QUAR_IOSTREAM_H */
