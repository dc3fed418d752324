/*
 * printf-style formatting without a heap allocation for short texts: the
 * text is formatted into a stack buffer (by the quick formatter when it
 * handles the format, else by vsnprintf), and only when it does not fit
 * there a second time onto the heap.
 */
#ifndef QUAR_HOST_CORE_FORMATTED_TEXT_H
#define QUAR_HOST_CORE_FORMATTED_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "core/quick_format.h"

namespace quar_core {

// Formats format with the arguments in ap and hands the result to
// use(const char *text, size_t length) (text is NUL-terminated; length is
// what vsnprintf reports, a formatted NUL included). Texts shorter than
// StackBytes never touch the heap. Returns false, without calling use, when
// the format cannot be formatted. Works on copies of ap: the caller's ap is
// left as it was.
template <size_t StackBytes, typename Use>
bool with_formatted(const char *format, va_list ap, Use &&use)
{
  char small[StackBytes];
  size_t quick_length = 0;
  va_list quick;
  va_copy(quick, ap);
  const bool quick_done = quick_format(small, sizeof small, &quick_length, format, quick);
  va_end(quick);
  if (quick_done) {
    use(static_cast<const char *>(small), quick_length);
    return true;
  }
  va_list first;
  va_copy(first, ap);
  const int needed = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (needed < 0)
    return false;
  const size_t length = static_cast<size_t>(needed);
  if (length < sizeof small) {
    use(static_cast<const char *>(small), length);
    return true;
  }
  std::string big(length + 1, '\0');
  va_list second;
  va_copy(second, ap);
  std::vsnprintf(big.data(), big.size(), format, second);
  va_end(second);
  use(static_cast<const char *>(big.data()), length);
  return true;
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_FORMATTED_TEXT_H
