// The audit log: a bounded queue of pushed entries and a writer thread that
// writes them as JSON Lines, in push order, without ever dropping one.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audit/audit_internal.h"
#include "audit/audit_observer.h"
#include "audit/json_lines.h"
#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "core/write_all.h"
#include "core/device_context.h"
#include "io/connect_cancel.h"
#include "quar/audit.h"
#include "quar/logger.h"
#include "quar/refobj.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatchMax = 4096;              // entries per write
constexpr size_t kBatchBytes = size_t{8} << 20;  // entry bytes per write (at least one entry)
// Batching: once woken, the writer gathers entries for up to kGather or
// until kWakeAt are queued (whichever comes first), so a lone entry waits at
// most kGather. After a write it lingers for kGather before it waits to be
// woken, so that in a flood it wakes on its own timer, not on a pusher's
// signal (a signal to another core is dear, the more so in a virtual
// machine): pushers signal only a writer that waits idle, or a gathering
// one once kWakeAt are queued.
constexpr size_t kWakeAt = 2048;
constexpr auto kGather = std::chrono::milliseconds(1);
// How often the writer checks that the path still names the file it writes.
constexpr auto kFileCheck = std::chrono::seconds(1);
// How far back an open looks for the last line feed of an existing file.
constexpr off_t kTailScan = off_t{1} << 20;

enum class State {
  idle,     // never opened, or opened to nowhere: pushes reach the capture only
  running,  // a writer thread writes to fd
  closed,   // pushes fail until the next open
};

struct AuditLog {
  std::mutex control;  // serialises open, reopen and close

  std::mutex mutex;  // guards the fields below
  std::condition_variable has_work, has_room, progress;
  State state = State::idle;
  bool stopping = false;
  bool writer_alive = false;
  bool writer_waiting = false;    // idle: woken by the next push
  bool writer_gathering = false;  // gathering: woken only once kWakeAt are queued
  size_t waiting_pushers = 0;
  size_t flushers = 0;  // callers of flush waiting: no gathering meanwhile
  // Each writer has a generation of its own; a close that gives up on a
  // writer moves it on, which tells that writer and the pushers waiting for
  // room to leave the queue alone.
  unsigned long long generation = 0;
  std::vector<quar_auditentry *> ring;
  std::vector<size_t> sizes;  // audit_entry_bytes of each queued entry
  size_t head = 0, count = 0;
  size_t bytes = 0;  // entry bytes held: queued, or taken by the writer and not yet released
  size_t byte_limit = quar_audit::kAuditQueueBytes;
  unsigned long long queued_seq = 0, written_seq = 0;
  size_t next_limit = quar_audit::kAuditQueueLimit;
  size_t next_byte_limit = quar_audit::kAuditQueueBytes;
  int fd = -1;
  bool owns_fd = false;
  std::string path;     // the file written, "" for stdout or a descriptor
  int reopen_fd = -1;   // a reopened file the writer moves to once the entries pushed before are written
  unsigned long long reopen_at = 0;  // queued_seq when the reopen came: what goes to the old file
  unsigned long lost_at_open = 0;  // lost count when this destination was opened
  std::thread writer;
  bool exit_hook = false;
  pid_t owner = 0;

