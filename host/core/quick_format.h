/*
 * A formatter for the few conversions the host's callers use most, giving
 * exactly what vsnprintf gives for them: %s, %d, %ld, %lld, %u, %lu, %llu
 * (with the '0' flag and a width), %f and %.Nf of finite doubles, %c and
 * %%. Anything else (other flags, a precision on an integer, infinities and
 * NaN, a %c of NUL, other conversions) is refused, and the caller formats
 * with vsnprintf. A text it gives therefore holds no NUL before its end.
 */
#ifndef QUAR_HOST_CORE_QUICK_FORMAT_H
#define QUAR_HOST_CORE_QUICK_FORMAT_H

#include <cstdarg>
#include <cstddef>

#include "quar/api.h"

namespace quar_core {

// Formats into out (cap bytes, NUL-terminated) and stores the length.
// False when the format holds anything this formatter does not handle or
// the text does not fit; ap is then in an unspecified state (pass a copy).
// Exported for the tests only.
QUAR_API bool quick_format(char *out, size_t cap, size_t *length, const char *format, va_list ap);

} // namespace quar_core

#endif // QUAR_HOST_CORE_QUICK_FORMAT_H
