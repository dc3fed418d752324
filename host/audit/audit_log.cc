// The audit log: a bounded queue of pushed entries and a writer thread that
// writes them as JSON Lines, in push order, without ever dropping one.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audit/audit_internal.h"
#include "audit/audit_observer.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "core/write_all.h"
#include "core/device_context.h"
#include "quar/audit.h"
#include "quar/logger.h"
#include "quar/refobj.h"

namespace {

constexpr size_t kBatchMax = 1024;  // entries per write

enum class State {
  idle,     // never opened, or opened to nowhere: pushes reach the capture only
  running,  // a writer thread writes to fd
  closed,   // pushes fail until the next open
};

struct AuditLog {
  std::mutex control;  // serialises open and close

  std::mutex mutex;  // guards the fields below
  std::condition_variable has_work, has_room, progress;
  State state = State::idle;
  bool stopping = false;
  bool writer_alive = false;
  bool writer_waiting = false;
  size_t waiting_pushers = 0;
  std::vector<quar_auditentry *> ring;
  size_t head = 0, count = 0;
  unsigned long long queued_seq = 0, written_seq = 0;
  size_t next_limit = quar_io::kAuditQueueLimit;
  int fd = -1;
  bool owns_fd = false;
  std::thread writer;
  bool exit_hook = false;
  pid_t owner = 0;

  std::atomic<State> quick_state{State::idle};
  std::atomic<unsigned long> pushed{0}, written{0};
  std::atomic<unsigned long> failed_writes{0};

  std::atomic<bool> capture_on{false};
  std::mutex capture_mutex;  // held during a capture call, so that turning it off waits for it
  quar_audit_capture_fn capture_fn = nullptr;
  void *capture_data = nullptr;
};

// Never destroyed: a writer may still run while the process exits.
AuditLog &the_log()
{
  static AuditLog *log = new AuditLog;
  return *log;
}

void release(quar_auditentry *entry) { __refo_ref(entry, -1, "audit log", QUAR_LOCATION); }

// The writer waits for a full destination (a pipe, say) in 100 ms slices
// as long as it takes; it blocks SIGPIPE, so a reader that went away must
// not leave one pending.
constexpr quar_core::WritePolicy kAuditWrite{.full_wait_ms = 100, .wait_until_room = true, .take_pending_sigpipe = true};

void writer_main(AuditLog *log)
{
  quar_core::name_this_thread("quar-audit");
  std::string buffer;
  std::vector<quar_auditentry *> batch;
  batch.reserve(kBatchMax);
  bool failing = false;
  // A failed write that stopped inside a line: the next write first ends
  // that line, so that the torn part never runs into a whole entry.
  bool torn = false;
  std::unique_lock<std::mutex> lock(log->mutex);
  const int fd = log->fd;
  for (;;) {
    while (log->count == 0 && !(log->stopping && log->waiting_pushers == 0)) {
      log->writer_waiting = true;
      log->has_work.wait(lock);
      log->writer_waiting = false;
    }
    if (log->count == 0)
      break;
    const size_t n = std::min(log->count, kBatchMax);
    const size_t limit = log->ring.size();
    batch.clear();
    for (size_t i = 0; i < n; ++i)
      batch.push_back(log->ring[(log->head + i) % limit]);
    log->head = (log->head + n) % limit;
    log->count -= n;
    if (log->waiting_pushers > 0)
      log->has_room.notify_all();
    lock.unlock();

    buffer.clear();
    if (torn)
      buffer += '\n';
    const size_t lines_from = buffer.size();
    for (quar_auditentry *entry : batch) {
      quar_io::audit_entry_append_json(buffer, entry, true);
      buffer += '\n';
    }
    size_t done = 0;
    const bool ok = quar_core::write_all(fd, buffer.data(), buffer.size(), kAuditWrite, &done);
    const int write_error = errno;
    if (done > 0)
      torn = buffer[done - 1] != '\n';
    // Entries whose whole line reached the destination.
    size_t whole = n;
    if (!ok)
      whole = done > lines_from
                  ? static_cast<size_t>(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(lines_from),
                                                   buffer.begin() + static_cast<std::ptrdiff_t>(done), '\n'))
                  : 0;
    errno = write_error;
    if (!ok && !failing)
      HOST_LOG(QUAR_LOG_WARNING, "Audit log write failed: %s; entries are lost until writing works again\n", std::strerror(errno));
    else if (ok && failing)
      HOST_LOG(QUAR_LOG_WARNING, "Audit log writes again\n");
    failing = !ok;
    if (!ok)
      log->failed_writes.fetch_add(1, std::memory_order_relaxed);
    for (quar_auditentry *entry : batch)
      release(entry);

    lock.lock();
    log->written_seq += n;
    log->written.fetch_add(whole, std::memory_order_relaxed);
    log->progress.notify_all();
  }
  log->writer_alive = false;
  log->progress.notify_all();
}

// Stops the writer after it has written everything; control is held.
void stop_writer(AuditLog &log)
{
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.state = State::closed;
    log.quick_state.store(State::closed);
    if (!log.writer.joinable())
      return;
    log.stopping = true;
    log.has_work.notify_all();
  }
  log.writer.join();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.owns_fd && log.fd >= 0)
    close(log.fd);
  log.fd = -1;
  log.owns_fd = false;
  log.ring.clear();
  log.ring.shrink_to_fit();
  log.head = log.count = 0;
}

