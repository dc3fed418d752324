// Socket addresses: "host:port" resolution, text forms and connect.
#include "quar/netsock.h"

#include <arpa/inet.h>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/time.h>
#include <vector>

#include "core/no_throw.h"
#include "core/device_context.h"
#include "io/connect_cancel.h"
#include "io/keepalive.h"
#include "io/resolver.h"
#include "quar/memory.h"

namespace {

thread_local const std::atomic<bool> *t_cancel = nullptr;

// Splits text into host and port text. "[v6]:port" and "[v6]" use the
// brackets; otherwise the port is what follows the last colon, and text
// without a colon is all host.
bool split_host_port(const char *text, std::string *host, std::string *port)
{
  if (text[0] == '[') {
    const char *close = std::strchr(text, ']');
    if (!close)
      return false;
    host->assign(text + 1, static_cast<size_t>(close - text - 1));
    if (close[1] == '\0') {
      port->clear();
      return true;
    }
    if (close[1] != ':')
      return false;
    port->assign(close + 2);
    return true;
  }
  const char *colon = std::strrchr(text, ':');
  if (!colon) {
    host->assign(text);
    port->clear();
    return true;
  }
  host->assign(text, static_cast<size_t>(colon - text));
  port->assign(colon + 1);
  return true;
}

// Decimal port text: empty reads as 0; anything but digits, or above 65535, fails.
bool parse_port(const std::string &text, unsigned *port)
{
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535)
      return false;
  }
  *port = value;
  return true;
}

// Names under the reserved top-level domain "invalid" never resolve; they are
// answered at once instead of being sent to a name server.
bool is_reserved_invalid(const std::string &host)
{
  std::string name = host;
  while (!name.empty() && name.back() == '.')
    name.pop_back();
  static const char kSuffix[] = "invalid";
  const size_t n = sizeof(kSuffix) - 1;
  if (name.size() < n || strcasecmp(name.c_str() + name.size() - n, kSuffix) != 0)
    return false;
  return name.size() == n || name[name.size() - n - 1] == '.';
}

