/*
 * Seeing the lines a device reads (private to libquar; exported for its
 * unit tests).
 *
 * A device thread binds a tap here; every stream made on that thread
 * (quar_iostream_from_fd) keeps it and hands each piece that
 * quar_iostream_gets returns to it, so the host learns what a device
 * reports about itself (a radar's own position) without the driver's help.
 * A stream made without a tap costs one test of a null pointer per line.
 */
#ifndef QUAR_HOST_LINE_TAP_H
#define QUAR_HOST_LINE_TAP_H

#include <cstddef>

#include "quar/api.h"

namespace quar_io {

struct LineTap {
  // piece: what gets returned (len bytes, NUL after them). continued: the
  // piece is the rest of a line whose start the previous gets already
  // returned because it filled the caller's buffer without a line feed.
  void (*fn)(void *data, const char *piece, size_t len, bool continued) = nullptr;
  void *data = nullptr;
};

// Binds tap to the calling thread (a tap with fn nullptr unbinds). The
// tap's data must outlive every stream made while it is bound.
QUAR_API void line_tap_bind(LineTap tap);

// The tap bound to the calling thread (fn nullptr when none).
QUAR_API LineTap line_tap_bound();

} // namespace quar_io

#endif // QUAR_HOST_LINE_TAP_H
