// A scripted TCP peer on the loopback interface, for tests.
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quar_test {

namespace {

// Runs a small TCP server in the background and plays a script to each client it accepts. The
// acceptor thread picks the script by connection number and starts a serving thread, which sends
// the chunks, records input, then holds, closes or resets the socket. mutex_ guards the connection
// list, the scripts and the recorded state, and changed_ wakes test threads waiting on them. Polls
// here last at most kSlice_ms, so the loops notice stopping_ soon without needing a wake-up
// descriptor.
constexpr int kSlice_ms = 50;  // longest wait between looks at the stop flag

using Clock = std::chrono::steady_clock;

// A socket bound to the loopback address of the family at port 0, or -1.
int bind_loopback(bool ipv6, uint16_t *port, std::string *error)
{
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Zero-filled, so the port is 0 and the kernel picks a free one in bind().
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof(*a6);
  } else {
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a4);
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  // getsockname() takes len as the buffer size and overwrites it with the address size, so it is
  // set to the full buffer first. This call is what reveals the port the kernel picked.
  len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  *port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

}  // namespace

// Owned through unique_ptr, so its address stays the same while connections_ grows and the serving
// thread can keep a raw pointer to it.
struct LoopbackPeer::Connection {
  int fd = -1;
  std::thread thread;
  std::string received;        // guarded by the peer's mutex
  bool client_closed = false;  // guarded by the peer's mutex
  bool finished = false;       // guarded by the peer's mutex
};

LoopbackPeer::LoopbackPeer(PeerScript default_script, bool ipv6)
    : ipv6_(ipv6), default_script_(std::move(default_script))
{
  uint16_t port = 0;
  int fd = bind_loopback(ipv6, &port, &error_);
  if (fd < 0)
    return;
  if (listen(fd, 64) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    close(fd);
    return;
  }
  // Set only after listen() succeeded: on the failure paths port_ stays 0, which is what ok()
  // tests. The thread starts last because it reads listen_fd_ straight away.
  listen_fd_ = fd;
  port_ = port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackPeer::~LoopbackPeer()
{
  // The flag must be up before the joins, or the loops would not end. The joins run without
  // mutex_, because each serving thread takes it to mark itself finished and would otherwise
  // deadlock with this one.
  stopping_.store(true);
  changed_.notify_all();
  if (acceptor_.joinable())
    acceptor_.join();
  if (listen_fd_ >= 0)
    close(listen_fd_);
  // No new connection can appear once the acceptor has ended.
  for (auto &connection : connections_)
    if (connection->thread.joinable())
      connection->thread.join();
}

std::string LoopbackPeer::endpoint() const { return std::string(host()) + ":" + std::to_string(port_); }

// The acceptor copies the script when it accepts, so a call after that has no effect on the
// connection. A second call for the same index replaces the first.
void LoopbackPeer::set_script(size_t index, PeerScript script)
{
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[index] = std::move(script);
}

void LoopbackPeer::refuse()
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (listen_fd_ < 0)
    return;
  // The acceptor owns the listener; shutting it down wakes its poll at once.
  shutdown(listen_fd_, SHUT_RDWR);
  close(listen_fd_);
  listen_fd_ = -1;
  changed_.notify_all();
}

void LoopbackPeer::release()
{
  released_.store(true);
  changed_.notify_all();
}

void LoopbackPeer::accept_loop()
{
  for (;;) {
    int fd;
    {
      // Read afresh each round, since refuse() sets it to -1 from another thread.
      std::lock_guard<std::mutex> lock(mutex_);
      fd = listen_fd_;
    }
    if (stopping_.load() || fd < 0)
      return;
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, kSlice_ms);
    // A time-out or an interrupted poll goes back to the top, where the stop flag and the listener
    // are looked at again.
    if (ready <= 0)
      continue;
    // Held until the thread is stored, so that the index, its script and the new entry agree.
    // refuse() may have run during the poll, hence the second look at listen_fd_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (listen_fd_ < 0)
      return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    size_t index = connections_.size();
    auto connection = std::make_unique<Connection>();
    connection->fd = client;
    PeerScript script = default_script_;
    if (auto it = scripts_.find(index); it != scripts_.end())
      script = it->second;
    Connection *raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw, s = std::move(script)]() mutable { serve(raw, std::move(s)); });
    changed_.notify_all();
  }
}

