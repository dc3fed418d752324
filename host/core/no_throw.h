/*
 * Keeping C++ exceptions inside libquar. Every exported call whose body
 * allocates with new or the std containers runs that body through guarded():
 * an exception (std::bad_alloc, in practice) then becomes the call's
 * documented failure, logged, instead of crossing the C boundary.
 * Private to libquar.
 */
#ifndef QUAR_HOST_CORE_NO_THROW_H
#define QUAR_HOST_CORE_NO_THROW_H

#include <cxxabi.h>

#include "core/host_log.h"

namespace quar_core {

// Logs that call failed on an exception; nothing for the log's own calls
// (call NULL), which cannot log their own failure.
inline void note_exception(const char *call)
{
  if (call)
    HOST_LOG_IN(QUAR_LOG_ERROR, call, "Out of memory: %s failed\n", call);
}

// body's result, or failure when it throws.
template <class R, class F>
R guarded(const char *call, R failure, F &&body)
{
  try {
    return body();
  } catch (abi::__forced_unwind &) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    note_exception(call);
    return failure;
  }
}

// For calls without a result: body runs, or stops where it threw.
template <class F>
void guarded_void(const char *call, F &&body)
{
  try {
    body();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    note_exception(call);
  }
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_NO_THROW_H