  std::atomic<State> quick_state{State::idle};
  std::atomic<unsigned long> pushed{0}, written{0}, lost{0};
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

// An existing file that does not end with a line feed was left by a write
// that stopped inside a line (a kill, a full disk). A whole entry that only
// lacks its line feed gets one; the fragment of an entry (it starts as every
// entry does but is not JSON) is cut off, so that the file stays valid JSON
// Lines; other text gets a line feed. True when the writer must write a
// line feed before its first entry.
bool settle_tail(int fd, const char *name)
{
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return false;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int in = open(proc, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return false;
  const off_t scan = std::min(st.st_size, kTailScan);
  std::string tail(static_cast<size_t>(scan), '\0');
  ssize_t got = pread(in, tail.data(), tail.size(), st.st_size - scan);
  close(in);
  if (got != static_cast<ssize_t>(tail.size()) || tail.back() == '\n')
    return false;
  const size_t newline = tail.rfind('\n');
  const bool whole_tail = newline != std::string::npos || scan == st.st_size;
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  const std::string fragment = tail.substr(start);
  std::string compact;
  static const char kEntryStart[] = "{\"time\":\"";
  // A kill may cut an entry inside its opening "{"time":"" as well.
  const size_t start_len = std::min(fragment.size(), sizeof kEntryStart - 1);
  const bool entry_fragment = whole_tail && fragment.compare(0, start_len, kEntryStart, start_len) == 0 &&
                              !quar_audit::json_minify(fragment.data(), fragment.size(), compact);
  if (entry_fragment && ftruncate(fd, st.st_size - static_cast<off_t>(fragment.size())) == 0) {
    HOST_LOG(QUAR_LOG_WARNING, "Audit log '%s' ended inside an entry that an earlier run could not finish writing; "
               "its %zu-byte fragment is cut off: %.200s\n",
               name, fragment.size(), fragment.c_str());
    return false;
  }
  HOST_LOG(QUAR_LOG_WARNING, "Audit log '%s' did not end with a line feed; its last line is ended before the first entry\n", name);
  return true;
}

// The torn line a failed write left at the end of fd (its bytes as written)
// is cut off, so that the file ends with a whole line again. True when the
// file now ends with a whole line: cut, or no longer ending with those bytes
// but with a line feed (emptied by copytruncate, say). False when fd is no
// regular file or the cut fails: the line must then be ended instead.
bool cut_torn_line(int fd, const std::string &fragment)
{
  struct stat st{};
  if (fragment.empty() || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (st.st_size == 0)
    return true;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int in = open(proc, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return false;
  const size_t want = std::min(fragment.size(), static_cast<size_t>(st.st_size));
  std::string tail(want, '\0');
  const off_t at = st.st_size - static_cast<off_t>(want);
  const bool read_it = pread(in, tail.data(), tail.size(), at) == static_cast<ssize_t>(tail.size());
  close(in);
  if (!read_it)
    return false;
  if (want == fragment.size() && tail == fragment)
    return ftruncate(fd, at) == 0;
  return tail.back() == '\n';
}

// True when a and b are one open file.
bool same_file(int a, int b)
{
  struct stat sa{}, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Notices, once per file, that the path no longer names the file written
// (deleted, renamed, replaced): entries then go to the old file until a
// reopen (SIGUSR1, SIGHUP).
class FileWatch {
 public:
  explicit FileWatch(std::string path) : path_(std::move(path)) {}
  bool active() const { return !path_.empty(); }
  void reset() { warned_ = false; }
  void check(int fd)
  {
    if (path_.empty() || warned_ || Clock::now() < next_)
      return;
    next_ = Clock::now() + kFileCheck;
    struct stat open_st{}, path_st{};
    if (fstat(fd, &open_st) != 0)
      return;
    const char *what = nullptr;
    if (open_st.st_nlink == 0)
      what = "was deleted";
    else if (stat(path_.c_str(), &path_st) != 0)
      what = "was renamed or deleted";
    else if (path_st.st_dev != open_st.st_dev || path_st.st_ino != open_st.st_ino)
      what = "now names another file";
    if (!what)
      return;
    warned_ = true;
    HOST_LOG(QUAR_LOG_WARNING, "Audit log '%s' %s while open; entries go to the file that was opened until SIGUSR1 or SIGHUP reopens the path\n",
               path_.c_str(), what);
  }

 private:
  std::string path_;
  bool warned_ = false;
  Clock::time_point next_{};
};

// The writer's batch buffer: lines are written in place; it grows to the
// largest batch and keeps its room.
class BatchBuffer {
 public:
  void clear() { size_ = 0; }
  // Room for n more bytes at the end (throws std::bad_alloc).
  char *room(size_t n)
  {
    if (cap_ - size_ < n) {
      size_t cap = std::max(cap_ * 2, size_ + n);
      auto grown = std::make_unique<char[]>(cap);
      if (size_ > 0)
        std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      cap_ = cap;
    }
    return data_.get() + size_;
  }
  void grow_to(const char *end) { size_ = static_cast<size_t>(end - data_.get()); }
  void resize(size_t n) { size_ = n; }
  void push(char c) { *room(1) = c, ++size_; }
  const char *data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, cap_ = 0;
};

struct WriterStart {
  unsigned long long generation;
  int fd;
  bool owns;
  bool torn;  // the file ends inside a line
  std::string path;
};

// The writer thread: takes batches off the queue, writes them as lines,
// moves to a reopened file between batches, and accounts for what reached
// the destination.
class Writer {
 public:
  Writer(AuditLog *log, WriterStart start)
      : log_(log), start_(std::move(start)), fd_(start_.fd), owns_(start_.owns), watch_(start_.path), torn_(start_.torn)
  {
    batch_.reserve(kBatchMax);
  }

  void run()
  {
    std::unique_lock<std::mutex> lock(log_->mutex);
    for (;;) {
      wait_for_work(lock);
      if (log_->generation != start_.generation)
        break;
      if (reopen_due()) {
        move_to_reopened(lock);
        continue;
      }
      if (log_->count == 0)
        break;
      if (!gathered_ && gather(lock))
        continue;  // a reopen or a close may have come meanwhile
      gathered_ = false;
      size_t batch_bytes = 0;
      const size_t n = take_batch(batch_bytes);
      lock.unlock();
      const Outcome outcome = write_batch(n);
      lock.lock();
      if (log_->generation != start_.generation)
        break;  // given up on: the close counted this batch as unwritten
      account(n, batch_bytes, outcome);
    }
    finish(lock);
  }

 private:
  struct Outcome {
    size_t whole = 0;  // entries whose whole line reached the destination
    size_t lost = 0;
  };

  // A write that stopped inside a line (a full disk) leaves its part of
  // the line at the end of the file: it is cut off at once, and else
  // again before the next write and at the end; one that cannot be cut
  // (a pipe) is ended with a line feed before the next entry, so that the
  // torn part never runs into a whole entry.
  void cut()
  {
    if (torn_ && !fragment_.empty() && cut_torn_line(fd_, fragment_)) {
      torn_ = false;
      fragment_.clear();
    }
  }

  // Waits, control held, until there are entries, a reopen, a stop or a
  // new generation; checks the file by its path meanwhile.
  void wait_for_work(std::unique_lock<std::mutex> &lock)
  {
    while (log_->count == 0 && log_->reopen_fd < 0 && !(log_->stopping && log_->waiting_pushers == 0) &&
           log_->generation == start_.generation) {
      if (linger_) {
        linger_ = false;
        log_->has_work.wait_for(lock, kGather);
        if (log_->count > 0)
          gathered_ = true;  // what came meanwhile has had its time
        continue;
      }
      log_->writer_waiting = true;
      if (!watch_.active()) {
        log_->has_work.wait(lock);
      } else if (log_->has_work.wait_for(lock, kFileCheck) == std::cv_status::timeout) {
        lock.unlock();
        watch_.check(fd_);
        cut();
        lock.lock();
      }
      log_->writer_waiting = false;
    }
  }

  // Between two writes, once every entry pushed before the reopen is in
  // the old file: no line is split across the files, and a rotated file
  // is complete when the new one gets its first line.
  bool reopen_due() const { return log_->reopen_fd >= 0 && log_->queued_seq - log_->count >= log_->reopen_at; }

  void move_to_reopened(std::unique_lock<std::mutex> &lock)
  {
    const int old = fd_;
    const bool owned = owns_;
    const int next = log_->reopen_fd;
    log_->reopen_fd = -1;
    lock.unlock();
    // The path may still name the file written (a reopen without a
    // rotation): its end is then this writer's to know, not to settle
    // while a write may be under way.
    if (!same_file(old, next)) {
      cut();
      torn_ = settle_tail(next, start_.path.c_str());
      fragment_.clear();
    }
    fd_ = next;
    owns_ = true;
    if (owned)
      close(old);
    watch_.reset();
    lock.lock();
    if (log_->generation == start_.generation) {
      log_->fd = fd_;
      log_->owns_fd = true;
    }
  }

  // Gives a batch its time to gather unless something is urgent; true when
  // it waited (the caller looks again at what came meanwhile).
  bool gather(std::unique_lock<std::mutex> &lock)
  {
    const auto urgent = [&] {
      return log_->count >= std::min(kWakeAt, log_->ring.size()) || log_->stopping || log_->waiting_pushers > 0 ||
             log_->flushers > 0 || log_->reopen_fd >= 0 || log_->generation != start_.generation;
    };
    gathered_ = true;
    if (urgent())
      return false;
    log_->writer_gathering = true;
    log_->has_work.wait_for(lock, kGather, urgent);
    log_->writer_gathering = false;
    return true;
  }

  // Takes the next batch off the queue, control held.
  size_t take_batch(size_t &batch_bytes)
  {
    const size_t limit = log_->ring.size();
    size_t take = log_->count;  // entries pushed before a pending reopen go to the old file
    if (log_->reopen_fd >= 0)
      take = std::min(take, static_cast<size_t>(log_->reopen_at - (log_->queued_seq - log_->count)));
    size_t n = 0;
    batch_.clear();
    while (n < take && n < kBatchMax && (n == 0 || batch_bytes < kBatchBytes)) {
      const size_t at = (log_->head + n) % limit;
      batch_.push_back(log_->ring[at]);
      batch_bytes += log_->sizes[at];
      ++n;
    }
    log_->head = (log_->head + n) % limit;
    log_->count -= n;
    if (log_->waiting_pushers > 0)
      log_->has_room.notify_all();
    return n;
  }

  // The batch's lines into the buffer, after a line feed that ends a torn
  // line; each entry released once formatted. Out of memory loses the
  // batch, as a failed write does.
  void format_batch(size_t lines_from)
  {
    try {
      if (torn_)
        buffer_.push('\n');
      for (size_t i = 0; i < batch_.size(); ++i) {
        quar_auditentry *entry = batch_[i];
        if (i + 2 < batch_.size())
          quar_audit::audit_entry_prefetch(batch_[i + 2]);
        char *end = quar_audit::audit_entry_write_json(buffer_.room(quar_audit::audit_entry_json_bound(entry) + 1), entry, true);
        *end++ = '\n';
        buffer_.grow_to(end);
        // Released while its lines are still in this core's cache (the
        // line is all the writer needs of it).
        release(entry);
        batch_[i] = nullptr;
      }
    } catch (const std::bad_alloc &) {
      buffer_.resize(std::min(buffer_.size(), lines_from));
    }
  }

  // A write that ended inside a line: its part kept so it can be cut.
  void keep_fragment(size_t done)
  {
    torn_ = buffer_.data()[done - 1] != '\n';
    fragment_.clear();
    if (!torn_)
      return;
    const char *begin = buffer_.data();
    const void *newline = memrchr(begin, '\n', done);
    const char *from = newline ? static_cast<const char *>(newline) + 1 : begin;
    try {
      fragment_.assign(from, static_cast<size_t>(begin + done - from));
    } catch (const std::bad_alloc &) {
      fragment_.clear();  // ended instead of cut
    }
    cut();
  }

  // Logs a change between writing and failing, once each way.
  void note_failures(bool ok, size_t lost, int write_error)
  {
    if (!ok && !failing_) {
      HOST_LOG(QUAR_LOG_WARNING, "Audit log write failed: %s; entries are lost until writing works again\n",
               std::strerror(write_error));
    } else if (ok && failing_) {
      HOST_LOG(QUAR_LOG_WARNING, "Audit log writes again; %lu entries were lost while writing failed\n", lost_while_failing_);
      lost_while_failing_ = 0;
    }
    failing_ = !ok;
    if (failing_) {
      lost_while_failing_ += lost;
      log_->failed_writes.fetch_add(1, std::memory_order_relaxed);
    }
  }

  Outcome write_batch(size_t n)
  {
    buffer_.clear();
    cut();
    const size_t lines_from = torn_ ? 1 : 0;
    format_batch(lines_from);
    size_t done = 0;
    bool ok = false;
    if (buffer_.size() > lines_from)
      ok = quar_core::write_all(fd_, buffer_.data(), buffer_.size(), kAuditWrite, &done);
    else
      errno = ENOMEM;
    const int write_error = errno;
    if (done > 0)
      keep_fragment(done);
    Outcome out;
    out.whole = n;
    if (!ok)
      out.whole = done > lines_from
                      ? static_cast<size_t>(std::count(buffer_.data() + lines_from, buffer_.data() + done, '\n'))
                      : 0;
    out.lost = n - out.whole;
    note_failures(ok, out.lost, write_error);
    for (quar_auditentry *entry : batch_)
      if (entry)
        release(entry);  // not formatted: out of memory
    watch_.check(fd_);
    return out;
  }

  // The batch's outcome into the counts, control held.
  void account(size_t n, size_t batch_bytes, const Outcome &outcome)
  {
    log_->written_seq += n;
    log_->bytes -= batch_bytes;
    log_->written.fetch_add(outcome.whole, std::memory_order_relaxed);
    log_->lost.fetch_add(outcome.lost, std::memory_order_relaxed);
    log_->progress.notify_all();
    if (log_->waiting_pushers > 0)
      log_->has_room.notify_all();
    linger_ = true;
  }

  // The file ends with a whole line whenever the writer is not writing.
  void finish(std::unique_lock<std::mutex> &lock)
  {
    lock.unlock();
    cut();
    lock.lock();
    if (log_->generation == start_.generation) {
      log_->writer_alive = false;
      log_->progress.notify_all();
    }
    lock.unlock();
    if (owns_)
      close(fd_);
  }

  AuditLog *log_;
  const WriterStart start_;
  int fd_;
  bool owns_;
  FileWatch watch_;
  BatchBuffer buffer_;
  std::vector<quar_auditentry *> batch_;
  bool failing_ = false;
  unsigned long lost_while_failing_ = 0;
  bool torn_;
  std::string fragment_;  // the torn line's bytes as written, while they may be cut
  bool gathered_ = false;  // this batch has had its time to gather
  bool linger_ = false;    // a batch was just written: wait kGather unsignalled before idling
};

void writer_main(AuditLog *log, WriterStart start)
{
  quar_core::name_this_thread("quar-audit");
  Writer(log, std::move(start)).run();
}

// Stops the writer after it has written everything, or gives up on it at
// the deadline; control is held. Returns the entries that could not be
// written because it gave up.
unsigned long stop_writer(AuditLog &log, std::optional<Clock::time_point> deadline)
{
  std::vector<quar_auditentry *> dropped;
  unsigned long unwritten = 0;
  {
    std::unique_lock<std::mutex> lock(log.mutex);
    log.state = State::closed;
    log.quick_state.store(State::closed);
    if (!log.writer.joinable())
      return 0;
    log.stopping = true;
    log.has_work.notify_all();
    bool finished = true;
    if (deadline)
      finished = log.progress.wait_until(lock, *deadline, [&] { return !log.writer_alive; });
    else
      log.progress.wait(lock, [&] { return !log.writer_alive; });
    if (!finished) {
      // The destination takes nothing (a pipe nobody reads): leave the
      // writer in its write, and let the pushers waiting for room go.
      unwritten = static_cast<unsigned long>(log.queued_seq - log.written_seq) + log.waiting_pushers;
      for (size_t i = 0; i < log.count; ++i)
        dropped.push_back(log.ring[(log.head + i) % log.ring.size()]);
      log.count = 0;
      log.bytes = 0;
      log.written_seq = log.queued_seq;
      ++log.generation;
      log.writer_alive = false;
      log.lost.fetch_add(unwritten, std::memory_order_relaxed);
      log.has_room.notify_all();
      log.has_work.notify_all();
      log.progress.notify_all();
    }
  }
  for (quar_auditentry *entry : dropped)
    release(entry);
  if (unwritten > 0) {
    log.writer.detach();
    HOST_LOG(QUAR_LOG_WARNING, "Audit log: the destination took nothing until the stop's time was up; %lu entries could not be "
               "written\n",
               unwritten);
  } else {
    log.writer.join();
  }
  unsigned long lost = 0;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.reopen_fd >= 0)
      close(log.reopen_fd);
    log.reopen_fd = -1;
    log.fd = -1;
    log.owns_fd = false;
    log.path.clear();
    log.ring.clear();
    log.ring.shrink_to_fit();
    log.sizes.clear();
    log.sizes.shrink_to_fit();
    log.head = log.count = 0;
    log.bytes = 0;
    lost = log.lost.load() - log.lost_at_open;
    log.lost_at_open = log.lost.load();
  }
  if (lost > 0)
    HOST_LOG(QUAR_LOG_WARNING, "Audit log closed: %lu entries were lost (not written) since it was opened\n", lost);
  return unwritten;
}

void close_at_exit()
{
  AuditLog &log = the_log();
  if (getpid() == log.owner)  // not in a forked child, which has no writer
    quar_auditlog_close();
}

// Starts a writer on fd; control is held and no writer runs.
int start_writer(AuditLog &log, int fd, bool owns, const std::string &path, bool torn)
{
  WriterStart start;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    try {
      log.ring.assign(log.next_limit, nullptr);
      log.sizes.assign(log.next_limit, 0);
      log.path = path;
      start.path = path;
    } catch (const std::bad_alloc &) {
      log.ring.clear();
      log.sizes.clear();
      HOST_LOG(QUAR_LOG_WARNING, "Out of memory for the audit log queue\n");
      return -1;
    }
    log.head = log.count = 0;
    log.bytes = 0;
    log.byte_limit = log.next_byte_limit;
    log.fd = fd;
    log.owns_fd = owns;
    log.stopping = false;
    log.writer_alive = true;
    log.state = State::running;
    log.quick_state.store(State::running);
    log.owner = getpid();
    log.lost_at_open = log.lost.load();
    start.generation = ++log.generation;
    start.fd = fd;
    start.owns = owns;
    start.torn = torn;
  }
  // The writer takes no process signals; SIGPIPE becomes EPIPE on it.
  std::string why;
  if (!quar_core::start_quiet_thread(log.writer, nullptr, [&log, start] { writer_main(&log, start); }, why)) {
    HOST_LOG(QUAR_LOG_WARNING, "Cannot start the audit log writer: %s\n", why.c_str());
    std::lock_guard<std::mutex> lock(log.mutex);
    log.state = State::idle;
    log.quick_state.store(State::idle);
    log.writer_alive = false;
    log.fd = -1;
    log.owns_fd = false;
    log.path.clear();
    return -1;
  }
  if (!log.exit_hook) {
    log.exit_hook = true;
    std::atexit(close_at_exit);
  }
  return 0;
}

int open_destination(int fd, bool owns, const char *path, const char *name)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> control(log.control);
  stop_writer(log, std::nullopt);
  if (fd < 0) {  // nowhere
    std::lock_guard<std::mutex> lock(log.mutex);
    log.state = State::idle;
    log.quick_state.store(State::idle);
    return 0;
  }
  const bool torn = settle_tail(fd, name);
  if (start_writer(log, fd, owns, path ? path : "", torn) != 0) {
    if (owns)
      close(fd);
    return -1;
  }
  return 0;
}

// Opens the audit file at path for appending; -1 (logged) when it cannot.
int open_file(const char *path)
{
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    HOST_LOG(QUAR_LOG_WARNING, "Cannot open audit log '%s': %s\n", path, std::strerror(errno));
    return -1;
  }
  return fd;
}

} // namespace

