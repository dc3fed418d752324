// Audit log lines decoded into event rows and written as COPY text.
#include "store/event_row.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "audit/json_lines.h"

namespace quar_store {

namespace {

// A cursor over compact, valid JSON (the minifier's output): no whitespace
// between tokens, every token well formed.
struct Cursor {
  const char *p;
  const char *end;
};

// Skips one string starting at its opening quote.
void skip_string(Cursor &c)
{
  ++c.p;
  while (c.p < c.end && *c.p != '"') {
    if (*c.p == '\\')
      ++c.p;
    ++c.p;
  }
  ++c.p;
}

// Skips one value of any kind.
void skip_value(Cursor &c)
{
  if (c.p >= c.end)
    return;
  if (*c.p == '"') {
    skip_string(c);
    return;
  }
  if (*c.p == '{' || *c.p == '[') {
    int depth = 0;
    while (c.p < c.end) {
      char ch = *c.p;
      if (ch == '"') {
        skip_string(c);
        continue;
      }
      ++c.p;
      if (ch == '{' || ch == '[')
        ++depth;
      else if ((ch == '}' || ch == ']') && --depth == 0)
        return;
    }
    return;
  }
  while (c.p < c.end && *c.p != ',' && *c.p != '}' && *c.p != ']')
    ++c.p;
}

void append_utf8(std::string &out, unsigned cp)
{
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned hex4(const char *p)
{
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char ch = p[i];
    v = v * 16 + static_cast<unsigned>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
  }
  return v;
}

// Decodes the string at the cursor (valid JSON: escapes and surrogate pairs
// are well formed) and moves past it.
void read_string(Cursor &c, std::string &out)
{
  out.clear();
  ++c.p;
  while (c.p < c.end && *c.p != '"') {
    const char *run = c.p;
    while (c.p < c.end && *c.p != '"' && *c.p != '\\')
      ++c.p;
    out.append(run, static_cast<size_t>(c.p - run));
    if (c.p >= c.end || *c.p == '"')
      break;
    char e = c.p[1];
    c.p += 2;
    switch (e) {
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      unsigned cp = hex4(c.p);
      c.p += 4;
      if (cp >= 0xD800 && cp < 0xDC00 && c.end - c.p >= 6 && c.p[0] == '\\' && c.p[1] == 'u') {
        unsigned lo = hex4(c.p + 2);
        c.p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      append_utf8(out, cp);
      break;
    }
    default: out += e; break;  // " \ /
    }
  }
  ++c.p;
}

// Calls fn(key, value_begin, value_end) for each member of the object at the
// cursor; false when the cursor is not at an object.
template <class Fn> bool for_each_member(Cursor c, Fn &&fn)
{
  if (c.p >= c.end || *c.p != '{')
    return false;
  ++c.p;
  std::string key;
  while (c.p < c.end && *c.p != '}') {
    read_string(c, key);
    ++c.p;  // ':'
    const char *begin = c.p;
    skip_value(c);
    fn(key, begin, c.p);
    if (c.p < c.end && *c.p == ',')
      ++c.p;
  }
  return true;
}

bool all_digits(const char *p, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9')
      return false;
  return true;
}

int num(const char *p, size_t n)
{
  int v = 0;
  for (size_t i = 0; i < n; ++i)
    v = v * 10 + (p[i] - '0');
  return v;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int &y, unsigned &m, unsigned &d)
{
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// "YYYY-MM-DDTHH:MM:SS[.fff...]Z" (years 1-9999) to milliseconds.
bool parse_time(const std::string &t, int64_t &ms)
{
  const char *p = t.c_str();
  const size_t n = t.size();
  if (n < 20 || p[4] != '-' || p[7] != '-' || (p[10] != 'T' && p[10] != ' ') || p[13] != ':' || p[16] != ':' ||
      !all_digits(p, 4) || !all_digits(p + 5, 2) || !all_digits(p + 8, 2) || !all_digits(p + 11, 2) ||
      !all_digits(p + 14, 2) || !all_digits(p + 17, 2) || p[n - 1] != 'Z')
    return false;
  int year = num(p, 4), month = num(p + 5, 2), day = num(p + 8, 2);
  int hour = num(p + 11, 2), minute = num(p + 14, 2), second = num(p + 17, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap)
    return false;
  int millis = 0;
  size_t i = 19;
  if (p[i] == '.') {
    size_t digits = 0;
    ++i;
    while (i < n - 1 && p[i] >= '0' && p[i] <= '9') {
      if (digits < 3)
        millis = millis * 10 + (p[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0)
      return false;
    for (; digits < 3; ++digits)
      millis *= 10;
  }
  if (i != n - 1)
    return false;
  ms = (days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
        minute * 60 + second) * 1000 + millis;
  return true;
}

bool is_uuid(const std::string &s)
{
  if (s.size() != 36)
    return false;
  for (size_t i = 0; i < 36; ++i) {
    char ch = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-')
        return false;
    } else if (!((ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool read_int32(const char *begin, const char *end, int32_t &out)
{
  auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end;
}

// A classifier's "value" as a number: {"value":"48.1"} or {"value":48.1}.
bool classifier_number(const char *begin, const char *end, double &out)
{
  bool found = false;
  for_each_member(Cursor{begin, end}, [&](const std::string &key, const char *vb, const char *ve) {
    if (key != "value" || found)
      return;
    std::string text;
    if (*vb == '"') {
      Cursor c{vb, ve};
      read_string(c, text);
    } else {
      text.assign(vb, ve);
    }
    const char *s = text.c_str();
    if (*s == '+')
      ++s;
    auto [ptr, ec] = std::from_chars(s, text.c_str() + text.size(), out);
    found = ec == std::errc() && ptr == text.c_str() + text.size() && !text.empty() && std::isfinite(out);
  });
  return found;
}

void append_copy_text(std::string &out, const char *p, size_t n)
{
  const char *run = p;
  const char *end = p + n;
  for (; p < end; ++p) {
    const char ch = *p;
    const char *esc = ch == '\\' ? "\\\\" : ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : ch == '\t' ? "\\t" : nullptr;
    if (!esc)
      continue;
    out.append(run, static_cast<size_t>(p - run));
    out += esc;
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

void append_copy_text(std::string &out, const std::string &s) { append_copy_text(out, s.data(), s.size()); }

void append_int(std::string &out, int64_t v)
{
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, ptr);
}

void append_double(std::string &out, double v)
{
  char buf[40];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, ptr);
}

} // namespace

bool event_parse(const char *line, size_t len, EventFields &out)
{
  thread_local std::string compact;
  compact.clear();
  if (!quar_audit::json_minify(line, len, compact) || compact.empty() || compact[0] != '{')
    return false;
  out = EventFields{};
  bool has_time = false, has_device = false, has_classifiers = false;
  std::string text;
  const char *lat_b = nullptr, *lat_e = nullptr, *lng_b = nullptr, *lng_e = nullptr;
  for_each_member(Cursor{compact.data(), compact.data() + compact.size()},
                  [&](const std::string &key, const char *vb, const char *ve) {
                    Cursor c{vb, ve};
                    if (key == "time" && *vb == '"') {
                      read_string(c, text);
                      has_time = parse_time(text, out.time_ms);
                    } else if (key == "device" && *vb == '"') {
                      read_string(c, out.device);
                      has_device = true;
                    } else if (key == "type") {
                      out.has_type = read_int32(vb, ve, out.type);
                    } else if (key == "subtype") {
                      out.has_subtype = read_int32(vb, ve, out.subtype);
                    } else if (key == "id" && *vb == '"') {
                      read_string(c, text);
                      if (is_uuid(text)) {
                        out.track_id = text;
                        for (char &ch : out.track_id)
                          ch = static_cast<char>(ch >= 'A' && ch <= 'F' ? ch | 0x20 : ch);
                      }
                    } else if (key == "classifiers" && *vb == '{') {
                      out.classifiers.assign(vb, ve);
                      has_classifiers = true;
                      for_each_member(c, [&](const std::string &name, const char *b, const char *e) {
                        if (name == "GEO-lat" && !lat_b) {
                          lat_b = b;
                          lat_e = e;
                        } else if (name == "GEO-lng" && !lng_b) {
                          lng_b = b;
                          lng_e = e;
                        }
                      });
                    } else if (key == "witnesses") {
                      out.witnesses.assign(vb, ve);
                    } else if (key == "snapshots") {
                      out.snapshots.assign(vb, ve);
                    }
                  });
  if (!has_time || !has_device)
    return false;
  if (!has_classifiers)
    out.classifiers = "{}";
  if (lat_b && lng_b && classifier_number(lat_b, lat_e, out.latitude) &&
      classifier_number(lng_b, lng_e, out.longitude))
    out.has_position = true;
  return true;
}

size_t event_salvage_offset(const char *line, size_t len)
{
  static const char kStart[] = "{\"time\":";
  const size_t klen = sizeof(kStart) - 1;
  EventFields ignored;
  for (size_t at = 1; at + klen <= len; ++at) {
    const void *hit = std::memchr(line + at, '{', len - at);
    if (!hit)
      break;
    at = static_cast<size_t>(static_cast<const char *>(hit) - line);
    if (at + klen <= len && std::memcmp(line + at, kStart, klen) == 0 && event_parse(line + at, len - at, ignored))
      return at;
  }
  return std::string::npos;
}

std::string event_time_text(int64_t time_ms, bool date_only)
{
  const int64_t day = event_day(time_ms);
  int64_t in_day = time_ms - day * 86400000;
  int y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  char buf[48];
  if (date_only) {
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u", y, m, d);
  } else {
    const int ms = static_cast<int>(in_day % 1000);
    in_day /= 1000;
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u %02d:%02d:%02d.%03d+00", y, m, d, static_cast<int>(in_day / 3600),
                  static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60), ms);
  }
  return buf;
}

void event_append_copy_row(std::string &out, int64_t source_id, int64_t seq, const EventFields &e)
{
  append_int(out, source_id);
  out += '\t';
  append_int(out, seq);
  out += '\t';
  out += event_time_text(e.time_ms);
  out += '\t';
  append_copy_text(out, e.device);
  out += '\t';
  if (e.has_type)
    append_int(out, e.type);
  else
    out += "\\N";
  out += '\t';
  if (e.has_subtype)
    append_int(out, e.subtype);
  else
    out += "\\N";
  out += '\t';
  if (e.track_id.empty())
    out += "\\N";
  else
    out += e.track_id;
  out += '\t';
  append_copy_text(out, e.classifiers);
  out += '\t';
  append_copy_text(out, e.witnesses);
  out += '\t';
  append_copy_text(out, e.snapshots);
  out += '\t';
  if (e.has_position) {
    append_double(out, e.latitude);
    out += '\t';
    append_double(out, e.longitude);
  } else {
    out += "\\N\t\\N";
  }
  out += '\n';
}

} // namespace quar_store
