// The HTTP server's feed: pushed entries to the event stream clients, off
// the pushing threads.
#include "http/event_feed.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <signal.h>
#include <system_error>

#include "audit/audit_internal.h"
#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "quar/logger.h"
#include "quar/refobj.h"

namespace quar_http {

// Carries audit entries from the threads that push them to event stream clients through one queue
// and one worker thread. audit_pushed queues a referenced entry, run swaps the whole queue out,
// deliver_batch turns it into text for each client, and hand_over adds that text to the client's
// buffer, which read_client drains. A reader that finds nothing parks, and the next append, drop
// or stop wakes it. The queue, the client list, the device counts and each client have their own
// mutex; where the list's and a client's are held together, the list's is taken first.
EventFeed::EventFeed(size_t queue_limit, size_t client_limit, size_t queue_bytes)
    : queue_limit_(queue_limit), client_limit_(client_limit), queue_bytes_limit_(queue_bytes)
{
  queue_.reserve(1024);
}

EventFeed::~EventFeed() { stop(); }

bool EventFeed::start()
{
  if (running_)
    return true;
  {
    // The flag starts out true and must be cleared before the thread exists, or run would find an
    // empty queue with stopping_ set and leave at once.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  std::string why;
  if (!quar_core::start_quiet_thread(thread_, "quar-http-feed", [this] { run(); }, why)) {
    HOST_LOG(QUAR_LOG_ERROR, "Cannot start the HTTP event feed: %s\n", why.c_str());
    return false;
  }
  running_ = true;
  // Registered last, so entries arrive only once a thread is there to take them off the queue.
  quar_audit::add_audit_observer(this);
  return true;
}

void EventFeed::stop()
{
  if (!running_)
    return;
  // The observer goes first so that no new entries come in while the thread works off what is
  // queued. The clients are closed only after the join, when the feed thread can no longer append
  // to them.
  quar_audit::remove_audit_observer(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    has_work_.notify_all();
  }
  thread_.join();
  running_ = false;
  std::vector<std::shared_ptr<StreamClient>> clients;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    clients.swap(clients_);
  }
  for (auto &c : clients) {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->closed = true;
    // Clearing parked before the call gives each parking at most one wake. wake runs with the
    // client's mutex held, here and elsewhere in the feed, so it must not lock that mutex itself.
    if (c->parked) {
      c->parked = false;
      if (c->wake)
        c->wake(c.get());
    }
  }
}

void EventFeed::audit_pushed(const quar_audit::PushedEntry &entry) noexcept
{
  auto *e = const_cast<quar_auditentry *>(entry.entry());
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_)
    return;
  const size_t bytes = quar_audit::audit_entry_bytes(e);
  // Either limit refuses the entry. With a byte limit of 1000 and 900 queued, an entry of 100
  // bytes is taken and one of 101 is not. The refusal is remembered in lost_pending_, which makes
  // run drop the clients.
  if (queue_.size() >= queue_limit_ || queue_bytes_ + bytes > queue_bytes_limit_) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    lost_pending_ = true;
    return;
  }
  // This reference keeps the entry alive while it is queued; deliver_batch gives it back once the
  // entry's text has been built.
  __refo_ref(e, 1, "http feed", QUAR_LOCATION);
  queue_.push_back(e);
  queue_bytes_ += bytes;
  // The worker sets waiting_ under the same mutex and checks the queue before it sleeps, so
  // skipping the notify while it is busy loses no entry.
  if (waiting_)
    has_work_.notify_one();
}

void EventFeed::run()
{
  std::vector<quar_auditentry *> batch;
  batch.reserve(1024);
  auto last_beat = std::chrono::steady_clock::now();
  for (;;) {
    bool lost = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty() && !stopping_) {
        waiting_ = true;
        // The wait is bounded so that the heartbeat check below runs even when nothing is pushed.
        // A wake without entries only passes an empty batch on.
        has_work_.wait_for(lock, std::chrono::milliseconds(1000));
        waiting_ = false;
      }
      // Leaving only on an empty queue means that entries queued before stop are still delivered.
      if (queue_.empty() && stopping_)
        break;
      // batch is empty here but keeps its room, so the two vectors trade storage and the pushing
      // threads are held up only for the swap.
      batch.swap(queue_);
      queue_bytes_ = 0;
      lost = lost_pending_;
      lost_pending_ = false;
    }
    deliver_batch(batch);
    batch.clear();
    // A lost entry ends the streams of all listed clients, so none goes on reading past a gap it
    // cannot see.
    if (lost)
      drop_all("the event feed was full; events were left out");
    const auto now = std::chrono::steady_clock::now();
    if (now - last_beat >= std::chrono::milliseconds(kHeartbeatMs)) {
      last_beat = now;
      heartbeat();
    }
  }
}

