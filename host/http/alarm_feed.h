/*
 * The alarm stream's feed: each alarm log line, as it is written, goes to
 * every client of GET /api/alarms/events as one server-sent event. A
 * client holds at most a bounded number of bytes not yet sent; one that
 * does not read past that is dropped (its stream ends). Lines are pushed
 * from the alarm thread and never wait on a client.
 */
#ifndef QUAR_HOST_HTTP_ALARM_FEED_H
#define QUAR_HOST_HTTP_ALARM_FEED_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_http {

struct AlarmClient {
  void *connection = nullptr;     // the server's handle for wake and park
  std::string pending;            // bytes not yet sent
  size_t sent = 0;                // of pending
  bool dropped = false, ended = false;
};

class QUAR_API AlarmFeed {
public:
  // park(connection) suspends a client's stream until wake(connection).
  AlarmFeed(size_t client_limit, void (*park)(void *), void (*wake)(void *))
      : limit_(client_limit), park_(park), wake_(wake) {}

  void add(const std::shared_ptr<AlarmClient> &client);
  void remove(const std::shared_ptr<AlarmClient> &client);
  // One alarm log line to every client.
  void push(const std::string &line);
  // Ends every stream (their next read).
  void stop();
  // Up to max bytes for the client; 0 when it is parked (nothing to send),
  // -1 at its end (dropped, or the feed stopped).
  ssize_t read(AlarmClient &client, char *buf, size_t max);
  uint64_t dropped() const;
  size_t clients() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AlarmClient>> clients_;
  size_t limit_;
  void (*park_)(void *);
  void (*wake_)(void *);
  uint64_t dropped_ = 0;
  bool stopped_ = false;
};

} // namespace quar_http

#endif // QUAR_HOST_HTTP_ALARM_FEED_H
