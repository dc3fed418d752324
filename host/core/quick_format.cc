// The quick formatter (see quick_format.h): integers and fixed-point reals
// with std::to_chars, which is specified to give printf's text.
#include "core/quick_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quar_core {

namespace {

class Out {
 public:
  Out(char *out, size_t cap) : p_(out), end_(out + cap) {}
  bool put(const char *text, size_t n)
  {
    if (static_cast<size_t>(end_ - p_) <= n)
      return false;
    std::memcpy(p_, text, n);
    p_ += n;
    return true;
  }
  // An integer's digits (sign included) zero-padded to width, as "%0Nd".
  bool put_padded(const char *digits, size_t n, size_t width, bool zero)
  {
    if (n >= width)
      return put(digits, n);
    const size_t pad = width - n;
    if (static_cast<size_t>(end_ - p_) <= width)
      return false;
    if (zero && digits[0] == '-') {
      *p_++ = '-';
      std::memset(p_, '0', pad);
      p_ += pad;
      return put(digits + 1, n - 1);
    }
    std::memset(p_, zero ? '0' : ' ', pad);
    p_ += pad;
    return put(digits, n);
  }
  char *end() const { return p_; }

 private:
  char *p_;
  char *end_;
};

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr unsigned long long kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                            1000000000};

// "%.Nf" of a finite double for N <= 9 when the answer is plain: the
// value times 10^N, rounded to an integer, is the decimal printf gives
// unless the product lies so near a half that its own rounding error could
// tip it (or is too large for the test); such values return false and go
// the exact way. Most coordinates take this path.
bool put_fixed_quick(Out &o, double value, int precision)
{
  const bool negative = std::signbit(value);
  const double scaled = std::fabs(value) * kPow10[precision];
  if (!(scaled < 0x1p50))
    return false;
  const double whole = std::floor(scaled);
  const double fraction = scaled - whole;  // exact: both below 2^50
  // The product's rounding error is at most half an ulp of it; keep well
  // clear of the half.
  const double margin = 4 * (std::nextafter(scaled, INFINITY) - scaled);
  if (std::fabs(fraction - 0.5) <= margin)
    return false;
  const unsigned long long rounded = static_cast<unsigned long long>(whole) + (fraction > 0.5 ? 1 : 0);
  const unsigned long long unit = kPow10Int[precision];
  char text[48];
  char *p = text;
  if (negative)
    *p++ = '-';
  p = std::to_chars(p, text + 24, rounded / unit).ptr;
  if (precision > 0) {
    *p++ = '.';
    unsigned long long part = rounded % unit;
    for (int i = precision - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + part % 10);
      part /= 10;
    }
    p += precision;
  }
  return o.put(text, static_cast<size_t>(p - text));
}

} // namespace

bool quick_format(char *out, size_t cap, size_t *length, const char *format, va_list ap)
{
  if (cap == 0)
    return false;
  Out o(out, cap);
  const char *f = format;
  for (;;) {
    const char *pct = std::strchr(f, '%');
    if (!pct) {
      if (!o.put(f, std::strlen(f)))
        return false;
      break;
    }
    if (pct > f && !o.put(f, static_cast<size_t>(pct - f)))
      return false;
    f = pct + 1;
    bool zero = false;
    if (*f == '0') {
      zero = true;
      ++f;
    }
    size_t width = 0;
    while (*f >= '0' && *f <= '9' && width < 100)
      width = width * 10 + static_cast<size_t>(*f++ - '0');
    if (*f >= '0' && *f <= '9')
      return false;
    int precision = -1;
    if (*f == '.') {
      ++f;
      precision = 0;
      while (*f >= '0' && *f <= '9' && precision < 100)
        precision = precision * 10 + (*f++ - '0');
      if (*f >= '0' && *f <= '9')
        return false;
    }
    int longs = 0;
    while (*f == 'l' && longs < 2) {
      ++longs;
      ++f;
    }
    const char conversion = *f++;
    char digits[40];
    std::to_chars_result r{};
    switch (conversion) {
    case '%':
      if (zero || width || precision >= 0 || longs || !o.put("%", 1))
        return false;
      continue;
    case 's': {
      if (zero || width || precision >= 0 || longs)
        return false;
      const char *s = va_arg(ap, const char *);
      if (!s)
        s = "(null)";
      if (!o.put(s, std::strlen(s)))
        return false;
      continue;
    }
    case 'c': {
      if (zero || width || precision >= 0 || longs)
        return false;
      const char c = static_cast<char>(va_arg(ap, int));
      // A NUL would end the text early for C readers: vsnprintf's length
      // counts it, so leave it to vsnprintf.
      if (c == '\0' || !o.put(&c, 1))
        return false;
      continue;
    }
    case 'd':
    case 'i':
      if (precision >= 0)
        return false;
      if (longs == 0)
        r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, int));
      else if (longs == 1)
        r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, long));
      else
        r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, long long));
      break;
    case 'u':
      if (precision >= 0)
        return false;
      if (longs == 0)
        r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, unsigned));
      else if (longs == 1)
        r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, unsigned long));
      else
        r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, unsigned long long));
      break;
    case 'f': {
      if (longs || zero || width)
        return false;
      const double value = va_arg(ap, double);
      if (!std::isfinite(value))
        return false;
      const int digits_after = precision < 0 ? 6 : precision;
      if (digits_after <= 9) {
        // Out of room is out of room either way; a near half goes on below.
        if (put_fixed_quick(o, value, digits_after))
          continue;
      }
      char text[400];
      r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision < 0 ? 6 : precision);
      if (r.ec != std::errc() || !o.put(text, static_cast<size_t>(r.ptr - text)))
        return false;
      continue;
    }
    default:
      return false;
    }
    if (r.ec != std::errc() || !o.put_padded(digits, static_cast<size_t>(r.ptr - digits), width, zero))
      return false;
  }
  *o.end() = '\0';
  *length = static_cast<size_t>(o.end() - out);
  return true;
}

} // namespace quar_core