// The caller holds c.mutex. False means only that the bytes do not fit; a client already dropped
// or closed gives true, so the bytes are discarded without a second drop.
bool EventFeed::append(StreamClient &c, const std::string &bytes, size_t limit)
{
  if (c.dropped || c.closed)
    return true;
  // Only unsent bytes count. With a limit of 1000, a buffer of 900 and an offset of 300, 600 are
  // unsent and up to 400 more fit.
  if (c.buffer.size() - c.offset + bytes.size() > limit)
    return false;
  if (c.offset > 0 && c.offset == c.buffer.size()) {
    c.buffer.clear();
    c.offset = 0;
  }
  c.buffer += bytes;
  if (c.parked) {
    c.parked = false;
    if (c.wake)
      c.wake(&c);
  }
  return true;
}

// One batch to the clients: each entry's line built once and gathered per
// client, then handed over under each client's lock once; the counts by
// device kept locally and added under their lock once.
void EventFeed::deliver_batch(std::vector<quar_auditentry *> &batch)
{
  std::vector<std::shared_ptr<StreamClient>> clients;
  {
    // Working on a copy leaves the list free for add_client and remove_client during delivery, and
    // the shared pointers keep a client alive if it is removed meanwhile.
    std::lock_guard<std::mutex> lock(clients_mutex_);
    clients = clients_;
  }
  pending_.resize(clients.size());
  for (std::string &p : pending_)
    p.clear();
  std::vector<std::pair<std::string, uint64_t>> counted;  // by device, in first-seen order
  std::string message;
  for (quar_auditentry *e : batch) {
    {
      quar_audit::PushedEntry view(e);
      const char *device = view.device() ? view.device() : "";
      // The last item of counted is kept as the current entry's device, so a run of entries from
      // one device costs a single comparison each. For A, A, B, A the second A matches at once, B
      // is appended, and the final A is found and swapped to the back.
      if (counted.empty() || counted.back().first != device) {
        auto it = std::find_if(counted.begin(), counted.end(), [&](const auto &c) { return c.first == device; });
        if (it == counted.end()) {
          counted.emplace_back(device, 0);
        } else {
          std::iter_swap(it, counted.end() - 1);
        }
      }
      ++counted.back().second;
      bool built = false;
      for (size_t i = 0; i < clients.size(); ++i) {
        const StreamClient &c = *clients[i];
        // Gathering stops once a client's text has passed the limit, since hand_over will drop
        // that client anyway and more text would only use memory.
        if ((!c.device.empty() && c.device != device) || pending_[i].size() > client_limit_)
          continue;
        // The line is built for the first client that wants it and reused for the others, so an
        // entry nobody follows is not formatted. The "data: " prefix and the closing blank line
        // make it one SSE event.
        if (!built) {
          message.clear();
          message += "data: ";
          message += view.json_line();
          message += "\n\n";
          built = true;
        }
        pending_[i] += message;
      }
    }
    // Released after the block above, so that view and the device pointer taken from it are gone
    // before the entry may be freed.
    __refo_ref(e, -1, "http feed", QUAR_LOCATION);
  }
  queued_.fetch_add(batch.size(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    for (const auto &[device, n] : counted)
      events_by_device_[device] += n;
  }
  for (size_t i = 0; i < clients.size(); ++i)
    if (!pending_[i].empty())
      hand_over(clients[i], pending_[i]);
  // The gathered bytes' room is kept for the next batch, up to a bound.
  for (std::string &p : pending_)
    if (p.capacity() > client_limit_)
      std::string().swap(p);
}

void EventFeed::hand_over(const std::shared_ptr<StreamClient> &client, const std::string &bytes)
{
  StreamClient &c = *client;
  {
    std::lock_guard<std::mutex> client_lock(c.mutex);
    if (bytes.size() <= client_limit_ && append(c, bytes, client_limit_))
      return;
    c.dropped = true;
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    c.offset = 0;
    if (c.parked) {
      c.parked = false;
      if (c.wake)
        c.wake(&c);
    }
  }
  // The client's lock was released first because heartbeat takes the list's lock and then a
  // client's; taking them the other way round here could deadlock.
  bool was_listed = false;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it != clients_.end()) {
      clients_.erase(it);
      was_listed = true;
    }
  }
  if (!was_listed)
    return;  // removed meanwhile: its connection ended
  clients_dropped_.fetch_add(1, std::memory_order_relaxed);
  HOST_LOG(QUAR_LOG_WARNING, "Event stream client %llu (%s) fell behind by more than %zu bytes; dropped\n",
           static_cast<unsigned long long>(c.number), c.peer.c_str(), client_limit_);
}