void set_port(sockaddr_storage *ss, unsigned port)
{
  if (ss->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(ss)->sin_port = htons(static_cast<uint16_t>(port));
  else if (ss->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(ss)->sin6_port = htons(static_cast<uint16_t>(port));
}

// The socket's send time-out (which also bounds a blocking connect) in
// milliseconds, or -1 when there is none.
int send_timeout_ms(int sockfd)
{
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (getsockopt(sockfd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0)
    return -1;
  if (tv.tv_sec == 0 && tv.tv_usec == 0)
    return -1;
  long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  if (ms < 1)
    ms = 1;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// A connect interrupted by a signal goes on in the background: wait for it.
int finish_interrupted_connect(int sockfd)
{
  int timeout = send_timeout_ms(sockfd);
  for (;;) {
    pollfd pfd{sockfd, POLLOUT, 0};
    int ready = poll(&pfd, 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
    return 0;
  }
}

// A blocking connect on a thread with a stop flag bound: the socket is made
// non-blocking for the call and the connect is awaited in short slices,
// within the send time-out, giving up with ECANCELED once the flag is set.
int cancellable_connect(int sockfd, const struct quar_sockaddr *addr, const std::atomic<bool> *cancel)
{
  const int flags = fcntl(sockfd, F_GETFL);
  if (flags < 0)
    return -1;
  if (cancel->load(std::memory_order_acquire)) {
    errno = ECANCELED;
    return -1;
  }
  if (fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) != 0)
    return -1;
  auto finish = [&](int result, int error) {
    fcntl(sockfd, F_SETFL, flags);
    if (result != 0)
      errno = error;
    return result;
  };
  if (connect(sockfd, reinterpret_cast<const sockaddr *>(&addr->ss), addr->len) == 0)
    return finish(0, 0);
  if (errno != EINPROGRESS && errno != EINTR)
    return finish(-1, errno);

  const int timeout = send_timeout_ms(sockfd);
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  for (;;) {
    if (cancel->load(std::memory_order_acquire))
      return finish(-1, ECANCELED);
    int slice = quar_io::kConnectCancelSliceMs;
    if (timeout >= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long spent = (now.tv_sec - started.tv_sec) * 1000LL + (now.tv_nsec - started.tv_nsec) / 1000000;
      if (spent >= timeout)
        return finish(-1, ETIMEDOUT);
      if (timeout - spent < slice)
        slice = static_cast<int>(timeout - spent);
    }
    pollfd pfd{sockfd, POLLOUT, 0};
    int ready = poll(&pfd, 1, slice);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return finish(-1, errno);
    if (ready == 0)
      continue;
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      return finish(-1, errno);
    return error != 0 ? finish(-1, error) : finish(0, 0);
  }
}

} // namespace

void quar_io::connect_cancel_bind(const std::atomic<bool> *flag) { t_cancel = flag; }

const std::atomic<bool> *quar_io::connect_cancel_flag() { return t_cancel; }

namespace {

int resolve(struct quar_sockaddr **addrs, const char *text, int flags, int family);

// A connect made on a device thread is reported to its runtime.
int report_connect(int result, int sockfd, const struct quar_sockaddr *addr)
{
  quar_core::DeviceContext *device = quar_core::device_context();
  if (!device || !device->activity)
    return result;
  const int error = result == 0 ? 0 : errno;
  if (error == EINPROGRESS) // a non-blocking connect goes on: not an outcome yet
    return result;
  char endpoint[INET6_ADDRSTRLEN + 16];
  quar_sockaddr_to_str(addr, endpoint, sizeof(endpoint));
  device->activity->connect_done(endpoint, error);
  (void)sockfd;
  errno = error;
  return result;
}

} // namespace

int quar_sockaddr_resolve(struct quar_sockaddr **addrs, const char *text, int flags, int family)
{
  // Out of memory resolves to nothing, as a name that does not resolve.
  int found = quar_core::guarded(__func__, 0, [&] { return resolve(addrs, text, flags, family); });
  quar_core::DeviceContext *device = quar_core::device_context();
  if (device && device->activity)
    device->activity->resolved(text ? text : "", found);
  return found;
}

namespace {

int resolve(struct quar_sockaddr **addrs, const char *text, int flags, int family)
{
  if (!addrs)
    return 0;
  *addrs = nullptr;
  if (!text || (family != 0 && family != AF_INET && family != AF_INET6))
    return 0;

  std::string host, port_text;
  if (!split_host_port(text, &host, &port_text) || host.empty())
    return 0;
  unsigned port = 0;
  if (!(flags & QUAR_PARSE_PORT_IGNORE) && !parse_port(port_text, &port))
    return 0;
  if (is_reserved_invalid(host))
    return 0;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  // On a device thread the lookup is given up (nothing resolves, errno
  // ECANCELED) as soon as the host shuts down.
  if (quar_io::lookup(host.c_str(), &hints, &found) != 0 || !found)
    return 0;
  // Freed however this ends, an allocation that throws below as well.
  const std::unique_ptr<addrinfo, void (*)(addrinfo *)> found_owner(found, freeaddrinfo);

  std::vector<const addrinfo *> usable;
  for (const addrinfo *ai = found; ai; ai = ai->ai_next)
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof(sockaddr_storage))
      usable.push_back(ai);
  if (usable.empty())
    return 0;
  auto *list = static_cast<quar_sockaddr *>(__quar_calloc(usable.size(), sizeof(quar_sockaddr), QUAR_LOCATION));
  if (!list)
    return 0;
  for (size_t i = 0; i < usable.size(); ++i) {
    std::memcpy(&list[i].ss, usable[i]->ai_addr, usable[i]->ai_addrlen);
    list[i].len = usable[i]->ai_addrlen;
    set_port(&list[i].ss, port);
  }
  *addrs = list;
  return static_cast<int>(usable.size());
}

} // namespace

int quar_sockaddr_is_ipv6(const struct quar_sockaddr *addr) { return addr && addr->ss.ss_family == AF_INET6; }

int quar_sockaddr_port(const struct quar_sockaddr *addr)
{
  if (!addr)
    return 0;
  if (addr->ss.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in *>(&addr->ss)->sin_port);
  if (addr->ss.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&addr->ss)->sin6_port);
  return 0;
}

char *quar_sockaddr_to_str(const struct quar_sockaddr *addr, char *buf, size_t size)
{
  if (!buf || size == 0)
    return buf;
  buf[0] = '\0';
  if (!addr)
    return buf;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&addr->ss)->sin_addr, text, sizeof(text));
    std::snprintf(buf, size, "%s:%d", text, quar_sockaddr_port(addr));
  } else if (addr->ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&addr->ss)->sin6_addr, text, sizeof(text));
    std::snprintf(buf, size, "[%s]:%d", text, quar_sockaddr_port(addr));
  }
  return buf;
}

namespace {

int connect_to(int sockfd, const struct quar_sockaddr *addr);

} // namespace

int quar_connect(int sockfd, const struct quar_sockaddr *addr)
{
  if (!addr) {
    errno = EINVAL;
    return -1;
  }
  // A peer that vanishes without a word must not leave the connection open
  // for ever: keepalive and a user time-out on every TCP connection made.
  quar_io::keepalive_apply(sockfd);
  return report_connect(connect_to(sockfd, addr), sockfd, addr);
}

namespace {

int connect_to(int sockfd, const struct quar_sockaddr *addr)
{
  if (t_cancel) {
    const int flags = fcntl(sockfd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
      return cancellable_connect(sockfd, addr, t_cancel);
  }
  if (connect(sockfd, reinterpret_cast<const sockaddr *>(&addr->ss), addr->len) == 0)
    return 0;
  if (errno == EINTR)
    return finish_interrupted_connect(sockfd);
  if (errno == EINPROGRESS) {
    // A blocking socket reports its send time-out running out this way;
    // name it for what it is ("Operation now in progress" misleads).
    const int flags = fcntl(sockfd, F_GETFL);
    errno = (flags >= 0 && !(flags & O_NONBLOCK)) ? ETIMEDOUT : EINPROGRESS;
  }
  return -1;
}

} // namespace
