// A Cursor on Target target: its queue and its sender thread.
#include "cot/cot_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "quar/logger.h"

namespace quar_cot {

namespace {

// Moves queued events from the callers' threads to one network peer on a dedicated thread. send()
// appends under mutex_ and wakes run(), which opens a link through open_link(), connect_socket()
// and, for TLS, start_tls(), then takes one event at a time, writes it without holding the mutex
// and counts it. The queue, the counters, the state and active_fd_ are shared under mutex_, while
// the Link is used by the sender thread alone. start() has to run before events can go out; stop()
// raises stopping_, shuts the socket down and joins the thread.
constexpr int kConnectTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 10000;
constexpr auto kFirstPause = std::chrono::milliseconds(1000);
constexpr auto kLongestPause = std::chrono::milliseconds(30000);

std::string errno_text(int e) { return std::strerror(e); }

// Returns poll's own result: above 0 when the descriptor is ready or in error, 0 on time-out,
// below 0 on failure. Ready does not mean healthy, so callers still check the socket afterwards.
int wait_fd(int fd, short events, int timeout_ms)
{
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR)
      continue;
    return n;
  }
}

} // namespace

// The open connection (or UDP socket) of the thread.
struct CotTarget::Link {
  int fd = -1;
  SSL *ssl = nullptr;
  ~Link() { close(); }
  // Can be called repeatedly, since both members are reset. The session goes before the descriptor
  // because SSL_shutdown may still write its closing alert to it.
  void close()
  {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }

  // The whole text out, waiting at most kWriteTimeoutMs for room.
  bool write(const std::string &text, std::string &why)
  {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n;
      if (ssl) {
        // SSL_get_error also looks at this thread's error queue, so a stale entry would turn a
        // mere "want" into a failure.
        ERR_clear_error();
        const int r = SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done));
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        const int e = SSL_get_error(ssl, r);
        // TLS may need to read before it can write, hence the two poll directions. The retry
        // passes the same pointer and length, as OpenSSL requires, because done has not moved.
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          if (wait_fd(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, kWriteTimeoutMs) <= 0) {
            why = "the server took nothing for 10 s";
            return false;
          }
          continue;
        }
        why = e == SSL_ERROR_SYSCALL && errno ? errno_text(errno) : tls_errors();
        return false;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process.
      n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_fd(fd, POLLOUT, kWriteTimeoutMs) <= 0) {
          why = "the server took nothing for 10 s";
          return false;
        }
        continue;
      }
      why = errno_text(errno);
      return false;
    }
    return true;
  }

  // Reads and drops what the server sent (its pings, its own events);
  // false with the cause once it closed or failed.
  bool drain(std::string &why)
  {
    char buf[4096];
    for (;;) {
      if (ssl) {
        ERR_clear_error();
        const int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0)
          continue;
        const int e = SSL_get_error(ssl, r);
        // Nothing more to read for now is the normal way out: the link is still alive.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
          return true;
        why = e == SSL_ERROR_ZERO_RETURN ? "the server closed the connection"
              : e == SSL_ERROR_SYSCALL   ? (errno ? errno_text(errno) : "the server closed the connection")
                                         : tls_errors();
        return false;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        continue;
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
      // On a stream, recv returning 0 means the peer closed its side in an orderly way; errno is
      // meaningful only for a negative result.
      why = n == 0 ? "the server closed the connection" : errno_text(errno);
      return false;
    }
  }
};

CotTarget::CotTarget(TargetOptions options) : options_(std::move(options)) {}

CotTarget::~CotTarget() { stop(); }

bool CotTarget::start(std::string &why)
{
  // The context is built before the thread exists, so bad files are reported to the caller at once
  // and run() finds tls_ already set.
  if (options_.address.transport == Transport::tls) {
    tls_ = tls_context(options_.tls, why);
    if (!tls_) {
      why = options_.address.text + ": " + why;
      return false;
    }
  }
  std::string refused;
  if (!quar_core::start_quiet_thread(thread_, "quar-cot-send", [this] { run(); }, refused)) {
    why = options_.address.text + ": cannot start its thread: " + refused;
    return false;
  }
  return true;
}

