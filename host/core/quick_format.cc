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
    copy(p_, text, n);
    p_ += n;
    return true;
  }
  // Short copies (most pieces are) as a few fixed-size moves, not a call.
  static void copy(char *to, const char *from, size_t n)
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
  const auto whole_units = static_cast<unsigned long long>(scaled);  // the floor: scaled is not negative
  const double whole = static_cast<double>(whole_units);
  const double fraction = scaled - whole;  // exact: both below 2^50
  // The product's rounding error is at most half an ulp of it, and an ulp
  // of a double is at most 2^-52 of it: keep well clear of the half.
  const double margin = scaled * 0x1p-49;
  if (std::fabs(fraction - 0.5) <= margin)
    return false;
  const unsigned long long rounded = whole_units + (fraction > 0.5 ? 1 : 0);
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

// Reads the conversion after a '%' at f (f points past the '%'); false
// when the quick formatter does not handle it. *next is where the format
// goes on.
bool parse_conversion(const char *f, Conversion *c, const char **next)
{
  *c = Conversion{};
  if (*f == '0') {
    c->zero = true;
    ++f;
  }
  unsigned width = 0;
  while (*f >= '0' && *f <= '9' && width < 100)
    width = width * 10 + static_cast<unsigned>(*f++ - '0');
  if (*f >= '0' && *f <= '9')
    return false;
  c->width = static_cast<uint8_t>(width);
  if (*f == '.') {
    ++f;
    int precision = 0;
    while (*f >= '0' && *f <= '9' && precision < 100)
      precision = precision * 10 + (*f++ - '0');
    if (*f >= '0' && *f <= '9')
      return false;
    c->precision = static_cast<int8_t>(precision);
  }
  while (*f == 'l' && c->longs < 2) {
    ++c->longs;
    ++f;
  }
  c->kind = *f++;
  const bool plain = !c->zero && c->width == 0 && c->precision < 0 && c->longs == 0;
  switch (c->kind) {
  case '%':
  case 's':
  case 'c':
    if (!plain)
      return false;
    break;
  case 'd':
  case 'i':
  case 'u':
    if (c->precision >= 0)
      return false;
    break;
  case 'f':
    if (c->longs || c->zero || c->width)
      return false;
    break;
  default:
    return false;
  }
  *next = f;
  return true;
}

// Writes one conversion of the next argument; false when the value is one
// the quick formatter leaves to vsnprintf, or there is no room.
bool put_conversion(Out &o, const Conversion &c, va_list *ap)
{
  char digits[40];
  std::to_chars_result r{};
  switch (c.kind) {
  case '%':
    return o.put("%", 1);
  case 's': {
    const char *s = va_arg(*ap, const char *);
    if (!s)
      s = "(null)";
    return o.put(s, std::strlen(s));
  }
  case 'c': {
    const char ch = static_cast<char>(va_arg(*ap, int));
    // A NUL would end the text early for C readers: vsnprintf's length
    // counts it, so leave it to vsnprintf.
    return ch != '\0' && o.put(&ch, 1);
  }
  case 'd':
  case 'i':
    if (c.longs == 0)
      r = std::to_chars(digits, digits + sizeof digits, va_arg(*ap, int));
    else if (c.longs == 1)
      r = std::to_chars(digits, digits + sizeof digits, va_arg(*ap, long));
    else
      r = std::to_chars(digits, digits + sizeof digits, va_arg(*ap, long long));
    break;
  case 'u':
    if (c.longs == 0)
      r = std::to_chars(digits, digits + sizeof digits, va_arg(*ap, unsigned));
    else if (c.longs == 1)
      r = std::to_chars(digits, digits + sizeof digits, va_arg(*ap, unsigned long));
    else
      r = std::to_chars(digits, digits + sizeof digits, va_arg(*ap, unsigned long long));
    break;
  case 'f': {
    const double value = va_arg(*ap, double);
    if (!std::isfinite(value))
      return false;
    const int digits_after = c.precision < 0 ? 6 : c.precision;
    // Out of room is out of room either way; a near half goes on below.
    if (digits_after <= 9 && put_fixed_quick(o, value, digits_after))
      return true;
    char text[400];
    r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits_after);
    return r.ec == std::errc() && o.put(text, static_cast<size_t>(r.ptr - text));
  }
  default:
    return false;
  }
  return r.ec == std::errc() && o.put_padded(digits, static_cast<size_t>(r.ptr - digits), c.width, c.zero);
}

// The whole format at f, its conversions taking arguments from ap.
bool put_format(Out &o, const char *f, va_list *ap)
{
  for (;;) {
    const char *pct = std::strchr(f, '%');
    if (!pct)
      return o.put(f, std::strlen(f));
    if (pct > f && !o.put(f, static_cast<size_t>(pct - f)))
      return false;
    Conversion c;
    if (!parse_conversion(pct + 1, &c, &f) || !put_conversion(o, c, ap))
      return false;
  }
}

// Ends a text that put (done) and stores its length.
bool finish(bool done, Out &o, const char *out, size_t *length)
{
  if (!done)
    return false;
  *o.end() = '\0';
  *length = static_cast<size_t>(o.end() - out);
  return true;
}

} // namespace

bool quick_format(char *out, size_t cap, size_t *length, const char *format, va_list ap)
{
  if (cap == 0)
    return false;
  Out o(out, cap);
  va_list copy;
  va_copy(copy, ap);
  const bool done = put_format(o, format, &copy);
  va_end(copy);
  return finish(done, o, out, length);
}

bool CompiledFormat::compile(const char *format)
{
  pieces_.clear();
  text_ = format;
  ok_ = false;
  const char *f = text_.c_str();
  for (;;) {
    Piece p;
    const char *pct = std::strchr(f, '%');
    const char *literal_end = pct ? pct : f + std::strlen(f);
    p.literal_at = static_cast<uint32_t>(f - text_.c_str());
    p.literal_len = static_cast<uint32_t>(literal_end - f);
    p.last = pct == nullptr;
    if (pct && !parse_conversion(pct + 1, &p.conversion, &f))
      return false;
    pieces_.push_back(p);
    if (p.last)
      break;
  }
  ok_ = true;
  return true;
}

bool CompiledFormat::format(char *out, size_t cap, size_t *length, va_list ap) const
{
  if (!ok_ || cap == 0)
    return false;
  Out o(out, cap);
  va_list copy;
  va_copy(copy, ap);
  const char *text = text_.c_str();
  bool done = true;
  for (const Piece &p : pieces_) {
    done = (p.literal_len == 0 || o.put(text + p.literal_at, p.literal_len)) &&
           (p.last || put_conversion(o, p.conversion, &copy));
    if (!done || p.last)
      break;
  }
  va_end(copy);
  return finish(done, o, out, length);
}

} // namespace quar_core
