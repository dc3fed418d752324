/*
 * TCP keepalive on the host's connections (private to libquar; exported for
 * the program and the tests).
 *
 * A radar whose host disappears without a FIN or RST (power cut, cable
 * pulled, a NAT that forgets) leaves an ESTABLISHED connection that the
 * reader would poll for ever. Every TCP socket quar_connect connects gets
 * SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT, and
 * TCP_USER_TIMEOUT of idle + interval * count seconds, so that a dead peer
 * makes the connection fail (ETIMEDOUT) within that bound: 30 + 5 * 6 = 60 s
 * by default.
 */
#ifndef QUAR_HOST_IO_KEEPALIVE_H
#define QUAR_HOST_IO_KEEPALIVE_H

#include "quar/api.h"

namespace quar_io {

struct KeepaliveSettings {
  bool on = true;
  int idle_s = 30;    // silence before the first probe
  int interval_s = 5; // between probes
  int count = 6;      // unanswered probes before the connection fails
};

// The settings for connections made from now on.
QUAR_API void keepalive_set(const KeepaliveSettings &settings);
QUAR_API KeepaliveSettings keepalive_get();

// Applies the settings to a TCP socket (other sockets are left alone).
// Returns 0, or -1 with errno when the socket refused one of them.
QUAR_API int keepalive_apply(int fd);

// Reads "IDLE,INTERVAL,COUNT" (seconds, seconds, probes: 1..32767,
// 1..32767, 1..127) or
// "off". False for anything else.
QUAR_API bool keepalive_parse(const char *text, KeepaliveSettings &settings);

} // namespace quar_io

#endif // QUAR_HOST_IO_KEEPALIVE_H
