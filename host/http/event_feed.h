/*
 * The HTTP server's feed of audit entries: an audit observer that takes a
 * reference on each pushed entry and queues it (on the pushing thread: a
 * reference count and a short lock, never a wait), and a thread of its own
 * that builds each entry's line as the audit log writes it and hands it to
 * every live event stream (SSE) client. (The track picture has a feed of
 * its own: picture/picture_feed.h.)
 *
 * Nothing here ever holds a radar back: the queue is bounded, and an entry
 * that finds it full is left out of the feed (the audit log has it all the
 * same); every client, which would then miss it, is dropped. Each client
 * has a bounded buffer of its own; a client that falls behind by more is
 * dropped with a log line, the others go on.
 */
#ifndef QUAR_HOST_HTTP_EVENT_FEED_H
#define QUAR_HOST_HTTP_EVENT_FEED_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "audit/audit_observer.h"
#include "quar/api.h"

namespace quar_http {

// One live event stream. The server owns the connection; the feed fills
// buffer and calls wake when a parked client has something to send.
struct StreamClient {
  uint64_t number = 0;
  std::string device;  // only this device's entries; empty: all
  std::string peer;    // for log lines

  std::mutex mutex;   // guards what follows
  std::string buffer;  // bytes not yet sent, from offset on
  size_t offset = 0;
  bool parked = false;   // waiting for bytes (its connection is suspended)
  bool dropped = false;  // fell behind: closed without its lost events
  bool closed = false;   // the connection ended (or the server stops)
  void (*wake)(StreamClient *client) = nullptr;  // resumes a parked connection
  void *connection = nullptr;
  // A dropped client that is not parked cannot be sent anything (its peer
  // reads nothing): its buffer is freed at once, and the server's 30 s
  // time-out without progress closes its connection.
};

struct FeedCounts {
  uint64_t queued = 0;          // entries taken into the feed
  uint64_t lost = 0;            // entries that found the feed's queue full
  uint64_t clients_total = 0;   // event stream clients ever
  uint64_t clients_dropped = 0;  // dropped for falling behind
  size_t clients = 0;           // event stream clients now
  size_t queue_depth = 0;
  std::map<std::string, uint64_t> events_by_device;
};

class QUAR_API EventFeed : public quar_audit::AuditObserver {
 public:
  // queue_limit entries, and queue_bytes of entry bytes, wait at most;
  // client_limit bytes per client.
  EventFeed(size_t queue_limit, size_t client_limit, size_t queue_bytes = SIZE_MAX);
  ~EventFeed() override;

  bool start();  // the thread, then the observer
  void stop();   // the observer, then the thread; every client closed

  void audit_pushed(const quar_audit::PushedEntry &entry) noexcept override;

  // A new client; its connection fields are set by the caller before it is
  // added. The first bytes it gets are an SSE comment that it is on.
  void add_client(const std::shared_ptr<StreamClient> &client);
  void remove_client(const std::shared_ptr<StreamClient> &client);

  // Takes up to max pending bytes of the client into out: the count; 0 when
  // there are none, after calling suspend (with the client locked, so no
  // wake can come before it) to park its connection until the feed wakes
  // it; -1 when the client is dropped or closed (the stream ends).
  static ssize_t read_client(StreamClient &client, char *out, size_t max, void (*suspend)(StreamClient *));

  FeedCounts counts();

  // How often a stream gets a comment line when nothing happens, so a
  // client that went away is noticed.
  static constexpr int kHeartbeatMs = 15000;

 private:
  void run();
  void deliver_batch(std::vector<quar_auditentry *> &batch);
  void hand_over(const std::shared_ptr<StreamClient> &client, const std::string &bytes);
  void drop_all(const char *why);
  void heartbeat();
  static bool append(StreamClient &c, const std::string &bytes, size_t limit);

  const size_t queue_limit_, client_limit_, queue_bytes_limit_;
  size_t queue_bytes_ = 0;  // entry bytes queued (under mutex_)

  std::mutex mutex_;  // the queue and the flags
  std::condition_variable has_work_;
  std::vector<quar_auditentry *> queue_;
  bool waiting_ = false, stopping_ = true, lost_pending_ = false;  // stopping_ until start
  std::thread thread_;
  bool running_ = false;

  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<StreamClient>> clients_;
  std::vector<std::string> pending_;  // the feed thread's: a batch's bytes per client

  std::mutex counts_mutex_;
  std::map<std::string, uint64_t> events_by_device_;
  std::atomic<uint64_t> queued_{0}, lost_{0}, clients_total_{0}, clients_dropped_{0};
};

} // namespace quar_http

#endif // QUAR_HOST_HTTP_EVENT_FEED_H
