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
#include <cstdint>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_core {

// Formats into out (cap bytes, NUL-terminated) and stores the length.
// False when the format holds anything this formatter does not handle or
// the text does not fit; ap is then in an unspecified state (pass a copy).
// Exported for the tests only.
QUAR_API bool quick_format(char *out, size_t cap, size_t *length, const char *format, va_list ap);

// One conversion of a format, as the quick formatter reads it.
struct Conversion {
  char kind = 0;  // 'd' 'i' 'u' 'f' 's' 'c' '%'
  bool zero = false;
  uint8_t width = 0;
  int8_t precision = -1;  // -1: none
  uint8_t longs = 0;      // 0, 1 (l) or 2 (ll)
};

// One argument of a format, kept for formatting later.
union FormatArg {
  long long i;
  unsigned long long u;
  double d;
};

// A format taken apart once (literal runs and conversions), for a caller
// that formats with the same format again and again: formatting skips the
// reading of the format. Gives exactly quick_format's text and refusals.
class QUAR_API CompiledFormat {
 public:
  // False when the format holds what the quick formatter does not handle.
  bool compile(const char *format);
  bool ok() const { return ok_; }
  // The format's text as compiled.
  const std::string &text() const { return text_; }
  // As quick_format(out, cap, length, text(), ap); ap is left as it was.
  bool format(char *out, size_t cap, size_t *length, va_list ap) const;

  // For a text formatted later, on another thread: the arguments the
  // conversions take from ap, read into args (room for arg_count()). It
  // reads from *ap itself (no copy: a copy of a list just started waits
  // for its stores), so the caller may then only end it, and starts it
  // again to read the arguments once more. False when the format has a conversion of a pointer or
  // a character (%s, %c: what they point at may be gone by then) or a value
  // it would refuse or cannot bound (infinities, NaN, a magnitude from 1e17
  // up): format those at once.
  bool capture(va_list *ap, FormatArg *args) const;
  // The arguments capture reads, and the most bytes a captured text has
  // (its NUL not counted).
  size_t arg_count() const { return args_; }
  size_t capture_bound() const { return bound_; }
  // Whether the format has no conversions: its text is the format's own.
  bool constant() const { return ok_ && pieces_.size() == 1; }
  // The text of the captured arguments: exactly what format gives for them.
  bool format_captured(char *out, size_t cap, size_t *length, const FormatArg *args) const;

 private:
  struct Piece {
    uint32_t literal_at = 0;  // the literal run before the conversion, in text_
    uint32_t literal_len = 0;
    bool last = false;  // the final literal run: no conversion follows
    Conversion conversion;
  };
  template <class Args>
  bool put_pieces(char *out, size_t cap, size_t *length, Args &args) const;

  std::string text_;
  std::vector<Piece> pieces_;
  void add_to_bound(const Conversion &c);

  size_t args_ = 0;
  size_t bound_ = 0;         // literal bytes and each conversion's most
  bool capturable_ = false;  // no %s or %c
  bool ok_ = false;
};

} // namespace quar_core

#endif // QUAR_HOST_CORE_QUICK_FORMAT_H