// Emptying the list under its lock first lets the clients be marked without holding it. A parked
// client is woken so that its next read_client returns -1 and ends the stream.
void EventFeed::drop_all(const char *why)
{
  std::vector<std::shared_ptr<StreamClient>> dropped;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    dropped.swap(clients_);
  }
  for (auto &c : dropped) {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->dropped = true;
    if (c->parked) {
      c->parked = false;
      if (c->wake)
        c->wake(c.get());
    }
  }
  if (!dropped.empty()) {
    clients_dropped_.fetch_add(dropped.size(), std::memory_order_relaxed);
    HOST_LOG(QUAR_LOG_WARNING, "Dropped %zu event stream client(s): %s\n", dropped.size(), why);
  }
}

void EventFeed::heartbeat()
{
  static const std::string beat = ":\n\n";
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (auto &c : clients_) {
    std::lock_guard<std::mutex> client_lock(c->mutex);
    // The allowance on top of the limit lets a client with an exactly full buffer take one beat:
    // with a limit of 1000, the buffer may reach 1003. A beat that does not fit is skipped without
    // dropping the client. The leading colon makes it an SSE comment.
    append(*c, beat, client_limit_ + beat.size());
  }
}

void EventFeed::add_client(const std::shared_ptr<StreamClient> &client)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This also turns clients away before start, as stopping_ is true until then.
    if (stopping_) {
      std::lock_guard<std::mutex> client_lock(client->mutex);
      client->closed = true;
      return;
    }
  }
  clients_total_.fetch_add(1, std::memory_order_relaxed);
  {
    // The greeting is stored before the client is listed; once listed, the feed thread may append,
    // and this assignment would wipe what it wrote.
    std::lock_guard<std::mutex> client_lock(client->mutex);
    client->buffer = ": quar event stream\n\n";
    client->offset = 0;
  }
  std::lock_guard<std::mutex> lock(clients_mutex_);
  clients_.push_back(client);
}

void EventFeed::remove_client(const std::shared_ptr<StreamClient> &client)
{
  {
    // deliver_batch may still hold this client in its copy of the list. Setting closed first makes
    // append discard whatever arrives after this.
    std::lock_guard<std::mutex> client_lock(client->mutex);
    client->closed = true;
  }
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it)
    if (*it == client) {
      clients_.erase(it);
      break;
    }
}

ssize_t EventFeed::read_client(StreamClient &c, char *out, size_t max, void (*suspend)(StreamClient *))
{
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.dropped || c.closed)
    return -1;
  const size_t pending = c.buffer.size() - c.offset;
  if (pending == 0) {
    c.parked = true;
    if (suspend)
      suspend(&c);
    return 0;
  }
  const size_t n = pending < max ? pending : max;
  std::memcpy(out, c.buffer.data() + c.offset, n);
  c.offset += n;
  if (c.offset == c.buffer.size()) {
    c.buffer.clear();
    c.offset = 0;
  } else if (c.offset > 65536 && c.offset * 2 > c.buffer.size()) {
    // Erasing moves the unsent rest to the front, so it is done only when more than 64 KiB, and
    // more than half of the buffer, has been sent. With 100000 of 150000 bytes sent, 50000 are
    // moved; with 70000 of 200000 sent, nothing is.
    c.buffer.erase(0, c.offset);
    c.offset = 0;
  }
  return static_cast<ssize_t>(n);
}

// The locks are taken one after another, not together, so the figures may belong to slightly
// different moments, but the call cannot deadlock with the feed thread.
FeedCounts EventFeed::counts()
{
  FeedCounts out;
  out.queued = queued_.load(std::memory_order_relaxed);
  out.lost = lost_.load(std::memory_order_relaxed);
  out.clients_total = clients_total_.load(std::memory_order_relaxed);
  out.clients_dropped = clients_dropped_.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    out.clients = clients_.size();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.queue_depth = queue_.size();
  }
  std::lock_guard<std::mutex> lock(counts_mutex_);
  out.events_by_device = events_by_device_;
  return out;
}

} // namespace quar_http
