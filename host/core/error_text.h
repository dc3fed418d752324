/*
 * Handing a failure's reason from the host's C++ to a C caller. Inside, a
 * call that can fail returns bool and writes the reason to a std::string
 * (docs/DESIGN.md, "Errors"); at the C API the reason is copied into the
 * caller's buffer with these.
 */
#ifndef QUAR_HOST_CORE_ERROR_TEXT_H
#define QUAR_HOST_CORE_ERROR_TEXT_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace quar_core {

// Copies why into error (error_size bytes, cut to fit and always
// NUL-terminated); nothing when error is NULL or error_size is 0.
inline void error_text_set(char *error, size_t error_size, const std::string &why)
{
  if (error && error_size > 0)
    std::snprintf(error, error_size, "%s", why.c_str());
}

// error_text_set, then status: `return error_text_fail(QUAR_EXIT_USAGE, why, error, error_size);`
inline int error_text_fail(int status, const std::string &why, char *error, size_t error_size)
{
  error_text_set(error, error_size, why);
  return status;
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_ERROR_TEXT_H
