// Helpers of the zones and alarms tests: zones files drawn around the
// simulated radar, the alarm log's lines read back, hand-made target
// reports for the simulator's replay.
#ifndef QUARTEST_ALARM_TEST_UTIL_H
#define QUARTEST_ALARM_TEST_UTIL_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "control_test_util.h"
#include "nmea_sentence.h"

namespace alarm_test {

using sim_test::json_text;

// The simulated radar's place (the simulator's default), as the devices
// file gives it.
constexpr double kRadarLat = 48.137, kRadarLon = 11.575;
inline const std::string kAt = "GEO_POSITION = [48.137, 11.575]\n";

// A rectangular zone feature from (lat0, lon0) to (lat1, lon1), with
// further properties (",\"key\":value...").
inline std::string rectangle(const std::string &name, const std::string &kind, double lat0, double lon0, double lat1,
                             double lon1, const std::string &more = "")
{
  char ring[512];
  std::snprintf(ring, sizeof ring, "[[[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f]]]", lon0, lat0, lon1,
                lat0, lon1, lat1, lon0, lat1, lon0, lat0);
  return R"({"type":"Feature","properties":{"name":")" + name + R"(","kind":")" + kind + "\"" + more +
         R"(},"geometry":{"type":"Polygon","coordinates":)" + ring + "}}";
}

inline std::string collection(const std::vector<std::string> &features)
{
  std::string text = R"({"type":"FeatureCollection","features":[)";
  for (size_t i = 0; i < features.size(); ++i)
    text += (i ? ",\n" : "\n") + features[i];
  return text + "]}\n";
}

// An alarm zone that holds every target the simulator makes (they stay
// within 10 km of the radar).
inline std::string field_zone(const std::string &more = "")
{
  return rectangle("field", "alarm", kRadarLat - 0.2, kRadarLon - 0.3, kRadarLat + 0.2, kRadarLon + 0.3,
                   ",\"severity\":\"high\"" + more);
}

// The alarm log's lines, each one JSON object.
inline std::vector<sim_test::Json> alarm_lines(const std::string &path)
{
  return std::move(sim_test::read_audit(path).events);
}

// The alarm lines of one change ("opened", "cleared", ...), in order.
inline std::vector<const json_t *> changes(const std::vector<sim_test::Json> &lines, const std::string &change)
{
  std::vector<const json_t *> out;
  for (const sim_test::Json &line : lines)
    if (json_text(line.get(), "change") == change)
      out.push_back(line.get());
  return out;
}

inline size_t count_change(const std::string &path, const std::string &change, const std::string &alarm = "")
{
  size_t n = 0;
  for (const sim_test::Json &line : alarm_lines(path))
    n += json_text(line.get(), "change") == change && (alarm.empty() || json_text(line.get(), "alarm") == alarm);
  return n;
}

// The alarm lines of one alarm that leave it in state.
inline size_t count_state(const std::string &path, const std::string &state, const std::string &alarm)
{
  size_t n = 0;
  for (const sim_test::Json &line : alarm_lines(path))
    n += json_text(line.get(), "state") == state && json_text(line.get(), "alarm") == alarm;
  return n;
}

// The words of the row of one alarm (or zone) in a table the console
// printed; empty when it has none.
inline std::vector<std::string> row_of(const std::string &table, const std::string &first_word)
{
  for (const std::string &line : sim_test::split_lines(table)) {
    std::vector<std::string> words = control_test::words(line);
    if (!words.empty() && words[0] == first_word)
      return words;
  }
  return {};
}

inline double number(const json_t *object, const char *key)
{
  const json_t *v = json_object_get(object, key);
  return v && json_is_number(v) ? json_number_value(v) : NAN;
}

// A loopback port that nothing listens on (just now).
inline int unused_port()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A $RATTM report of target number at distance_nm and bearing_deg from the
// radar, tracking.
inline std::string rattm(int number, double distance_nm, double bearing_deg)
{
  char body[160];
  std::snprintf(body, sizeof body, "RATTM,%d,%.3f,%.1f,T,5.0,90.0,T,0.00,0.0,N,,T,,120000.00,A", number, distance_nm,
                bearing_deg);
  return quartest::nmea_sentence(body);
}

// The radar's own position, as the simulator sends it.
inline std::string ragll() { return quartest::nmea_sentence("RAGLL,4808.220,N,01134.500,E,120000.00,A,A"); }

// The user this test runs as, as the console records it.
inline std::string user_name()
{
  quartest::ProcessSpec how;
  how.args = {"/usr/bin/id", "-un"};
  std::string out = quartest::run_process(how).out;
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

} // namespace alarm_test

#endif // QUARTEST_ALARM_TEST_UTIL_H
