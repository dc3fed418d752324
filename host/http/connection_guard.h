/*
 * Keeps slow senders from holding the HTTP server. A connection is
 * "waiting" from its accept (or the end of its previous request) until the
 * headers of its next request are complete; the library's idle time-out
 * restarts on every byte, so a peer that drips a header line now and then
 * would hold its connection for ever. The guard gives each waiting
 * connection a total deadline for its headers, and lets waiting
 * connections take at most three quarters of the connection limit: when a
 * new one would pass that share, the one that has waited longest is closed,
 * so the last quarter stays for clients that finish their requests.
 *
 * A connection is closed by shutting its socket down: the server's thread
 * then sees the end and closes it as any other. Every callback but the
 * deadline runs on the server's thread; the watchdog thread only shuts
 * sockets of connections the guard still holds (a connection leaves the
 * guard, under its lock, before the library closes its socket).
 */
#ifndef QUAR_HOST_HTTP_CONNECTION_GUARD_H
#define QUAR_HOST_HTTP_CONNECTION_GUARD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace quar_http {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Record {
    int fd = -1;
    Clock::time_point since;
    bool waiting = false;  // in waiting_, in the order of since
    std::list<Record *>::iterator at;
  };

  // header_deadline: how long a request's headers may take in all;
  // max_connections: the server's connection limit.
  ConnectionGuard(std::chrono::milliseconds header_deadline, unsigned max_connections);
  ~ConnectionGuard();

  bool start();  // the watchdog thread
  void stop();

  // The server's thread: a connection opened (its socket fd), the headers
  // of its request are complete, its request is over (it waits for the
  // next one), it is about to be closed.
  Record *opened(int fd);
  void headers_complete(Record *r);
  void request_done(Record *r);
  void closed(Record *r);

  uint64_t header_timeouts() const { return header_timeouts_.load(std::memory_order_relaxed); }
  uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  unsigned waiting_limit() const { return waiting_limit_; }

 private:
  void run();
  void wait_again(Record *r);  // with mutex_ held
  void cut(Record *r);         // with mutex_ held: shuts the socket, leaves waiting_

  const std::chrono::milliseconds deadline_;
  const unsigned waiting_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Record *> waiting_;  // oldest first
  size_t waiting_count_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<uint64_t> header_timeouts_{0}, evictions_{0};
  Clock::time_point last_logged_{};
  uint64_t logged_timeouts_ = 0, logged_evictions_ = 0;
};

} // namespace quar_http

#endif // QUAR_HOST_HTTP_CONNECTION_GUARD_H
