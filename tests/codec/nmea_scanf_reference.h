// The sentence parsers as they were first written, with the formatted scan
// (sscanf, strtod, strtol, strtoul, and time + gmtime_r for every parse).
// The codec's field-by-field parsers must agree with them on every input:
// result, every field, and what a refused sentence leaves in the record.
// The differential test and the fuzz target compare the two.
#ifndef CODEC_NMEA_SCANF_REFERENCE_H
#define CODEC_NMEA_SCANF_REFERENCE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nmea.h"
#include "nmea_internal.h"

namespace nmea_scanf_reference {

inline int parse_time(const char *text, struct tm *when)
{
  const time_t now = time(nullptr);
  gmtime_r(&now, when);
  if (text[0] == '\0')
    return -1;
  char *end = nullptr;
  const auto v = static_cast<uint32_t>(strtoul(text, &end, 10));
  when->tm_hour = static_cast<int>(v / 10000);
  when->tm_min = static_cast<int>((v % 10000) / 100);
  when->tm_sec = static_cast<int>(v % 100);
  const long consumed = end - text;
  if (v % 10000 > 5999 || v > 239999 || v % 100 > 59 || consumed <= 5)
    return -1;
  return 0;
}

inline int parse_coord(char *text, nmea_coord *coord)
{
  coord->minutes = 0.0;
  coord->degrees = 0;
  if (text[0] == '\0')
    return -1;
  char *dot = strchr(text, '.');
  if (dot == nullptr || dot - text < 2)
    return -1;
  char *cut = dot - 2;
  coord->minutes = strtod(cut, nullptr);
  *cut = '\0';
  coord->degrees = static_cast<int32_t>(strtol(text, nullptr, 10));
  return 0;
}

inline double signed_degrees(nmea_coord *coord, char letter)
{
  const bool known = letter == 'E' || letter == 'N' || letter == 'S' || letter == 'W';
  coord->hemisphere = known ? letter : '\0';
  double value = coord->degrees + coord->minutes / 60.0;
  if (coord->hemisphere == 'S' || coord->hemisphere == 'W')
    value = -value;
  return value;
}

inline int RATTM_parse(const char *sentence, nmea_RATTM_message *message)
{
  char time_text[16] = {};
  const int converted = sscanf(sentence, "$RATTM,%ld,%lf,%lf,T,%lf,%lf,T,%lf,%lf,%c,,%c,,%15[^,],",
                               &message->track_id, &message->target_rate, &message->bearing, &message->speed,
                               &message->course, &message->approach, &message->time_to_approach, &message->units,
                               &message->status, time_text);
  if (converted != 10)
    return -1;
  if (parse_time(time_text, &message->time) != 0)
    return -1;
  return 0;
}

inline int RAGLL_parse(const char *sentence, nmea_RAGLL_message *message)
{
  char lat_text[16] = {};
  char lon_text[16] = {};
  char time_text[16] = {};
  char lat_letter = '\0';
  char lon_letter = '\0';
  const int converted = sscanf(sentence, "$RAGLL,%15[^,],%c,%15[^,],%c,%15[^,],%c,", lat_text, &lat_letter,
                               lon_text, &lon_letter, time_text, &message->fixed);
  if (converted != 6)
    return -1;
  if (parse_time(time_text, &message->time) != 0)
    return -1;
  nmea_coord coord{};
  if (parse_coord(lat_text, &coord) != 0)
    return -1;
  message->lat = signed_degrees(&coord, lat_letter);
  if (parse_coord(lon_text, &coord) != 0)
    return -1;
  message->lon = signed_degrees(&coord, lon_letter);
  return 0;
}

// Field-by-field equality of two records (doubles bit for bit, struct tm
// member by member, padding ignored). Empty when equal, else the first
// field that differs.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline const char *tm_difference(const struct tm &a, const struct tm &b)
{
  if (a.tm_sec != b.tm_sec) return "tm_sec";
  if (a.tm_min != b.tm_min) return "tm_min";
  if (a.tm_hour != b.tm_hour) return "tm_hour";
  if (a.tm_mday != b.tm_mday) return "tm_mday";
  if (a.tm_mon != b.tm_mon) return "tm_mon";
  if (a.tm_year != b.tm_year) return "tm_year";
  if (a.tm_wday != b.tm_wday) return "tm_wday";
  if (a.tm_yday != b.tm_yday) return "tm_yday";
  if (a.tm_isdst != b.tm_isdst) return "tm_isdst";
  if (a.tm_gmtoff != b.tm_gmtoff) return "tm_gmtoff";
  if (a.tm_zone != b.tm_zone)  // the C library's own text, or the fill pattern
    return "tm_zone";
  return "";
}

inline const char *difference(const nmea_RATTM_message &a, const nmea_RATTM_message &b)
{
  if (a.track_id != b.track_id) return "track_id";
  if (!same_bits(a.target_rate, b.target_rate)) return "target_rate";
  if (!same_bits(a.bearing, b.bearing)) return "bearing";
  if (!same_bits(a.speed, b.speed)) return "speed";
  if (!same_bits(a.course, b.course)) return "course";
  if (!same_bits(a.approach, b.approach)) return "approach";
  if (!same_bits(a.time_to_approach, b.time_to_approach)) return "time_to_approach";
  if (a.units != b.units) return "units";
  if (a.status != b.status) return "status";
  return tm_difference(a.time, b.time);
}

inline const char *difference(const nmea_RAGLL_message &a, const nmea_RAGLL_message &b)
{
  if (!same_bits(a.lat, b.lat)) return "lat";
  if (!same_bits(a.lon, b.lon)) return "lon";
  if (a.fixed != b.fixed) return "fixed";
  return tm_difference(a.time, b.time);
}

// Both parsers of both kinds on one NUL-terminated text, each on a record
// filled with the same byte pattern beforehand. Returns "" when they agree,
// else what differs. A change of UTC day between the two parses (which
// changes the date the reference reads) is retried.
struct Outcome {
  const char *what = "";
  int expected = 0;
  int got = 0;
};

inline void fill(void *record, size_t size, unsigned char pattern)
{
  std::memset(record, pattern, size);
}

template <typename Message, typename Reference, typename Parser>
Outcome compare_one(const char *text, unsigned char pattern, Reference reference, Parser parser)
{
  for (int attempt = 0;; ++attempt) {
    Message expected;
    Message got;
    fill(&expected, sizeof expected, pattern);
    fill(&got, sizeof got, pattern);
    const time_t before = time(nullptr);
    const int want = reference(text, &expected);
    const int have = parser(text, &got);
    const time_t after = time(nullptr);
    Outcome outcome{"", want, have};
    if (want != have)
      outcome.what = "result";
    else
      outcome.what = difference(expected, got);
    if (outcome.what[0] == '\0' || attempt > 0 || before / 86400 == after / 86400)
      return outcome;
  }
}

inline Outcome compare(const char *text, unsigned char pattern)
{
  Outcome ttm = compare_one<nmea_RATTM_message>(text, pattern, RATTM_parse, nmea_RATTM_parse);
  if (ttm.what[0] != '\0')
    return ttm;
  return compare_one<nmea_RAGLL_message>(text, pattern, RAGLL_parse, nmea_RAGLL_parse);
}

}  // namespace nmea_scanf_reference

#endif  // CODEC_NMEA_SCANF_REFERENCE_H
