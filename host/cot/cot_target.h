/*
 * One Cursor on Target target and its sender thread "quar-cot-send": a
 * bounded queue of events filled by the output's thread (never waiting),
 * emptied onto the target. UDP sends one event per datagram (multicast with
 * its TTL); TCP and TLS stream the events to a TAK server, connecting again
 * with a growing pause (1 s to 30 s) while it cannot be reached, and logging
 * once per change of state. A full queue drops the oldest position first
 * (alarms and a track's last event are kept while positions remain) and
 * counts it.
 */
#ifndef QUAR_HOST_COT_COT_TARGET_H
#define QUAR_HOST_COT_COT_TARGET_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cot/cot_address.h"
#include "cot/cot_tls.h"
#include "quar/api.h"

struct addrinfo;

namespace quar_cot {

struct TargetOptions {
  CotAddress address;
  int ttl = 1;               // multicast hops
  size_t queue_limit = 1024; // events waiting at most
  TlsFiles tls;              // tls:// only
};

struct TargetStatus {
  std::string target;        // as given
  std::string state;         // "sending" (udp), "connecting", "connected", "down"
  std::string last_error;    // why it is down; "" while it is not
  uint64_t sent = 0, dropped = 0;
  size_t queued = 0;
  bool up = false;
};

class QUAR_API CotTarget {
 public:
  explicit CotTarget(TargetOptions options);
  ~CotTarget();
  CotTarget(const CotTarget &) = delete;
  CotTarget &operator=(const CotTarget &) = delete;

  // Reads the TLS files (false with the cause when they cannot be used),
  // then starts the thread.
  bool start(std::string &why);
  void stop();

  // Queues one event; position says a newer event of its track will follow.
  void send(std::shared_ptr<const std::string> event, bool position);

  TargetStatus status();

 private:
  struct Item {
    std::shared_ptr<const std::string> event;
    bool position;
  };
  struct Link;
  void run();
  bool open_link(Link &link, std::string &why);
  bool connect_socket(Link &link, const addrinfo &ai, std::string &why);
  bool start_tls(Link &link, std::string &why);
  void set_state(const std::string &state, const std::string &error);
  bool wait_for(std::chrono::milliseconds pause);  // false once stopping

  const TargetOptions options_;
  std::shared_ptr<SSL_CTX> tls_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  int active_fd_ = -1;  // shut down by stop, to end a send that waits
  std::string state_ = "connecting", last_error_;
  uint64_t sent_ = 0, dropped_ = 0;
  std::thread thread_;
};

} // namespace quar_cot

#endif // QUAR_HOST_COT_COT_TARGET_H
