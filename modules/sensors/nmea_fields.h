/*
 * Field readers of the sentence parsers. Each reads one kind of field
 * exactly as the C library's formatted scan reads the matching conversion
 * in the C locale: a literal byte, "%ld", "%lf", "%c" and "%N[^,]". A
 * parser made of them therefore accepts, refuses and stores what the scan
 * with the same format would, field by field, in the same order.
 *
 * Plain numbers take a fast path (digits counted and converted here, exact
 * by construction); every other spelling is measured the way the scan
 * measures it and converted by strtol / strtod, as the scan does.
 * Private to the codec (C++ only).
 */
#ifndef PATHFINDER_NMEA_FIELDS_H
#define PATHFINDER_NMEA_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace nmea_fields {

constexpr bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// White space as isspace() reports it in the C locale.
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_xdigit(unsigned char c)
{
  return is_digit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6u;
}

// c, as a lower-case letter when it is an ASCII letter.
constexpr unsigned char lower(unsigned char c) { return static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c; }

// Powers of ten that a double holds exactly.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The bytes that end a "%N[^,]" text: ',' and the end of the sentence.
struct TextEnds {
  bool ends[256];
  constexpr TextEnds() : ends() { ends[0] = ends[static_cast<unsigned char>(',')] = true; }
  constexpr bool operator[](unsigned char c) const { return ends[c]; }
};
inline constexpr TextEnds kEndsText;

// A place in a NUL-terminated sentence. Each reader advances it past what
// the scan would consume and returns false where the scan would stop.
struct Cursor {
  const unsigned char *p;

  explicit Cursor(const char *text) : p(reinterpret_cast<const unsigned char *>(text)) {}

  // A literal format byte: the next byte must be exactly it.
  bool literal(char byte)
  {
    if (*p != static_cast<unsigned char>(byte))
      return false;
    ++p;
    return true;
  }

  // A run of literal bytes, as "$RATTM," or ",T,".
  template <size_t N> bool literal(const char (&bytes)[N])
  {
    for (size_t i = 0; i + 1 < N; ++i)
      if (!literal(bytes[i]))
        return false;
    return true;
  }

  // "%c": any one byte before the end of the text.
  bool letter(char *out)
  {
    if (*p == '\0')
      return false;
    *out = static_cast<char>(*p++);
    return true;
  }

  // "%N[^,]": 1 to N bytes up to the next ',' or the end, copied to out
  // (N + 1 bytes) and terminated.
  template <size_t N> bool text(char (&out)[N])
  {
    size_t n = 0;
    for (; n + 1 < N; ++n) {
      const unsigned char c = p[n];
      if (kEndsText[c])
        break;
      out[n] = static_cast<char>(c);
    }
    if (n == 0)
      return false;
    out[n] = '\0';
    p += n;
    return true;
  }

  // "%ld": white space, an optional sign and at least one decimal digit.
  [[gnu::always_inline]] bool integer(int64_t *out)
  {
    while (is_space(*p))
      ++p;
    const unsigned char *start = p;
    const unsigned char *q = p;
    if (*q == '-' || *q == '+')
      ++q;
    const unsigned char *digits = q;
    uint64_t value = 0;
    while (is_digit(*q) && q - digits < 18)
      value = value * 10 + (*q++ - '0');
    if (q == digits)
      return false;
    if (is_digit(*q)) {  // 19 digits or more: the library's saturating conversion
      char *end = nullptr;
      *out = strtol(reinterpret_cast<const char *>(start), &end, 10);
      p = reinterpret_cast<const unsigned char *>(end);
      return true;
    }
    *out = *start == '-' ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    p = q;
    return true;
  }

  // "%lf": white space, then a decimal or hexadecimal number, "inf",
  // "infinity" or "nan" in any case, with an optional sign.
  [[gnu::always_inline]] bool real(double *out)
  {
    while (is_space(*p))
      ++p;
    return plain_real(out) || spelled_real(out);
  }

