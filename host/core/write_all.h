/*
 * Writing a whole buffer to a descriptor. The callers differ in what a full
 * descriptor (EAGAIN) and a closed reader (EPIPE) mean to them, so each
 * says it with a WritePolicy. Private to libquar; exported for its tests.
 */
#ifndef QUAR_HOST_CORE_WRITE_ALL_H
#define QUAR_HOST_CORE_WRITE_ALL_H

#include <cstddef>

#include "quar/api.h"

namespace quar_core {

struct WritePolicy {
  // On EAGAIN (a non-blocking descriptor that is full): wait up to this many
  // milliseconds for room; 0 gives up at once.
  int full_wait_ms = 0;
  // After a wait that saw no room: wait again (true) or give up (false).
  bool wait_until_room = false;
  // On EPIPE: take away the SIGPIPE the write left pending, for threads
  // that block SIGPIPE so that a closed reader cannot end the process.
  bool take_pending_sigpipe = false;
};

// Writes all size bytes of data to fd, again after EINTR. True when all are
// written; false with errno set otherwise (a write that wrote nothing gives
// up too). *done, when given, counts the bytes written either way.
QUAR_API bool write_all(int fd, const void *data, size_t size, const WritePolicy &policy, size_t *done = nullptr);

} // namespace quar_core

#endif // QUAR_HOST_CORE_WRITE_ALL_H
