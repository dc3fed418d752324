/*
 * Names for the host's threads, as ps, top, gdb and /proc/PID/task/TID/comm
 * show them. Each thread names itself when it starts.
 */
#ifndef QUAR_HOST_CORE_THREAD_NAME_H
#define QUAR_HOST_CORE_THREAD_NAME_H

#include <cstddef>
#include <string>
#include <string_view>

#include "quar/api.h"

namespace quar_core {

// The most bytes Linux keeps of a thread's name.
constexpr size_t kThreadNameMax = 15;

// name cut to kThreadNameMax bytes, never inside a UTF-8 sequence.
QUAR_API std::string thread_name_cut(std::string_view name);

// Names the calling thread (cut as above). Best effort: a name the system
// refuses leaves the thread as it was.
QUAR_API void name_this_thread(std::string_view name);

} // namespace quar_core

#endif // QUAR_HOST_CORE_THREAD_NAME_H
