// Helpers shared by the codec tests: printable sentences, records filled
// with a sentinel pattern, and checks that a broken-down time carries
// today's UTC date.
#ifndef CODEC_TEST_SUPPORT_H
#define CODEC_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace codec_test {

// The text with CR, LF, NUL and every other unprintable byte escaped.
inline std::string printable(std::string_view text)
{
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The byte the tests fill records with to tell "untouched" from "written".
constexpr unsigned char kSentinel = 0xa5;

template <typename T> void fill_sentinel(T *record) { std::memset(record, kSentinel, sizeof *record); }

// True when every byte of the object at field is still the sentinel.
template <typename F> bool untouched(const F &field)
{
  const auto *bytes = reinterpret_cast<const unsigned char *>(&field);
  for (size_t i = 0; i < sizeof field; ++i)
    if (bytes[i] != kSentinel)
      return false;
  return true;
}

// The UTC moments just before and just after a call, to check a date that
// the call took from the clock (a call across midnight may give either day).
struct ClockWindow {
  time_t before;
  time_t after;
};

inline bool same_date(const struct tm &a, const struct tm &b)
{
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_wday == b.tm_wday &&
         a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

// Success when when's date part is the UTC date at window.before or at window.after.
inline ::testing::AssertionResult is_today(const struct tm &when, const ClockWindow &window)
{
  struct tm before {};
  struct tm after {};
  gmtime_r(&window.before, &before);
  gmtime_r(&window.after, &after);
  if (when.tm_gmtoff != 0)
    return ::testing::AssertionFailure() << "not a UTC time: offset " << when.tm_gmtoff << " seconds";
  if (same_date(when, before) || same_date(when, after))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "date " << when.tm_year + 1900 << "-" << when.tm_mon + 1 << "-"
                                       << when.tm_mday << " (wday " << when.tm_wday << ", yday " << when.tm_yday
                                       << ", isdst " << when.tm_isdst << ") is not today's UTC date "
                                       << before.tm_year + 1900 << "-" << before.tm_mon + 1 << "-"
                                       << before.tm_mday;
}

// Success when hour, minute and second are the given ones.
inline ::testing::AssertionResult has_time_of_day(const struct tm &when, int hour, int minute, int second)
{
  if (when.tm_hour == hour && when.tm_min == minute && when.tm_sec == second)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "time " << when.tm_hour << ":" << when.tm_min << ":" << when.tm_sec
                                       << ", expected " << hour << ":" << minute << ":" << second;
}

// Sets the process's local time zone for the life of the object, so that a
// local-time conversion cannot pass for UTC. Tests run one at a time per process.
class LocalZone {
public:
  explicit LocalZone(const char *zone)
  {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone()
  {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  LocalZone(const LocalZone &) = delete;
  LocalZone &operator=(const LocalZone &) = delete;

private:
  bool had_ = false;
  std::string old_;
};

}  // namespace codec_test

#endif  // CODEC_TEST_SUPPORT_H
