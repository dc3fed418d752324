// COPY text pieces and log times shared by the row formats.
#include "store/row_text.h"

#include <charconv>
#include <cstdio>

#include "store/event_row.h"

namespace quar_store {

namespace {

// Converts between log times, calendar dates and COPY text without the C library's time functions
// or its time zone. row_parse_time checks a time's shape and ranges, then counts days with
// days_from_civil; event_time_text goes back through civil_from_days. The append functions write
// at the end of the caller's string and add no separators, so tabs and newlines between fields are
// the caller's to write.
bool all_digits(const char *p, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9')
      return false;
  return true;
}

// Does not check its input: row_parse_time runs all_digits over the same ranges first, and at most
// four digits cannot overflow an int.
int num(const char *p, size_t n)
{
  int v = 0;
  for (size_t i = 0; i < n; ++i)
    v = v * 10 + (p[i] - '0');
  return v;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count of days from 0000-03-01 to 1970-01-01. For 1970-01-01, y becomes 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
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
  // mp counts months from March as 0, so 9 is December and 10 is January.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

} // namespace

// "YYYY-MM-DDTHH:MM:SS[.fff...]Z" (years 1-9999) to milliseconds.
bool row_parse_time(const std::string &t, int64_t &ms)
{
  const char *p = t.c_str();
  const size_t n = t.size();
  // The length test must stay first: it makes the fixed indexes valid. 20 is the shortest form,
  // whole seconds and the Z.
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
  // kDays allows 29 days in February, so years without a leap day are sorted out here: 1900 fails,
  // 2000 passes.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap)
    return false;
  int millis = 0;
  size_t i = 19;
  // Digits past the third are checked but cut off, not rounded, and short fractions are filled up:
  // .5 gives 500 and .1239 gives 123.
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
  // Only the final Z may be left, so a text such as 12:00:00+01Z is refused.
  if (i != n - 1)
    return false;
  ms = (days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
        minute * 60 + second) * 1000 + millis;
  return true;
}

bool row_is_uuid(const std::string &s)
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

void row_append_text(std::string &out, const char *p, size_t n)
{
  const char *run = p;
  const char *end = p + n;
  // Copies the stretches between special characters in one piece. Doubling the backslash also
  // keeps a text that reads \N apart from COPY's null.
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

void row_append_text(std::string &out, const std::string &s) { row_append_text(out, s.data(), s.size()); }

void row_append_int(std::string &out, int64_t v)
{
  // The longest int64_t takes 20 characters. to_chars writes no terminating zero, so the end comes
  // from ptr.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, ptr);
}

void row_append_double(std::string &out, double v)
{
  // to_chars without a precision writes the shortest text that reads back as the same double,
  // whatever the locale.
  char buf[40];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, ptr);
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
    // The +00 fixes the value as UTC, so the database session's time zone does not shift it.
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u %02d:%02d:%02d.%03d+00", y, m, d, static_cast<int>(in_day / 3600),
                  static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60), ms);
  }
  return buf;
}

// As 0 means no time, the instant 1970-01-01T00:00:00Z itself is also written as a null.
void row_append_time_or_null(std::string &out, int64_t ms)
{
  // Years 1 to 9999 only: a time beyond them would refuse the whole batch.
  if (ms == 0 || ms < -62135596800000LL || ms > 253402300799999LL)
    row_append_null(out);
  else
    out += event_time_text(ms);
}

} // namespace quar_store
