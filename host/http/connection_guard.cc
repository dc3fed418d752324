// The HTTP server's guard against slow senders: a total deadline for a
// request's headers and a share of connections kept for finished requests.
#include "http/connection_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <system_error>

#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "quar/logger.h"

namespace quar_http {

namespace {

// Tracks connections whose next request headers are not complete yet, in a list ordered by how
// long they have waited, and shuts sockets from its front. The server's callbacks move a Record in
// and out of that list: opened creates it, headers_complete takes it out, request_done puts it
// back, and closed frees it, after which the pointer must not be used. Meanwhile run wakes on a
// timer to enforce the deadline and log totals. One mutex guards the list and the records, as both
// threads change them.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kLogEvery = std::chrono::seconds(10);  // one summary line at most this often

} // namespace

// With 100 connections the limit is 100 - 25 = 75. The kept quarter rounds down, so below 4
// connections nothing is held back.
ConnectionGuard::ConnectionGuard(std::chrono::milliseconds header_deadline, unsigned max_connections)
    : deadline_(header_deadline), waiting_limit_(max_connections - max_connections / 4)
{
}

ConnectionGuard::~ConnectionGuard() { stop(); }

bool ConnectionGuard::start()
{
  std::string why;
  if (!quar_core::start_quiet_thread(thread_, "quar-http-guard", [this] { run(); }, why)) {
    HOST_LOG(QUAR_LOG_ERROR, "Cannot start the HTTP connection guard: %s\n", why.c_str());
    return false;
  }
  return true;
}

void ConnectionGuard::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
}

// Appending with the current steady time keeps the list sorted by since, which lets run stop at
// the first record not yet due. The stored iterator makes a later removal constant in time.
void ConnectionGuard::wait_again(Record *r)
{
  r->since = Clock::now();
  r->waiting = true;
  r->at = waiting_.insert(waiting_.end(), r);
  ++waiting_count_;
}

void ConnectionGuard::cut(Record *r)
{
  waiting_.erase(r->at);
  --waiting_count_;
  r->waiting = false;
  // The library sees the end on its next look at the socket and closes the
  // connection; the descriptor stays its own until then.
  shutdown(r->fd, SHUT_RDWR);
  // Marks the record as cut, so request_done does not put it back in the list with a descriptor
  // that is about to be closed.
  r->fd = -1;
}

ConnectionGuard::Record *ConnectionGuard::opened(int fd)
{
  auto *r = new Record;
  r->fd = fd;
  std::lock_guard<std::mutex> lock(mutex_);
  // The cut comes before the insert, so at a limit of 75 the count goes from 75 to 74 and back to
  // 75. The empty check keeps front() valid when the limit is 0.
  if (waiting_count_ >= waiting_limit_ && !waiting_.empty()) {
    cut(waiting_.front());
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  wait_again(r);
  return r;
}

void ConnectionGuard::headers_complete(Record *r)
{
  if (!r)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A record that was cut has already left the list and its iterator is invalid, so the flag must
  // be checked before erasing.
  if (r->waiting) {
    waiting_.erase(r->at);
    --waiting_count_;
    r->waiting = false;
  }
}

void ConnectionGuard::request_done(Record *r)
{
  if (!r)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!r->waiting && r->fd >= 0)
    wait_again(r);
}

void ConnectionGuard::closed(Record *r)
{
  if (!r)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r->waiting) {
      waiting_.erase(r->at);
      --waiting_count_;
    }
  }
  delete r;
}

void ConnectionGuard::run()
{
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kTick);
    const auto now = Clock::now();
    // Only the front needs checking, since the records behind it began waiting later. With a 1000
    // ms deadline, a cut comes roughly 1000 to 1200 ms after the wait began, because of the tick.
    while (!waiting_.empty() && now - waiting_.front()->since >= deadline_) {
      cut(waiting_.front());
      header_timeouts_.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t timeouts = header_timeouts_.load(std::memory_order_relaxed);
    const uint64_t evictions = evictions_.load(std::memory_order_relaxed);
    // The totals are compared with those last logged, not reset, so the public counters keep
    // growing and closings within the quiet interval are added to the next line.
    if ((timeouts != logged_timeouts_ || evictions != logged_evictions_) && now - last_logged_ >= kLogEvery) {
      const uint64_t new_timeouts = timeouts - logged_timeouts_, new_evictions = evictions - logged_evictions_;
      logged_timeouts_ = timeouts;
      logged_evictions_ = evictions;
      last_logged_ = now;
      lock.unlock();  // the server's thread never waits on the log
      HOST_LOG(QUAR_LOG_WARNING,
               "HTTP server: closed %llu connection(s) whose request headers took longer than %lld ms, and %llu "
               "waiting one(s) to make room for new clients (since the last such line)\n",
               static_cast<unsigned long long>(new_timeouts), static_cast<long long>(deadline_.count()),
               static_cast<unsigned long long>(new_evictions));
      lock.lock();
    }
  }
}

} // namespace quar_http