// Alternates between draining the socket and polling for the rest of the time. With timeout_ms 120
// and a silent client it polls for about 50, 50 and 20 ms; with 0 it drains once and returns. True
// means the time ran out or the peer is stopping, so callers test stopping_ themselves.
bool LoopbackPeer::pump(Connection *connection, int timeout_ms)
{
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    // Read whatever is there without waiting.
    for (;;) {
      ssize_t n = recv(connection->fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        connection->received.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      if (n < 0 && errno == EINTR)
        continue;
      // Reached when recv gave 0, the client's FIN, or an error other than "nothing there" and
      // EINTR. Both count as the client being gone.
      std::lock_guard<std::mutex> lock(mutex_);
      connection->client_closed = true;
      changed_.notify_all();
      return false;
    }
    if (stopping_.load())
      return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return true;
    pollfd pfd{connection->fd, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left < kSlice_ms ? left : kSlice_ms));
  }
}

// Returns true only when all bytes were handed to the kernel. A short send moves done on: if 60000
// of 100000 bytes are taken, the next send starts at offset 60000.
bool LoopbackPeer::send_all(Connection *connection, const std::string &bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    if (stopping_.load())
      return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // kill the whole test process. MSG_DONTWAIT keeps the loop able to see stopping_.
    ssize_t n = send(connection->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Keep reading while the client's window is full, so neither side stalls.
      if (!pump(connection, 0))
        return false;
      pollfd pfd{connection->fd, POLLOUT, 0};
      poll(&pfd, 1, kSlice_ms);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connection->client_closed = true;
    changed_.notify_all();
    return false;
  }
  return true;
}

// Body of a connection's thread. It closes the descriptor itself, so a handler must leave it open.
// A handler that returns counts as alive, so with PeerEnd::hold the socket then stays open and
// further input is recorded.
void LoopbackPeer::serve(Connection *connection, PeerScript script)
{
  bool alive = true;
  if (script.handler) {
    script.handler(connection->fd, stopping_);
  } else {
    for (const auto &chunk : script.chunks) {
      if (chunk.delay_ms > 0 && !pump(connection, chunk.delay_ms)) {
        alive = false;
        break;
      }
      if (stopping_.load())
        break;
      if (!chunk.bytes.empty() && !send_all(connection, chunk.bytes)) {
        alive = false;
        break;
      }
    }
  }
  // The flags are polled once per slice, so release() takes effect within about kSlice_ms. If it
  // was called earlier, the loop is skipped.
  if (alive && script.end == PeerEnd::hold) {
    while (!stopping_.load() && !released_.load())
      if (!pump(connection, kSlice_ms))
        break;
  }
  if (script.end == PeerEnd::reset) {
    // Linger on with zero seconds makes close() drop unsent data and send RST. This also applies
    // when the chunks were cut short.
    linger lin{1, 0};
    setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
  } else if (alive) {
    // Unread input at close() would turn the FIN into a reset: read it first.
    pump(connection, 0);
  }
  close(connection->fd);
  // Marked after close(), so wait_finished() returning true means the descriptor is already
  // closed.
  std::lock_guard<std::mutex> lock(mutex_);
  connection->fd = -1;
  connection->finished = true;
  changed_.notify_all();
}

// pred runs with mutex_ held, so it must read connections_ directly: calling received() or
// accepted() from it would lock the mutex twice. The result is pred's last value, so a condition
// that already holds returns at once.
template <class Pred>
bool LoopbackPeer::wait_for(int timeout_ms, Pred pred) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

size_t LoopbackPeer::accepted() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

bool LoopbackPeer::wait_accepted(size_t count, int timeout_ms) const
{
  return wait_for(timeout_ms, [&] { return connections_.size() >= count; });
}

std::string LoopbackPeer::received(size_t index) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return index < connections_.size() ? connections_[index]->received : std::string();
}

// An index not accepted yet just counts as unmet, so a test may start waiting before its client
// connects.
bool LoopbackPeer::wait_received(size_t index, size_t bytes, int timeout_ms) const
{
  return wait_for(timeout_ms,
                  [&] { return index < connections_.size() && connections_[index]->received.size() >= bytes; });
}

bool LoopbackPeer::client_closed(size_t index) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return index < connections_.size() && connections_[index]->client_closed;
}

bool LoopbackPeer::wait_client_closed(size_t index, int timeout_ms) const
{
  return wait_for(timeout_ms, [&] { return index < connections_.size() && connections_[index]->client_closed; });
}

bool LoopbackPeer::wait_finished(size_t index, int timeout_ms) const
{
  return wait_for(timeout_ms, [&] { return index < connections_.size() && connections_[index]->finished; });
}

// Returns 0 when no socket could be bound.
uint16_t unused_loopback_port(bool ipv6)
{
  uint16_t port = 0;
  std::string error;
  int fd = bind_loopback(ipv6, &port, &error);
  if (fd < 0)
    return 0;
  close(fd);
  return port;
}

}  // namespace quar_test
