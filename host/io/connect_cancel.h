/*
 * Giving up a connect when the host shuts down (private to libquar;
 * exported for its unit tests).
 *
 * A blocking connect to an endpoint that does not answer waits for the
 * socket's whole send time-out. A device thread binds its runtime's stop
 * flag here; while it is bound, quar_connect on that thread waits in short
 * slices and gives up with ECANCELED as soon as the flag is set, so that a
 * shutdown never waits for a radar that does not answer.
 */
#ifndef QUAR_HOST_CONNECT_CANCEL_H
#define QUAR_HOST_CONNECT_CANCEL_H

#include <atomic>

#include "quar/api.h"

namespace quar_io {

// Binds flag to the calling thread (nullptr unbinds). The flag must outlive
// the binding.
QUAR_API void connect_cancel_bind(const std::atomic<bool> *flag);

// The flag bound to the calling thread, or nullptr.
const std::atomic<bool> *connect_cancel_flag();

// How often a bound connect looks at its flag, in milliseconds.
constexpr int kConnectCancelSliceMs = 50;

} // namespace quar_io

#endif // QUAR_HOST_CONNECT_CANCEL_H
