/*
 * Copies of a few bytes (a key, a number, a literal piece of a format) as
 * one or two fixed-size moves instead of a call. Private to libquar.
 */
#ifndef QUAR_HOST_CORE_SHORT_COPY_H
#define QUAR_HOST_CORE_SHORT_COPY_H

#include <cstddef>
#include <cstring>

namespace quar_core {

// Copies n bytes from from to to (the two do not overlap).
inline void copy_short(char *to, const char *from, size_t n)
{
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n > 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_SHORT_COPY_H
