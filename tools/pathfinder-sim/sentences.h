// NMEA 0183 sentence building and spherical geometry for the radar simulator.
//
// Pure functions without state: the simulator's server and its tests share
// them. Every sentence made here is framed as the radar driver expects:
// "$", a five-letter address, the fields, "*HH" with the XOR checksum, CR LF.
#ifndef PATHFINDER_SIM_SENTENCES_H
#define PATHFINDER_SIM_SENTENCES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace pathfinder_sim {

// Sphere radius used for every distance and bearing, metres.
inline constexpr double kEarthRadiusM = 6378137.0;
inline constexpr double kMetresPerNauticalMile = 1852.0;

struct GeoPoint {
  double lat = 0.0; // degrees, north positive
  double lon = 0.0; // degrees, east positive
};

// Point reached from `from` along the great circle leaving it at
// bearing_deg (true, clockwise from north) after distance_m metres.
GeoPoint destination(GeoPoint from, double bearing_deg, double distance_m);

// Great-circle distance in metres between two points (haversine).
double great_circle_distance_m(GeoPoint a, GeoPoint b);

// Initial true bearing in degrees [0, 360) of the great circle from a to b.
double initial_bearing_deg(GeoPoint a, GeoPoint b);

// Time of day, UTC.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

TimeOfDay utc_time_of_day(long long epoch_seconds);

// XOR of the bytes of `body` up to (not including) the first '*', CR or NUL.
// `body` starts after the '$'.
unsigned char nmea_checksum(std::string_view body);

// One target report: the fields of a $RATTM sentence.
struct TargetReport {
  long track = 0;          // target number
  double distance = 0.0;   // in `units`
  double bearing = 0.0;    // degrees true
  double speed = 0.0;      // knots ('N') or km/h ('K')
  double course = 0.0;     // degrees true
  double cpa = 0.0;        // distance of the closest point of approach, in `units`
  double tcpa = 0.0;       // minutes to the closest point of approach, >= 0
  char units = 'N';        // 'N' nautical miles, 'K' kilometres
  char status = 'T';       // 'T' tracking, 'L' lost
  TimeOfDay time{};
  // Distance and bearing with six decimals (millimetres at radar ranges)
  // instead of two and one, for scripted positions that must come out where
  // they were put; fewer decimals only when the sentence would pass
  // kMaxNmeaSentence.
  bool fine = false;
};

// Largest sentence the builders make, terminator included.
inline constexpr size_t kMaxSentence = 128;
// NMEA 0183's longest sentence, "$" to LF.
inline constexpr size_t kMaxNmeaSentence = 82;

// Writes a $RATTM sentence with checksum and CR LF into out (capacity
// kMaxSentence or more) and returns its length; 0 when it did not fit.
size_t format_rattm(char *out, size_t capacity, const TargetReport &report);
std::string rattm_sentence(const TargetReport &report);

// $RAGLL,ddmm.mmm,N|S,dddmm.mmm,E|W,hhmmss.00,A,A*HH CR LF for the position.
size_t format_ragll(char *out, size_t capacity, GeoPoint position, TimeOfDay time);
std::string ragll_sentence(GeoPoint position, TimeOfDay time);

// The position as a $RAGLL sentence carries it (whole thousandths of a
// minute, about 1.85 m), read back as degrees + minutes / 60: where a
// receiver of the sentence believes the radar stands.
GeoPoint ragll_position(GeoPoint position);

// The same sentence with a checksum that does not match (the two digits
// before CR LF changed). A text without "*HH\r\n" at its end is returned as it is.
std::string with_wrong_checksum(std::string sentence);

// A line as a replay file holds it, ended by exactly one CR LF: a trailing
// LF or CR LF is kept, a missing one is added.
std::string as_line(std::string_view text);

} // namespace pathfinder_sim

#endif // PATHFINDER_SIM_SENTENCES_H
