// Formatting of host log messages: vsnprintf, except that a "%s" whose
// argument is the line just received on this thread, and that line holds a
// NUL byte, shows the whole line.
#include "core/log_format.h"

#include <printf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/formatted_text.h"

namespace quar_core {

namespace {

struct ReceivedLine {
  const char *buffer = nullptr;
  size_t length = 0;
};

thread_local ReceivedLine t_line;

// True while the noted line is still in its buffer as it was handed out.
bool noted_line_intact()
{
  const ReceivedLine &l = t_line;
  return l.buffer && l.buffer[l.length] == '\0' && std::memchr(l.buffer, '\0', l.length) != nullptr;
}

bool plain_format(std::string &out, const char *format, va_list ap)
{
  return with_formatted<512>(format, ap, [&](const char *text, size_t length) { out.assign(text, length); });
}

struct Arg {
  int type;
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    const void *p;
  };
};

// Reads the arguments that format takes, by type. False for a format this
// walk does not handle (positional arguments, more than 64 arguments).
bool read_args(const char *format, va_list ap, std::vector<Arg> &args)
{
  if (std::strchr(format, '$'))
    return false;
  int types[64];
  size_t count = parse_printf_format(format, 64, types);
  if (count > 64)
    return false;
  va_list copy;
  va_copy(copy, ap);
  for (size_t i = 0; i < count; ++i) {
    Arg a{};
    a.type = types[i];
    int base = types[i] & ~PA_FLAG_MASK;
    if (types[i] & PA_FLAG_PTR) {
      a.p = va_arg(copy, void *);
    } else if (base == PA_INT) {
      if (types[i] & PA_FLAG_LONG_LONG)
        a.ll = va_arg(copy, long long);
      else if (types[i] & PA_FLAG_LONG)
        a.l = va_arg(copy, long);
      else
        a.i = va_arg(copy, int);
    } else if (base == PA_CHAR || base == PA_WCHAR) {
      a.i = va_arg(copy, int);
    } else if (base == PA_STRING || base == PA_WSTRING || base == PA_POINTER) {
      a.p = va_arg(copy, const void *);
    } else if (base == PA_FLOAT || base == PA_DOUBLE) {
      if (types[i] & PA_FLAG_LONG_DOUBLE)
        a.ld = va_arg(copy, long double);
      else
        a.d = va_arg(copy, double);
    } else {
      va_end(copy);
      return false;
    }
    args.push_back(a);
  }
  va_end(copy);
  return true;
}

// Appends one conversion directive formatted with its argument. The directive is a
// piece of the caller's format, which the compiler checked at the call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void append_one(std::string &out, const std::string &directive, const Arg &a)
{
  char small[256];
  int base = a.type & ~PA_FLAG_MASK;
  auto put = [&](auto value) {
    int n = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (n < 0)
      return;
    if (static_cast<size_t>(n) < sizeof small) {
      out.append(small, static_cast<size_t>(n));
      return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
  };
  if (a.type & PA_FLAG_PTR)
    return; // %n and friends write nothing here
  if (base == PA_INT) {
    if (a.type & PA_FLAG_LONG_LONG)
      put(a.ll);
    else if (a.type & PA_FLAG_LONG)
      put(a.l);
    else
      put(a.i);
  } else if (base == PA_CHAR || base == PA_WCHAR) {
    put(a.i);
  } else if (base == PA_STRING || base == PA_WSTRING || base == PA_POINTER) {
    put(a.p);
  } else if (a.type & PA_FLAG_LONG_DOUBLE) {
    put(a.ld);
  } else {
    put(a.d);
  }
}
#pragma GCC diagnostic pop

// The walk: literal text, then each conversion with its own argument(s).
bool walk_format(std::string &out, const char *format, const std::vector<Arg> &args)
{
  size_t next = 0;
  const char *p = format;
  while (*p) {
    const char *percent = std::strchr(p, '%');
    if (!percent) {
      out.append(p);
      break;
    }
    out.append(p, static_cast<size_t>(percent - p));
    const char *q = percent + 1;
    if (*q == '%') {
      out += '%';
      p = q + 1;
      continue;
    }
    std::string directive = "%";
    while (*q && std::strchr("-+ #0'I", *q))
      directive += *q++;
    auto number = [&](bool allowed) {
      if (*q == '*') {
        if (!allowed || next >= args.size())
          return false;
        directive += std::to_string(args[next++].i);
        ++q;
        return true;
      }
      while (*q >= '0' && *q <= '9')
        directive += *q++;
      return true;
    };
    if (!number(true))
      return false;
    if (*q == '.') {
      const size_t dot = directive.size();
      directive += *q++;
      if (!number(true))
        return false;
      if (directive.size() > dot + 1 && directive[dot + 1] == '-')
        directive.erase(dot); // a negative precision counts as none
    }
    while (*q && std::strchr("hlLqjzZt", *q))
      directive += *q++;
    if (!*q)
      return false;
    const char conversion = *q++;
    directive += conversion;
    p = q;
    if (conversion == 'm') {
      out += directive == "%m" ? std::strerror(errno) : "";
      continue;
    }
    if (next >= args.size())
      return false;
    const Arg &a = args[next++];
    if (conversion == 's' && directive == "%s" && a.p == t_line.buffer) {
      out.append(t_line.buffer, t_line.length);
      continue;
    }
    append_one(out, directive, a);
  }
  return true;
}

} // namespace

void note_received_line(const char *buffer, size_t length)
{
  if (buffer && length > 0 && std::memchr(buffer, '\0', length)) {
    t_line.buffer = buffer;
    t_line.length = length;
  } else {
    t_line.buffer = nullptr;
    t_line.length = 0;
  }
}

bool format_message(std::string &out, const char *format, va_list ap)
try {
  if (!noted_line_intact())
    return plain_format(out, format, ap);
  std::vector<Arg> args;
  if (!read_args(format, ap, args))
    return plain_format(out, format, ap);
  bool shows_line = false;
  for (const Arg &a : args)
    shows_line |= (a.type & ~PA_FLAG_MASK) == PA_STRING && !(a.type & PA_FLAG_PTR) && a.p == t_line.buffer;
  if (!shows_line)
    return plain_format(out, format, ap);
  std::string walked;
  if (!walk_format(walked, format, args))
    return plain_format(out, format, ap);
  out = std::move(walked);
  return true;
} catch (...) {
  return false;
}

} // namespace quar_core
