// The alarm stream's feed: alarm log lines to the stream clients.
#include "http/alarm_feed.h"

#include <algorithm>
#include <cstring>

namespace quar_http {

void AlarmFeed::add(const std::shared_ptr<AlarmClient> &client)
{
  std::lock_guard lock(mutex_);
  // A comment first: the client sees its stream open at once.
  client->pending = ": alarm log lines follow\n\n";
  if (stopped_)
    client->ended = true;
  clients_.push_back(client);
}

void AlarmFeed::remove(const std::shared_ptr<AlarmClient> &client)
{
  std::lock_guard lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

void AlarmFeed::push(const std::string &line)
{
  // A line is one JSON object without line breaks; any would end the event.
  std::string event = "data: ";
  for (char c : line)
    if (c != '\n' && c != '\r')
      event += c;
  event += "\n\n";
  std::lock_guard lock(mutex_);
  for (const auto &client : clients_) {
    if (client->dropped || client->ended)
      continue;
    if (client->pending.size() - client->sent + event.size() > limit_) {
      client->dropped = true;
      ++dropped_;
    } else {
      if (client->sent > 0) {
        client->pending.erase(0, client->sent);
        client->sent = 0;
      }
      client->pending += event;
    }
    wake_(client->connection);
  }
}

void AlarmFeed::stop()
{
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (const auto &client : clients_) {
    client->ended = true;
    wake_(client->connection);
  }
}

ssize_t AlarmFeed::read(AlarmClient &client, char *buf, size_t max)
{
  std::lock_guard lock(mutex_);
  if (client.dropped || client.ended)
    return -1;
  const size_t left = client.pending.size() - client.sent;
  if (left == 0) {
    client.pending.clear();
    client.sent = 0;
    park_(client.connection);  // under the lock: a push after this wakes it
    return 0;
  }
  const size_t n = std::min(left, max);
  std::memcpy(buf, client.pending.data() + client.sent, n);
  client.sent += n;
  return static_cast<ssize_t>(n);
}

uint64_t AlarmFeed::dropped() const
{
  std::lock_guard lock(mutex_);
  return dropped_;
}

size_t AlarmFeed::clients() const
{
  std::lock_guard lock(mutex_);
  return clients_.size();
}

} // namespace quar_http
