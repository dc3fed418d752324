// A TCP relay on loopback between the sink and the test's server that can
// cut the client's side of every connection (a reset) while it keeps the
// server's side open and silent: what a client that vanished without a word
// leaves on the server (a session that still holds its locks). Header-only.
#ifndef QUAR_TESTS_STORE_CUT_RELAY_H
#define QUAR_TESTS_STORE_CUT_RELAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace storetest {

class CutRelay {
public:
  explicit CutRelay(int server_port) : server_port_(server_port)
  {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }

  ~CutRelay()
  {
    stop_ = true;
    poke();
    if (thread_.joinable())
      thread_.join();
    for (const Pair &p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    for (int fd : held_)
      ::close(fd);
    if (listener_ >= 0)
      ::close(listener_);
    if (wake_ >= 0)
      ::close(wake_);
  }

  int port() const { return port_; }

  // Resets the client side of every connection now open; their server sides
  // stay open and are never read or written again.
  void cut()
  {
    cut_ = true;
    poke();
    while (cut_)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

private:
  struct Pair {
    int client, server;
  };

  void poke()
  {
    uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof(one)) < 0) {
      // already signalled
    }
  }

  int connect_server() const
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_port_));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
      return fd;
    if (fd >= 0)
      ::close(fd);
    return -1;
  }

  static bool relay(int from, int to)
  {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof(buf), 0);
    if (n <= 0)
      return false;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::send(to, buf + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
      if (w <= 0)
        return false;
      at += w;
    }
    return true;
  }

  void loop()
  {
    while (!stop_) {
      if (cut_) {
        for (const Pair &p : pairs_) {
          linger reset{1, 0};
          ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          ::close(p.client);
          held_.push_back(p.server);
        }
        pairs_.clear();
        cut_ = false;
      }
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair &p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 200) <= 0)
        continue;
      if (fds[0].revents) {
        uint64_t v;
        if (::read(wake_, &v, sizeof(v)) < 0) {
          // nothing to drain
        }
      }
      for (size_t i = 0; i < pairs_.size();) {
        const pollfd &pc = fds[2 + 2 * i], &ps = fds[3 + 2 * i];
        bool alive = true;
        if (pc.fd == pairs_[i].client && pc.revents)
          alive = relay(pairs_[i].client, pairs_[i].server);
        if (alive && ps.fd == pairs_[i].server && ps.revents)
          alive = relay(pairs_[i].server, pairs_[i].client);
        if (!alive) {
          ::close(pairs_[i].client);
          ::close(pairs_[i].server);
          pairs_.erase(pairs_.begin() + static_cast<long>(i));
          fds.erase(fds.begin() + 2 + 2 * static_cast<long>(i), fds.begin() + 4 + 2 * static_cast<long>(i));
          continue;
        }
        ++i;
      }
      // New connections last: fds holds the pairs polled above.
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int s = c >= 0 ? connect_server() : -1;
        if (c >= 0 && s >= 0)
          pairs_.push_back({c, s});
        else if (c >= 0)
          ::close(c);
      }
    }
  }

  int server_port_;
  int listener_ = -1, wake_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
  std::vector<Pair> pairs_;
  std::vector<int> held_;
};

} // namespace storetest

#endif // QUAR_TESTS_STORE_CUT_RELAY_H