void close_at_exit()
{
  AuditLog &log = the_log();
  if (getpid() == log.owner)  // not in a forked child, which has no writer
    quar_auditlog_close();
}

// Starts a writer on fd; control is held and no writer runs.
int start_writer(AuditLog &log, int fd, bool owns)
{
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    try {
      log.ring.assign(log.next_limit, nullptr);
    } catch (const std::bad_alloc &) {
      HOST_LOG(QUAR_LOG_WARNING, "Out of memory for the audit log queue\n");
      return -1;
    }
    log.head = log.count = 0;
    log.fd = fd;
    log.owns_fd = owns;
    log.stopping = false;
    log.writer_alive = true;
    log.state = State::running;
    log.quick_state.store(State::running);
    log.owner = getpid();
  }
  // The writer takes no process signals; SIGPIPE becomes EPIPE on it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    log.writer = std::thread(writer_main, &log);
  } catch (const std::system_error &e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    HOST_LOG(QUAR_LOG_WARNING, "Cannot start the audit log writer: %s\n", e.what());
    std::lock_guard<std::mutex> lock(log.mutex);
    log.state = State::idle;
    log.quick_state.store(State::idle);
    log.writer_alive = false;
    log.fd = -1;
    log.owns_fd = false;
    return -1;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!log.exit_hook) {
    log.exit_hook = true;
    std::atexit(close_at_exit);
  }
  return 0;
}

int open_destination(int fd, bool owns)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> control(log.control);
  stop_writer(log);
  if (fd < 0) {  // nowhere
    std::lock_guard<std::mutex> lock(log.mutex);
    log.state = State::idle;
    log.quick_state.store(State::idle);
    return 0;
  }
  if (start_writer(log, fd, owns) != 0) {
    if (owns)
      close(fd);
    return -1;
  }
  return 0;
}

} // namespace

int quar_auditlog_open(const char *path)
{
  if (!path)
    return open_destination(-1, false);
  if (std::strcmp(path, "-") == 0)
    return open_destination(STDOUT_FILENO, false);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    HOST_LOG(QUAR_LOG_WARNING, "Cannot open audit log '%s': %s\n", path, std::strerror(errno));
    return -1;
  }
  return open_destination(fd, true);
}

int quar_auditlog_open_fd(int fd)
{
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return open_destination(fd, true);
}

void quar_auditlog_set_queue_limit(size_t limit)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.next_limit = limit ? limit : quar_io::kAuditQueueLimit;
}

namespace {

// An entry taken on a device thread counts as that device's event.
int count_event(int result)
{
  if (result == 0)
    if (quar_core::DeviceContext *device = quar_core::device_context())
      quar_core::count_up(device->counters.events);
  return result;
}

int push(struct quar_auditentry *entry);

} // namespace

int quar_auditlog_push(struct quar_auditentry *entry) { return count_event(push(entry)); }

namespace {

int push(struct quar_auditentry *entry)
{
  if (!entry)
    return -1;
  AuditLog &log = the_log();
  if (log.quick_state.load(std::memory_order_acquire) == State::closed)
    return -1;
  if (log.capture_on.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> capture(log.capture_mutex);
    if (log.capture_fn)
      log.capture_fn(log.capture_data, entry);
  }
  std::unique_lock<std::mutex> lock(log.mutex);
  if (log.state == State::closed)
    return -1;
  if (log.state == State::idle) {
    log.pushed.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (quar_io::audit_observed())
      quar_io::notify_audit_observers(entry);
    return 0;
  }
  // A full queue holds the pusher until the writer has taken a batch. A close
  // that starts meanwhile still takes this entry: the writer ends only when
  // no pusher waits.
  if (log.count == log.ring.size()) {
    ++log.waiting_pushers;
    log.has_room.wait(lock, [&] { return log.count < log.ring.size(); });
    --log.waiting_pushers;
  }
  __refo_ref(entry, 1, "audit log", QUAR_LOCATION);
  log.ring[(log.head + log.count) % log.ring.size()] = entry;
  ++log.count;
  ++log.queued_seq;
  log.pushed.fetch_add(1, std::memory_order_relaxed);
  if (log.writer_waiting)
    log.has_work.notify_one();
  lock.unlock();
  if (quar_io::audit_observed())
    quar_io::notify_audit_observers(entry);
  return 0;
}

} // namespace

void quar_auditlog_flush(void)
{
  AuditLog &log = the_log();
  std::unique_lock<std::mutex> lock(log.mutex);
  const unsigned long long target = log.queued_seq;
  log.progress.wait(lock, [&] { return !log.writer_alive || log.written_seq >= target; });
}

void quar_auditlog_close(void)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> control(log.control);
  stop_writer(log);
}

void quar_auditlog_set_capture(quar_audit_capture_fn fn, void *data)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> capture(log.capture_mutex);
  log.capture_fn = fn;
  log.capture_data = data;
  log.capture_on.store(fn != nullptr, std::memory_order_release);
}

unsigned long quar_auditlog_pushed_count(void) { return the_log().pushed.load(std::memory_order_relaxed); }

unsigned long quar_auditlog_written_count(void) { return the_log().written.load(std::memory_order_relaxed); }

unsigned long quar_auditlog_failed_write_count(void)
{
  return the_log().failed_writes.load(std::memory_order_relaxed);
}

unsigned long quar_auditlog_queue_depth(void)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return static_cast<unsigned long>(log.count);
}