 private:
  // [sign] digits [. digits]: at most 15 digits and no exponent or "0x"
  // after them. The digits as an integer and the power of ten are both exact
  // doubles, so their quotient is the correctly rounded value strtod gives.
  [[gnu::always_inline]] bool plain_real(double *out)
  {
    const unsigned char *q = p;
    const bool negative = *q == '-';
    q += *q == '-' || *q == '+';
    const unsigned char *whole = q;
    uint64_t mantissa = 0;  // wraps for long runs of digits, which go to strtod
    while (is_digit(*q))
      mantissa = mantissa * 10 + (*q++ - '0');
    ptrdiff_t digits = q - whole;
    ptrdiff_t fraction = 0;
    if (*q == '.') {
      const unsigned char *part = ++q;
      while (is_digit(*q))
        mantissa = mantissa * 10 + (*q++ - '0');
      fraction = q - part;
      digits += fraction;
    }
    // (c | 0x20) is 'e' only for 'e' and 'E', 'x' only for 'x' and 'X'.
    if (digits == 0 || digits > 15 || *q == '.' || (*q | 0x20) == 'e' || (*q | 0x20) == 'x')
      return false;
    const double value = static_cast<double>(mantissa) / kPow10[fraction];
    *out = negative ? -value : value;
    p = q;
    return true;
  }

  // Every other spelling: the bytes the scan takes are measured with its
  // rules, then converted by strtod as the scan converts them.
  bool spelled_real(double *out)
  {
    const unsigned char *start = p;
    const unsigned char *q = p;
    bool sign = false;
    if (*q == '-' || *q == '+') {
      sign = true;
      ++q;
    }
    const unsigned char first = lower(*q);
    if (first == 'n')
      return nan_word(start, q, out);
    if (first == 'i')
      return inf_word(start, q, out);
    bool hex = false;
    bool got_digit = false;
    if (*q == '0') {
      ++q;
      if (lower(*q) == 'x') {
        hex = true;
        ++q;
      } else {
        got_digit = true;
      }
    }
    const unsigned char exponent = hex ? 'p' : 'e';
    bool got_e = false;
    bool got_dot = false;
    for (;; ++q) {
      const unsigned char c = *q;
      if (is_digit(c) || (!got_e && hex && is_xdigit(c)))
        got_digit = true;
      else if (got_e && lower(q[-1]) == exponent && (c == '-' || c == '+'))
        continue;
      else if (got_digit && !got_e && lower(c) == exponent)
        got_e = got_dot = true;
      else if (!got_dot && c == '.')
        got_dot = true;
      else
        break;
    }
    const ptrdiff_t taken = q - start;
    if (taken == (sign ? 1 : 0) || (hex && taken == (sign ? 3 : 2)))
      return false;
    char *end = nullptr;
    const double value = strtod(reinterpret_cast<const char *>(start), &end);
    if (reinterpret_cast<const unsigned char *>(end) == start)
      return false;
    *out = value;
    p = q;
    return true;
  }

  // "nan" in any case: the scan takes exactly three letters (never a
  // "(...)" after them), so the value is that of the word alone.
  bool nan_word(const unsigned char *start, const unsigned char *q, double *out)
  {
    if (lower(q[1]) != 'a' || lower(q[2]) != 'n')
      return false;
    char word[5] = {};
    size_t n = 0;
    for (const unsigned char *c = start; c < q + 3; ++c)
      word[n++] = static_cast<char>(*c);
    *out = strtod(word, nullptr);
    p = q + 3;
    return true;
  }

  // "inf" or "infinity" in any case; "inf" followed by an "i" must go on to
  // the whole word.
  bool inf_word(const unsigned char *start, const unsigned char *q, double *out)
  {
    if (lower(q[1]) != 'n' || lower(q[2]) != 'f')
      return false;
    const unsigned char *end = q + 3;
    if (lower(*end) == 'i') {
      if (lower(end[1]) != 'n' || lower(end[2]) != 'i' || lower(end[3]) != 't' || lower(end[4]) != 'y')
        return false;
      end += 5;
    }
    *out = strtod(reinterpret_cast<const char *>(start), nullptr);
    p = end;
    return true;
  }
};

}  // namespace nmea_fields

#endif  // PATHFINDER_NMEA_FIELDS_H
