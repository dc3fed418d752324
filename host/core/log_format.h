// Formatting of host log messages (private to libquar). A line that a stream
// has just handed to the calling thread may hold a NUL byte; a message that
// shows that line with "%s" shows all of it (the NUL escaped as \x00 later)
// instead of ending at the NUL.
#ifndef QUAR_HOST_CORE_LOG_FORMAT_H
#define QUAR_HOST_CORE_LOG_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <string>

#include "quar/api.h"

namespace quar_core {

// Records the line a stream just gave the calling thread: length bytes at
// buffer, terminated by a NUL at buffer[length]. Cheap; only lines holding a
// NUL byte are kept.
QUAR_API void note_received_line(const char *buffer, size_t length);

// Formats format and ap into out. Returns false when vsnprintf fails.
bool format_message(std::string &out, const char *format, va_list ap);

} // namespace quar_core

#endif // QUAR_HOST_CORE_LOG_FORMAT_H