int quar_auditlog_open(const char *path)
{
  if (!path)
    return open_destination(-1, false, nullptr, "");
  if (std::strcmp(path, "-") == 0)
    return open_destination(STDOUT_FILENO, false, nullptr, "stdout");
  int fd = open_file(path);
  if (fd < 0)
    return -1;
  return open_destination(fd, true, path, path);
}

int quar_auditlog_open_fd(int fd)
{
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return open_destination(fd, true, nullptr, "descriptor");
}

int quar_auditlog_reopen(void)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> control(log.control);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.state != State::running || log.path.empty())
      return 0;  // stdout, a descriptor or nowhere: nothing to reopen
    try {
      path = log.path;
    } catch (const std::bad_alloc &) {
      return -1;
    }
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    HOST_LOG(QUAR_LOG_WARNING, "Cannot reopen audit log '%s': %s; writing on to the file that was open\n", path.c_str(),
               std::strerror(errno));
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The writer settles the new file's tail when it moves to it: only it
  // knows where its own writes end.
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.reopen_fd >= 0)
    close(log.reopen_fd);
  log.reopen_fd = fd;
  log.reopen_at = log.queued_seq;
  log.has_work.notify_all();
  return 0;
}

void quar_auditlog_set_queue_limit(size_t limit)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.next_limit = limit ? limit : quar_audit::kAuditQueueLimit;
}

