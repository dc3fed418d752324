// A scripted TCP peer on the loopback interface, for tests.
//
// LoopbackPeer listens on 127.0.0.1 (or ::1) at an ephemeral port, accepts
// connections on a thread of its own and serves each connection on its own
// thread from a script: chunks of bytes (each sent with one send(), with
// TCP_NODELAY, after an optional delay), then an ending: hold the connection
// open until release() or destruction, close it in order, or reset it (RST).
// Everything the client sends is recorded per connection.
//
//   quar_test::LoopbackPeer peer({{{"$RAGLL,...\r\n"}, {"$RATTM,...\r\n", 50}}, quar_test::PeerEnd::close});
//   ASSERT_TRUE(peer.ok());
//   connect to peer.endpoint() ("127.0.0.1:<port>") ...
//   EXPECT_TRUE(peer.wait_client_closed(0, 2000));
//
// Connection n (0-based) is served by script n when set_script(n, ...) gave
// one, else by the default script. All waits take a time-out; the destructor
// stops every connection thread within about 100 ms and joins it.
#ifndef QUAR_TESTS_SUPPORT_LOOPBACK_PEER_H
#define QUAR_TESTS_SUPPORT_LOOPBACK_PEER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quar_test {

// One piece of a script: wait delay_ms (while still recording what arrives),
// then send bytes with one send() call (nothing when empty).
struct PeerChunk {
  std::string bytes;
  int delay_ms = 0;
};

// What a connection does once its chunks are sent.
enum class PeerEnd {
  hold,   // keep it open until release(), the destructor, or the client closes
  close,  // orderly close (FIN)
  reset,  // abortive close: SO_LINGER 0, the client sees ECONNRESET
};

// A custom handler instead of chunks: runs on the connection's thread with
// the connected descriptor; `stopping` turns true when the peer shuts down
// (the handler must then return promptly). The ending applies afterwards.
using PeerHandler = std::function<void(int fd, const std::atomic<bool> &stopping)>;

struct PeerScript {
  std::vector<PeerChunk> chunks;
  PeerEnd end = PeerEnd::hold;
  PeerHandler handler{};  // when set, runs instead of the chunks
};

class LoopbackPeer {
 public:
  // Starts listening at once. ipv6 selects ::1 instead of 127.0.0.1.
  explicit LoopbackPeer(PeerScript default_script = {}, bool ipv6 = false);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer &) = delete;
  LoopbackPeer &operator=(const LoopbackPeer &) = delete;

  // False when the listener could not be set up (errno text in error()).
  bool ok() const { return port_ != 0; }
  const std::string &error() const { return error_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "::1:<port>".
  std::string endpoint() const;
  const char *host() const { return ipv6_ ? "::1" : "127.0.0.1"; }

  // The script of connection `index` (0-based), for connections not yet accepted.
  void set_script(size_t index, PeerScript script);

  // Closes the listener: later connects are refused. Open connections go on.
  void refuse();

  // Lets every held connection (and those still to come) end: they close in order.
  void release();

  // Connections accepted so far.
  size_t accepted() const;
  bool wait_accepted(size_t count, int timeout_ms) const;

  // Bytes received on connection index so far ("" when there is none).
  std::string received(size_t index) const;
  // Waits until connection index has received at least bytes bytes.
  bool wait_received(size_t index, size_t bytes, int timeout_ms) const;

  // True once the client has closed connection index (recv gave 0 or an
  // error) before the peer ended it itself.
  bool client_closed(size_t index) const;
  bool wait_client_closed(size_t index, int timeout_ms) const;

  // True once connection index has finished its script and ending.
  bool wait_finished(size_t index, int timeout_ms) const;

 private:
  struct Connection;
  void accept_loop();
  void serve(Connection *connection, PeerScript script);
  bool pump(Connection *connection, int timeout_ms);  // records input; false once the client is gone
  bool send_all(Connection *connection, const std::string &bytes);
  template <class Pred>
  bool wait_for(int timeout_ms, Pred pred) const;

  bool ipv6_;
  uint16_t port_ = 0;
  std::string error_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  PeerScript default_script_;
  std::map<size_t, PeerScript> scripts_;
  std::vector<std::unique_ptr<Connection>> connections_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread acceptor_;
};

// A loopback port with nothing listening on it: binds port 0, reads the port
// and closes the socket. A connect to it is refused (unless another process
// happens to take the port in between, which is rare).
uint16_t unused_loopback_port(bool ipv6 = false);

}  // namespace quar_test

#endif  // QUAR_TESTS_SUPPORT_LOOPBACK_PEER_H
