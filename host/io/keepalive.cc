// TCP keepalive and user time-out on the host's connections.
#include "io/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quar_io {

namespace {

// Holds one process-wide set of TCP keepalive values, reads such a set from text, and puts it on
// sockets. Parsing only fills the caller's struct; keepalive_set must then store it before
// keepalive_apply can use it. The lock guards the stored struct, and a later change leaves sockets
// already configured as they are.
std::mutex g_lock;
KeepaliveSettings g_settings;

// Checking the limit after each digit keeps v from overflowing on long input. On failure value is
// untouched, though p may have moved.
bool parse_number(const char *&p, int &value)
{
  if (*p < '0' || *p > '9')
    return false;
  long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 32767) // the kernel's limit for idle and interval
      return false;
  }
  if (v < 1)
    return false;
  value = static_cast<int>(v);
  return true;
}

} // namespace

void keepalive_set(const KeepaliveSettings &settings)
{
  std::lock_guard lock(g_lock);
  g_settings = settings;
}

KeepaliveSettings keepalive_get()
{
  std::lock_guard lock(g_lock);
  return g_settings;
}

int keepalive_apply(int fd)
{
  int type = 0, protocol = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return 0;
  // getsockopt writes to len, so it is set again. The protocol check leaves out stream sockets
  // that are not TCP, such as Unix ones.
  len = sizeof(protocol);
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP)
    return 0;
  const KeepaliveSettings s = keepalive_get();
  const int on = s.on ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0)
    return -1;
  if (!s.on)
    return 0;
  // The user time-out bounds unacknowledged data too, and with keepalive on
  // it decides when unanswered probes end the connection.
  const unsigned user_timeout_ms = static_cast<unsigned>(s.idle_s + s.interval_s * s.count) * 1000u;
  // The chain stops at the first refusal with its errno; options set before it stay set.
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s.idle_s, sizeof(s.idle_s)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s.interval_s, sizeof(s.interval_s)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &s.count, sizeof(s.count)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof(user_timeout_ms)) != 0)
    return -1;
  return 0;
}

bool keepalive_parse(const char *text, KeepaliveSettings &settings)
{
  if (!text)
    return false;
  if (std::strcmp(text, "off") == 0) {
    settings = KeepaliveSettings{};
    settings.on = false;
    return true;
  }
  KeepaliveSettings s;
  const char *p = text;
  // For "30,5,6" p steps past each comma in turn. A missing comma, even at the terminating NUL,
  // ends the chain before anything reads further.
  if (!parse_number(p, s.idle_s) || *p++ != ',' || !parse_number(p, s.interval_s) || *p++ != ',' ||
      !parse_number(p, s.count) || *p != '\0')
    return false;
  if (s.count > 127) // the kernel's limit for TCP_KEEPCNT
    return false;
  settings = s;
  return true;
}

} // namespace quar_io
