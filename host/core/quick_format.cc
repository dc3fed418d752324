// The quick formatter (see quick_format.h): integers two digits at a time,
// fixed-point reals from their scaled integer or with std::to_chars, which
// is specified to give printf's text.
#include "core/quick_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/short_copy.h"

namespace quar_core {

namespace {

class Out {
 public:
  Out(char *out, size_t cap) : p_(out), end_(out + cap) {}
  bool put(const char *text, size_t n)
  {
    if (static_cast<size_t>(end_ - p_) <= n)
      return false;
    copy_short(p_, text, n);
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
      fill('0', pad);
      return put(digits + 1, n - 1);
    }
    fill(zero ? '0' : ' ', pad);
    return put(digits, n);
  }
  // A few pad characters (widths are small), not a call.
  void fill(char c, size_t n)
  {
    for (size_t i = 0; i < n; ++i)
      *p_++ = c;
  }
  char *end() const { return p_; }

 private:
  char *p_;
  char *end_;
};

// "00" to "99", for writing two digits at a time.
constexpr struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text()
  {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
} kDigitPairs;

// The decimal digits of v written backwards from end; returns their start.
// (What std::to_chars gives, without first counting the digits.)
char *digits_before(char *end, unsigned long long v)
{
  while (v >= 100) {
    const unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs.text + 2 * r, 2);
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs.text + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// The same for a signed value, its '-' included.
char *digits_before(char *end, long long v)
{
  // The magnitude as unsigned, so that the most negative value has one too.
  const unsigned long long magnitude = v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char *start = digits_before(end, magnitude);
  if (v < 0)
    *--start = '-';
  return start;
}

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
  // Written backwards: the fraction's digits (leading zeros kept), the
  // point, the whole part, the sign.
  char text[48];
  char *const end = text + sizeof text;
  char *p = end;
  if (precision > 0) {
    unsigned long long part = rounded % unit;
    int left = precision;
    for (; left >= 2; left -= 2) {
      p -= 2;
      std::memcpy(p, kDigitPairs.text + 2 * (part % 100), 2);
      part /= 100;
    }
    if (left == 1)
      *--p = static_cast<char>('0' + part % 10);
    *--p = '.';
  }
  p = digits_before(p, rounded / unit);
  if (negative)
    *--p = '-';
  return o.put(p, static_cast<size_t>(end - p));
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
  if ((*f >= '0' && *f <= '9') || width > UINT8_MAX)
    return false;
  c->width = static_cast<uint8_t>(width);
  if (*f == '.') {
    ++f;
    int precision = 0;
    while (*f >= '0' && *f <= '9' && precision < 100)
      precision = precision * 10 + (*f++ - '0');
    if ((*f >= '0' && *f <= '9') || precision > INT8_MAX)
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

// The arguments of a conversion, read from a va_list as printf reads them.
class VaArgs {
 public:
  explicit VaArgs(va_list *ap) : ap_(ap) {}
  const char *text() { return va_arg(*ap_, const char *); }
  int character() { return va_arg(*ap_, int); }
  long long integer(uint8_t longs)
  {
    return longs == 0 ? va_arg(*ap_, int) : longs == 1 ? va_arg(*ap_, long) : va_arg(*ap_, long long);
  }
  unsigned long long unsigned_integer(uint8_t longs)
  {
    return longs == 0 ? va_arg(*ap_, unsigned) : longs == 1 ? va_arg(*ap_, unsigned long)
                                                            : va_arg(*ap_, unsigned long long);
  }
  double real() { return va_arg(*ap_, double); }

 private:
  va_list *ap_;
};

// The same arguments, captured before (CompiledFormat::capture): numbers
// only, widened as they were read.
class CapturedArgs {
 public:
  explicit CapturedArgs(const FormatArg *args) : next_(args) {}
  const char *text() { return nullptr; }  // never captured
  int character() { return 0; }           // never captured
  long long integer(uint8_t) { return (next_++)->i; }
  unsigned long long unsigned_integer(uint8_t) { return (next_++)->u; }
  double real() { return (next_++)->d; }

 private:
  const FormatArg *next_;
};

// Writes one conversion of the next argument; false when the value is one
// the quick formatter leaves to vsnprintf, or there is no room. The
// narrow types' values print as their widened ones do.
template <class Args>
bool put_conversion(Out &o, const Conversion &c, Args &args)
{
  char digits[40];
  switch (c.kind) {
  case '%':
    return o.put("%", 1);
  case 's': {
    const char *s = args.text();
    if (!s)
      s = "(null)";
    return o.put(s, std::strlen(s));
  }
  case 'c': {
    const char ch = static_cast<char>(args.character());
    // A NUL would end the text early for C readers: vsnprintf's length
    // counts it, so leave it to vsnprintf.
    return ch != '\0' && o.put(&ch, 1);
  }
  case 'd':
  case 'i': {
    char *const end = digits + sizeof digits;
    const char *start = digits_before(end, args.integer(c.longs));
    return o.put_padded(start, static_cast<size_t>(end - start), c.width, c.zero);
  }
  case 'u': {
    char *const end = digits + sizeof digits;
    const char *start = digits_before(end, args.unsigned_integer(c.longs));
    return o.put_padded(start, static_cast<size_t>(end - start), c.width, c.zero);
  }
  case 'f': {
    const double value = args.real();
    if (!std::isfinite(value))
      return false;
    const int digits_after = c.precision < 0 ? 6 : c.precision;
    // Out of room is out of room either way; a near half goes on below.
    if (digits_after <= 9 && put_fixed_quick(o, value, digits_after))
      return true;
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits_after);
    return r.ec == std::errc() && o.put(text, static_cast<size_t>(r.ptr - text));
  }
  default:
    return false;
  }
}

// The whole format at f, its conversions taking arguments from ap.
bool put_format(Out &o, const char *f, va_list *ap)
{
  VaArgs args(ap);
  for (;;) {
    const char *pct = std::strchr(f, '%');
    if (!pct)
      return o.put(f, std::strlen(f));
    if (pct > f && !o.put(f, static_cast<size_t>(pct - f)))
      return false;
    Conversion c;
    if (!parse_conversion(pct + 1, &c, &f) || !put_conversion(o, c, args))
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
  args_ = 0;
  bound_ = 0;
  capturable_ = true;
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
    if (pct) {
      if (p.conversion.kind != '%')
        ++args_;
      add_to_bound(p.conversion);
    }
    bound_ += p.literal_len;
    pieces_.push_back(p);
    if (p.last)
      break;
  }
  ok_ = true;
  return true;
}

void CompiledFormat::add_to_bound(const Conversion &c)
{
  // Digits of an integer of 64 bits and its sign; a real below 1e17 has at
  // most 18 digits before the point once rounded.
  constexpr size_t kIntegerBytes = 21;
  constexpr size_t kRealBytes = 1 + 18 + 1;
  switch (c.kind) {
  case '%':
    bound_ += 1;
    break;
  case 'd':
  case 'i':
  case 'u':
    bound_ += c.width > kIntegerBytes ? c.width : kIntegerBytes;
    break;
  case 'f':
    bound_ += kRealBytes + static_cast<size_t>(c.precision < 0 ? 6 : c.precision);
    break;
  default:  // 's', 'c': what they give has no bound
    capturable_ = false;
  }
}

template <class Args>
bool CompiledFormat::put_pieces(char *out, size_t cap, size_t *length, Args &args) const
{
  if (!ok_ || cap == 0)
    return false;
  Out o(out, cap);
  const char *text = text_.c_str();
  bool done = true;
  for (const Piece &p : pieces_) {
    done = (p.literal_len == 0 || o.put(text + p.literal_at, p.literal_len)) &&
           (p.last || put_conversion(o, p.conversion, args));
    if (!done || p.last)
      break;
  }
  return finish(done, o, out, length);
}

bool CompiledFormat::format(char *out, size_t cap, size_t *length, va_list ap) const
{
  va_list copy;
  va_copy(copy, ap);
  VaArgs args(&copy);
  const bool done = put_pieces(out, cap, length, args);
  va_end(copy);
  return done;
}

bool CompiledFormat::format_captured(char *out, size_t cap, size_t *length, const FormatArg *args) const
{
  CapturedArgs captured(args);
  return put_pieces(out, cap, length, captured);
}

bool CompiledFormat::capture(va_list *ap, FormatArg *args) const
{
  if (!ok_ || !capturable_)
    return false;
  VaArgs from(ap);
  bool taken = true;
  for (const Piece &p : pieces_) {
    if (p.last)
      break;
    const Conversion &c = p.conversion;
    switch (c.kind) {
    case 'd':
    case 'i':
      (args++)->i = from.integer(c.longs);
      break;
    case 'u':
      (args++)->u = from.unsigned_integer(c.longs);
      break;
    case 'f': {
      const double value = from.real();
      taken = taken && std::fabs(value) < 1e17;  // not NaN either: see capture_bound
      (args++)->d = value;
      break;
    }
    default:  // '%'
      break;
    }
  }
  return taken;
}

} // namespace quar_core
