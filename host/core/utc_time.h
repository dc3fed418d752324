// Wall-clock milliseconds as UTC text, for logs, replies and files.
#ifndef QUAR_HOST_CORE_UTC_TIME_H
#define QUAR_HOST_CORE_UTC_TIME_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace quar_core {

// "2026-12-25T00:15:03.250Z" (iso) or "2026-12-25 00:15:03.250 UTC"; "" for ms <= 0.
inline std::string utc_time_text(int64_t ms, bool iso = true)
{
  if (ms <= 0)
    return "";
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, iso ? "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" : "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// The wall clock in milliseconds since 1970.
inline int64_t wall_clock_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_UTC_TIME_H
