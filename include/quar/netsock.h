/*
 * quar host API: socket addresses and connect.
 */
#ifndef QUAR_NETSOCK_H
#define QUAR_NETSOCK_H

#include <stddef.h>
#include <sys/socket.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

struct quar_sockaddr {
  struct sockaddr_storage ss;
  socklen_t len;
};

/* Flags of quar_sockaddr_resolve. */
#define QUAR_PARSE_PORT_IGNORE 0x1 /* resolve the host part only; port 0 */

/*
 * Resolves "host:port" text. The port is what follows the last colon, so
 * "::1:20020" is ::1 at port 20020; "[v6addr]:port" works as well; text
 * without a colon has port 0. family is 0 (any), AF_INET or AF_INET6.
 * Returns the number of addresses and stores a list of them in *addrs, which
 * the caller frees with __quar_free; returns 0 (and stores NULL) when
 * nothing resolves.
 */
QUAR_API int quar_sockaddr_resolve(struct quar_sockaddr **addrs, const char *text, int flags, int family);

/* Non-zero when the address is IPv6. */
QUAR_API int quar_sockaddr_is_ipv6(const struct quar_sockaddr *addr);

/* The port of an address, in host byte order. */
QUAR_API int quar_sockaddr_port(const struct quar_sockaddr *addr);

/* "addr:port" ("[addr]:port" for IPv6) into buf of size bytes; returns buf. */
QUAR_API char *quar_sockaddr_to_str(const struct quar_sockaddr *addr, char *buf, size_t size);

/* Connects sockfd to addr, retrying on EINTR. Returns 0, or -1 with errno
 * set (ETIMEDOUT when a blocking socket's send time-out runs out). On a
 * device thread, a blocking connect gives up with ECANCELED as soon as the
 * host begins to shut down. A TCP socket gets keepalive and a user time-out
 * first, so that a peer that vanishes without a word ends the connection
 * (ETIMEDOUT) within about a minute. */
QUAR_API int quar_connect(int sockfd, const struct quar_sockaddr *addr);

QUAR_END_DECLS

#endif /* QUAR_NETSOCK_H */
