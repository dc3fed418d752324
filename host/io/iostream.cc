// Buffered line reader (and writer) over a socket or other descriptor.
#include "quar/iostream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log_format.h"
#include "core/refo_pool.h"
#include "io/line_tap.h"
#include "core/device_context.h"
#include "quar/memory.h"

namespace {

// Radar lines are short; 16 KiB holds dozens of them per read while keeping
// an idle stream small.
constexpr size_t kBufferSize = 16 * 1024;

} // namespace

struct quar_iostream {
  int fd;
  bool is_socket;
  bool eof;      // the peer closed in order; nothing more will come
  int error;     // a sticky read error, 0 when none
  size_t start;  // first unread byte of buffer
  size_t end;    // one past the last buffered byte
  size_t limit;  // bytes the last gets could take (size - 1); 0 before the first
  quar_io::LineTap tap;  // the creating thread's tap, if any
  bool open_piece;       // the last piece filled its buffer without a line feed
  char buffer[kBufferSize];
};

namespace {

// A line handed out on a device thread counts for that device.
inline void count_line(size_t bytes)
{
  if (quar_core::DeviceContext *device = quar_core::device_context()) {
    quar_core::count_up(device->counters.lines);
    quar_core::count_up(device->counters.bytes, bytes);
  }
}

// How a stream on a device thread ended: -1 an orderly close, else errno.
void note_end(int how)
{
  if (quar_core::DeviceContext *device = quar_core::device_context())
    device->counters.stream_end.store(how, std::memory_order_relaxed);
}

void set_eof(quar_iostream *stream);
void set_error(quar_iostream *stream, int error);

// errno for a stream that can deliver nothing more.
int end_errno(const quar_iostream *stream) { return stream->error ? stream->error : ECONNRESET; }

// One read into the free space of the buffer. Returns the byte count, 0 at
// end of stream, -1 with errno on error. dontwait asks a socket not to block.
ssize_t fill(quar_iostream *stream, bool dontwait)
{
  if (stream->start == stream->end) {
    stream->start = stream->end = 0;
  } else if (stream->end == kBufferSize) {
    std::memmove(stream->buffer, stream->buffer + stream->start, stream->end - stream->start);
    stream->end -= stream->start;
    stream->start = 0;
  }
  for (;;) {
    ssize_t n;
    if (stream->is_socket)
      n = recv(stream->fd, stream->buffer + stream->end, kBufferSize - stream->end, dontwait ? MSG_DONTWAIT : 0);
    else
      n = read(stream->fd, stream->buffer + stream->end, kBufferSize - stream->end);
    if (n < 0 && errno == EINTR)
      continue;
    if (n > 0)
      stream->end += static_cast<size_t>(n);
    return n;
  }
}

using Clock = std::chrono::steady_clock;

// The socket's receive time-out, or a zero duration when it has none.
std::chrono::microseconds receive_timeout(const quar_iostream *stream)
{
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (!stream->is_socket || getsockopt(stream->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0)
    return std::chrono::microseconds(0);
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// A further read within one call that began to wait at started: waits only
// for what is left of the receive time-out (EAGAIN once it has run out).
ssize_t fill_within(quar_iostream *stream, Clock::time_point started)
{
  const auto timeout = receive_timeout(stream);
  if (timeout.count() == 0)
    return fill(stream, false);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + timeout - Clock::now()).count();
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
    pollfd pfd{stream->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return -1;
    if (ready == 0) {
      errno = EAGAIN;
      return -1;
    }
    ssize_t n = fill(stream, true);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    return n;
  }
}

// "No data yet" (a descriptor that does not block, or a receive time-out):
// not a lasting failure. Any other read error is kept and reported again.
bool is_transient(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void set_eof(quar_iostream *stream)
{
  stream->eof = true;
  note_end(-1);
}

void set_error(quar_iostream *stream, int error)
{
  stream->error = error;
  note_end(error);
}

} // namespace

struct quar_iostream *quar_iostream_from_fd(int *fd)
{
  if (!fd || *fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  struct stat st{};
  if (fstat(*fd, &st) != 0)
    return nullptr;
  auto *stream = static_cast<quar_iostream *>(__quar_calloc(1, sizeof(quar_iostream), QUAR_LOCATION));
  if (!stream)
    return nullptr;
  stream->fd = *fd;
  stream->is_socket = S_ISSOCK(st.st_mode);
  stream->tap = quar_io::line_tap_bound();
  *fd = -1;
  return stream;
}

namespace {

thread_local quar_io::LineTap t_tap;

} // namespace

void quar_io::line_tap_bind(LineTap tap) { t_tap = tap; }

quar_io::LineTap quar_io::line_tap_bound() { return t_tap; }

namespace {

// True when the buffered bytes make what the next gets returns at once: a
// whole line, as many bytes as the last gets could take, or a full buffer.
bool line_ready(const quar_iostream *stream)
{
  size_t avail = stream->end - stream->start;
  if (avail == 0)
    return false;
  if (avail == kBufferSize || (stream->limit > 0 && avail >= stream->limit))
    return true;
  return std::memchr(stream->buffer + stream->start, '\n', avail) != nullptr;
}

// Waits of a beat or longer end on the last beat before their end, a
// multiple of kBeat on the monotonic clock (at most one beat sooner): the
// idle loops of many devices then wake together, once per beat, and run
// back to back instead of each waking an idle processor on its own (dear,
// the more so in a virtual machine). Shorter waits last their length.
constexpr auto kBeat = std::chrono::milliseconds(100);

Clock::time_point wait_deadline(Clock::time_point now, int timeout_ms)
{
  if (timeout_ms < 0)
    return Clock::time_point::max();
  const auto end = now + std::chrono::milliseconds(timeout_ms);
  if (std::chrono::milliseconds(timeout_ms) < kBeat)
    return end;
  const auto since = end.time_since_epoch();
  return Clock::time_point(since - since % kBeat);  // after now: the wait is a beat or more
}

} // namespace

int quar_iostream_wait_for_input(struct quar_iostream *stream, int timeout_ms)
{
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  // A partial line is not input yet: waiting goes on for the rest of it, so
  // a peer that stalls mid-line never holds the reader in a blocking read.
  if (line_ready(stream))
    return 1;
  if (stream->eof || stream->error) {
    if (stream->end > stream->start)
      return 1; /* the last, partial line */
    errno = end_errno(stream);
    return -1;
  }
  // About to wait for the peer: the audit entry blocks this thread holds go
  // back to the pool, for the threads that are busy.
  quar_core::refo_pool_thread_idle();
  const auto deadline = wait_deadline(Clock::now(), timeout_ms);
  for (;;) {
    pollfd pfd{stream->fd, POLLIN, 0};
    timespec left{};
    if (timeout_ms >= 0) {
      const long long ns =
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    int ready = ppoll(&pfd, 1, timeout_ms < 0 ? nullptr : &left, nullptr);
    if (ready < 0 && errno != EINTR)
      return -1;
    if (ready > 0) {
      if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      // Read now, to tell data from an orderly close.
      ssize_t n = fill(stream, true);
      if (n > 0 && line_ready(stream))
        return 1;
      if (n == 0) {
        set_eof(stream);
        if (stream->end > stream->start)
          return 1;
        errno = ECONNRESET;
        return -1;
      }
      if (n < 0 && !is_transient(errno)) {
        set_error(stream, errno);
        if (stream->end > stream->start)
          return 1;
        return -1;
      }
      // Readiness without a whole line: keep waiting for what is left of the time.
    }
    if (timeout_ms >= 0 && Clock::now() >= deadline)
      return 0;
  }
}

ssize_t quar_iostream_gets(struct quar_iostream *stream, char *buf, size_t size)
{
  if (!stream || !buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  const size_t limit = size - 1;
  // Every return ends the line and tells the logger what was handed out,
  // so that a log message showing the line shows it whole.
  auto line_done = [&](size_t length) {
    buf[length] = '\0';
    if (length > 0)
      count_line(length);
    quar_core::note_received_line(buf, length);
    if (stream->tap.fn && length > 0) {
      const bool continued = stream->open_piece;
      stream->open_piece = length == limit && buf[length - 1] != '\n';
      stream->tap.fn(stream->tap.data, buf, length, continued);
    }
    return static_cast<ssize_t>(length);
  };
  stream->limit = limit;
  size_t got = 0;
  bool waited = false;
  Clock::time_point started;
  for (;;) {
    // Take buffered bytes through the first LF, up to the limit.
    size_t avail = stream->end - stream->start;
    size_t want = limit - got;
    size_t take = avail < want ? avail : want;
    if (take > 0) {
      const char *from = stream->buffer + stream->start;
      const char *lf = static_cast<const char *>(std::memchr(from, '\n', take));
      if (lf)
        take = static_cast<size_t>(lf - from) + 1;
      std::memcpy(buf + got, from, take);
      stream->start += take;
      got += take;
      if (lf || got == limit)
        return line_done(got);
    }
    if (got == limit)  // size 1: room for the terminator only
      return line_done(got);
    // The buffer is empty and the line is not complete: read more.
    if (stream->eof || stream->error) {
      if (got > 0)
        return line_done(got);
      line_done(0);
      errno = end_errno(stream);
      return -1;
    }
    ssize_t n;
    if (!waited) {
      // The first read of a call may block for the socket's whole receive
      // time-out; later ones only for what is left of it, so that a peer
      // dripping bytes cannot hold one call longer.
      waited = true;
      started = Clock::now();
      n = fill(stream, false);
    } else {
      n = fill_within(stream, started);
    }
    if (n > 0)
      continue;
    if (n == 0) {
      set_eof(stream);
      continue;
    }
    int error = errno;
    if (!is_transient(error))
      set_error(stream, error);
    else if (got == 0)
      note_end(error); // the caller gives up on a read that timed out
    if (got > 0)
      return line_done(got);
    line_done(0);
    errno = error;
    return -1;
  }
}

ssize_t quar_iostream_write(struct quar_iostream *stream, const void *data, size_t len)
{
  if (!stream || (!data && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  const char *bytes = static_cast<const char *>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = stream->is_socket ? send(stream->fd, bytes + done, len - done, MSG_NOSIGNAL)
                                  : write(stream->fd, bytes + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

int quar_iostream_get_fd(const struct quar_iostream *stream) { return stream ? stream->fd : -1; }

int quar_iostream_close(struct quar_iostream *stream)
{
  if (!stream)
    return 0;
  int result = close(stream->fd);
  int error = errno;
  __quar_free(stream, QUAR_LOCATION);
  if (result != 0)
    errno = error;
  return result == 0 ? 0 : -1;
}