void quar_auditlog_set_queue_bytes(size_t bytes)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.next_byte_limit = bytes ? bytes : quar_audit::kAuditQueueBytes;
}

size_t quar_auditlog_waiting_pushers(void)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.waiting_pushers;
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
  const size_t size = quar_audit::audit_entry_bytes(entry);
  std::unique_lock<std::mutex> lock(log.mutex);
  if (log.state == State::closed)
    return -1;
  if (log.state == State::idle) {
    log.pushed.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (quar_audit::audit_observed())
      quar_audit::notify_audit_observers(entry);
    return 0;
  }
  // A full queue (entries or bytes) holds the pusher until the writer has
  // written a batch. A close that starts meanwhile still takes this entry:
  // the writer ends only when no pusher waits; a close that gives up on the
  // writer sends the waiting pushers away.
  auto room = [&] { return log.count < log.ring.size() && (log.bytes == 0 || log.bytes + size <= log.byte_limit); };
  // A device thread gives up waiting as soon as its device is told to
  // stop, so that a destination that takes nothing cannot hold the stop;
  // its entry is counted as lost.
  if (!room()) {
    const unsigned long long generation = log.generation;
    const std::atomic<bool> *stop = quar_io::connect_cancel_flag();
    const auto stopping = [&] { return stop && stop->load(std::memory_order_relaxed); };
    const auto go_on = [&] { return log.generation != generation || room() || stopping(); };
    ++log.waiting_pushers;
    if (log.writer_gathering)
      log.has_work.notify_one();
    if (stop) {
      while (!go_on())
        log.has_room.wait_for(lock, std::chrono::milliseconds(quar_io::kConnectCancelSliceMs), go_on);
    } else {
      log.has_room.wait(lock, go_on);
    }
    --log.waiting_pushers;
    if (log.generation != generation)
      return -1;
    if (!room()) {
      if (log.stopping && log.waiting_pushers == 0)
        log.has_work.notify_all();  // a close may wait for the last pusher
      log.lost.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
  }
  __refo_ref(entry, 1, "audit log", QUAR_LOCATION);
  const size_t at = (log.head + log.count) % log.ring.size();
  log.ring[at] = entry;
  log.sizes[at] = size;
  ++log.count;
  log.bytes += size;
  ++log.queued_seq;
  log.pushed.fetch_add(1, std::memory_order_relaxed);
  if (log.writer_waiting || (log.writer_gathering && log.count == std::min(kWakeAt, log.ring.size())))
    log.has_work.notify_one();
  lock.unlock();
  if (quar_audit::audit_observed())
    quar_audit::notify_audit_observers(entry);
  return 0;
}

} // namespace

void quar_auditlog_flush(void)
{
  AuditLog &log = the_log();
  std::unique_lock<std::mutex> lock(log.mutex);
  const unsigned long long target = log.queued_seq;
  ++log.flushers;
  log.has_work.notify_one();  // a gathering or lingering writer goes on at once
  log.progress.wait(lock, [&] { return !log.writer_alive || log.written_seq >= target; });
  --log.flushers;
}

void quar_auditlog_close(void)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> control(log.control);
  stop_writer(log, std::nullopt);
}

unsigned long quar_auditlog_close_within(long ms)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> control(log.control);
  return stop_writer(log, Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms));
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

unsigned long quar_auditlog_lost_count(void) { return the_log().lost.load(std::memory_order_relaxed); }

unsigned long quar_auditlog_unwritten_count(void)
{
  AuditLog &log = the_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return static_cast<unsigned long>(log.queued_seq - log.written_seq);
}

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
