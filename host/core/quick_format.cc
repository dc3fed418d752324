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
      if (!o.put(&c, 1))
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