void CotTarget::stop()
{
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Only shut down here, not closed: the sender thread still owns the descriptor. The shutdown
    // wakes it from a poll on that socket, so the join below need not sit out the time-out.
    if (active_fd_ >= 0)
      ::shutdown(active_fd_, SHUT_RDWR);
    wake_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
}

void CotTarget::send(std::shared_ptr<const std::string> event, bool position)
{
  std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  // Example with a limit of 3: for alarm, position, position the second entry goes, as the oldest
  // position. With three alarms no position is found, so the front one goes. Either way one entry
  // leaves before the new one enters.
  if (queue_.size() >= options_.queue_limit) {
    auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Item &i) { return i.position; });
    queue_.erase(oldest != queue_.end() ? oldest : queue_.begin());
    ++dropped_;
  }
  queue_.push_back(Item{std::move(event), position});
  wake_.notify_one();
}

TargetStatus CotTarget::status()
{
  std::lock_guard lock(mutex_);
  TargetStatus s;
  s.target = options_.address.text;
  s.state = state_;
  s.last_error = last_error_;
  s.sent = sent_;
  s.dropped = dropped_;
  s.queued = queue_.size();
  s.up = state_ == "sending" || state_ == "connected";
  return s;
}

// Takes mutex_ itself, so callers must not hold it. Logging happens after the lock is released,
// and a repeated "down" with the same error stays silent.
void CotTarget::set_state(const std::string &state, const std::string &error)
{
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = state != state_ || (state == "down" && error != last_error_);
    state_ = state;
    last_error_ = error;
  }
  if (!changed)
    return;
  const char *target = options_.address.text.c_str();
  if (state == "connected" || state == "sending")
    HOST_LOG(QUAR_LOG_NOTICE, "Cursor on Target %s: %s\n", target, state.c_str());
  else if (state == "down")
    HOST_LOG(QUAR_LOG_WARNING, "Cursor on Target %s: down: %s (trying again)\n", target, error.c_str());
}

// The predicate covers only stopping_, so events queued during the pause do not cut it short.
bool CotTarget::wait_for(std::chrono::milliseconds pause)
{
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, pause, [&] { return stopping_; });
  return !stopping_;
}

// A socket to one of the target's addresses, connected within the time-out.
bool CotTarget::connect_socket(Link &link, const addrinfo &ai, std::string &why)
{
  link.close();
  // Non-blocking, so that connecting and writing wait in wait_fd() with a time limit rather than
  // in the kernel without one.
  link.fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (link.fd < 0) {
    why = errno_text(errno);
    return false;
  }
  if (options_.address.transport == Transport::udp) {
    const int ttl = options_.ttl;
    if (ai.ai_family == AF_INET)
      ::setsockopt(link.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    else
      ::setsockopt(link.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
  }
  // For UDP this only fixes the peer address, so that run() can use plain send().
  if (::connect(link.fd, ai.ai_addr, ai.ai_addrlen) == 0)
    return true;
  if (errno != EINPROGRESS) {
    why = errno_text(errno);
    return false;
  }
  {
    // stop() sets stopping_ and reads active_fd_ under the same mutex. Either it sees this
    // descriptor and shuts it down, or this thread sees stopping_ and does so itself.
    std::lock_guard lock(mutex_);
    active_fd_ = link.fd;
    if (stopping_)
      ::shutdown(link.fd, SHUT_RDWR);
  }
  const int ready = wait_fd(link.fd, POLLOUT, kConnectTimeoutMs);
  if (ready <= 0) {
    why = ready == 0 ? "no answer within 5 s" : errno_text(errno);
    return false;
  }
  // A refused connection also makes the socket writable; SO_ERROR holds the actual outcome.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    why = errno_text(error);
    return false;
  }
  return true;
}

// TLS over the connected socket: the handshake, then a moment for a server
// that refuses the client's certificate to say so.
bool CotTarget::start_tls(Link &link, std::string &why)
{
  // From here the session belongs to link, so the failure returns below leave its release to
  // link.close().
  link.ssl = tls_session(tls_.get(), link.fd, options_.address.host, why);
  if (!link.ssl)
    return false;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(link.ssl);
    if (r == 1)
      break;
    const int e = SSL_get_error(link.ssl, r);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
        wait_fd(link.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kConnectTimeoutMs) > 0)
      continue;
    // A failed certificate check gives a more useful cause than the general handshake error, so it
    // is preferred when there is one.
    const long verified = SSL_get_verify_result(link.ssl);
    why = "TLS handshake refused: " +
          (verified != X509_V_OK ? std::string("the server's certificate: ") + X509_verify_cert_error_string(verified)
                                 : tls_errors());
    return false;
  }
  // (TLS 1.3: the server's word on the client's certificate comes just
  // after the handshake.)
  std::string refused;
  // Silence for the whole second counts as acceptance. Incoming data that drain() can read without
  // an error is fine too.
  if (wait_fd(link.fd, POLLIN, 1000) > 0 && !link.drain(refused)) {
    why = "TLS refused by the server: " + refused;
    return false;
  }
  return true;
}

