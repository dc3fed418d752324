// Writing a whole buffer to a descriptor, with the caller's policy for a
// full descriptor and a closed reader.
#include "core/write_all.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quar_core {

namespace {

// Takes away the SIGPIPE pending for this thread, keeping errno.
void take_pending_sigpipe()
{
  const int saved = errno;
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  timespec zero{0, 0};
  sigtimedwait(&pipe_set, nullptr, &zero);
  errno = saved;
}

} // namespace

bool write_all(int fd, const void *data, size_t size, const WritePolicy &policy, size_t *done)
{
  const char *p = static_cast<const char *>(data);
  size_t written = 0;
  bool ok = true;
  while (written < size) {
    const ssize_t n = ::write(fd, p + written, size - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && policy.full_wait_ms > 0) {
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, policy.full_wait_ms);
      if (ready > 0 || policy.wait_until_room)
        continue;
      errno = EAGAIN;
    } else if (n < 0 && errno == EPIPE && policy.take_pending_sigpipe) {
      take_pending_sigpipe();
    }
    ok = false;
    break;
  }
  if (done)
    *done = written;
  return ok;
}

} // namespace quar_core
