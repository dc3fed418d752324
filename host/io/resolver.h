/*
 * Name lookups that a host shutdown does not wait for (private to libquar;
 * exported for its unit tests).
 *
 * getaddrinfo cannot be cancelled, and a name server that does not answer
 * holds it for its whole time-out (resolv.conf: 5 s times 2 attempts per
 * server by default). On a thread with a stop flag bound (see
 * connect_cancel.h) a lookup of a name (not a numeric address) runs on a
 * helper thread of its own and is awaited in short slices; once the flag is
 * set the caller gets EAI_SYSTEM with errno ECANCELED at once, and the
 * helper frees its answer whenever it comes.
 */
#ifndef QUAR_HOST_IO_RESOLVER_H
#define QUAR_HOST_IO_RESOLVER_H

#include <netdb.h>

#include "quar/api.h"

namespace quar_io {

using lookup_fn = int (*)(const char *host, const char *service, const struct addrinfo *hints,
                          struct addrinfo **result);

// getaddrinfo, abandoned (EAI_SYSTEM, errno ECANCELED) when the calling
// thread's stop flag is set. The result is freed with freeaddrinfo.
int lookup(const char *host, const struct addrinfo *hints, struct addrinfo **result);

// Replaces getaddrinfo for the lookups (nullptr restores it), for tests that
// need a name server that never answers. Results are still freed with
// freeaddrinfo.
QUAR_API void lookup_replace(lookup_fn fn);

} // namespace quar_io

#endif // QUAR_HOST_IO_RESOLVER_H