bool CotTarget::open_link(Link &link, std::string &why)
{
  const CotAddress &a = options_.address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = a.transport == Transport::udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo *found = nullptr;
  const std::string port = std::to_string(a.port);
  const int looked = ::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found);
  if (looked != 0) {
    why = "cannot resolve '" + a.host + "': " + gai_strerror(looked);
    return false;
  }
  // Stands if the list is empty; otherwise the last address tried leaves its own cause.
  why = "no address";
  bool open = false;
  for (addrinfo *ai = found; ai; ai = ai->ai_next) {
    if (!connect_socket(link, *ai, why))
      continue;
    {
      std::lock_guard lock(mutex_);
      active_fd_ = link.fd;
    }
    // A TLS failure is the server's answer: no other address is tried.
    open = a.transport != Transport::tls || start_tls(link, why);
    break;
  }
  ::freeaddrinfo(found);
  if (open)
    return true;
  {
    // Forgotten before the close below, so that stop() cannot shut down a descriptor number that
    // has since been reused.
    std::lock_guard lock(mutex_);
    active_fd_ = -1;
  }
  link.close();
  return false;
}

void CotTarget::run()
{
  const bool stream = options_.address.transport != Transport::udp;
  auto pause = kFirstPause;
  Link link;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
    }
    std::string why;
    if (link.fd < 0) {
      if (!open_link(link, why)) {
        set_state("down", why);
        if (!wait_for(pause))
          break;
        // Failed attempts in a row wait 1, 2, 4, 8 and 16 s, then 30 s, since 32 is capped. A
        // successful open resets this to 1 s.
        pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      pause = kFirstPause;
      set_state(stream ? "connected" : "sending", "");
    }
    Item item;
    {
      std::unique_lock lock(mutex_);
      // The 500 ms limit lets the loop reach drain() even with no events, so a server that closes
      // an idle connection is noticed.
      wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_ || !queue_.empty(); });
      if (stopping_)
        break;
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // Checked before writing, so an event is not handed to a connection already known to be
    // closed. A taken event returns to the front, which keeps the order.
    if (stream && !link.drain(why)) {
      if (item.event) {
        std::lock_guard lock(mutex_);
        queue_.push_front(std::move(item));
      }
      link.close();
      set_state("down", why);
      continue;
    }
    if (!item.event)
      continue;
    if (stream) {
      if (!link.write(*item.event, why)) {
        link.close();
        {
          std::lock_guard lock(mutex_);
          active_fd_ = -1;
          // The whole event is sent again on the next connection, even if part of it went out on
          // this one.
          queue_.push_front(std::move(item));
        }
        set_state("down", why);
        continue;
      }
    } else {
      const ssize_t n = ::send(link.fd, item.event->data(), item.event->size(), MSG_NOSIGNAL);
      // On a connected UDP socket ECONNREFUSED reports that an earlier datagram found no listener.
      // Like a full buffer, it costs this event but keeps the socket.
      if (n < 0 && errno != ECONNREFUSED && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        link.close();
        set_state("down", errno_text(errno));
        continue;
      }
      if (n < 0) {
        std::lock_guard lock(mutex_);
        ++dropped_;
        continue;
      }
    }
    std::lock_guard lock(mutex_);
    // Counts events handed to the socket, which does not prove that the peer received them.
    ++sent_;
  }
  // This lock is released before link is destroyed, so active_fd_ is cleared before the descriptor
  // closes.
  std::lock_guard lock(mutex_);
  active_fd_ = -1;
}

} // namespace quar_cot
