// NMEA 0183 sentence building and spherical geometry for the radar simulator.
#include "sentences.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace pathfinder_sim {

namespace {

// Does the geometry on a sphere and writes the simulator's sentences as text. The formatters print
// the body into the caller's buffer, then finish() adds checksum and line end; a result of 0 means
// the text did not fit, and the string versions then return an empty string. Coordinates pass
// through split_coordinate() both when printed and when read back by ragll_position(), so the two
// agree on the rounding.
constexpr double kPi = 3.141592653589793;

double radians(double degrees) { return degrees * kPi / 180.0; }
double degrees(double radians) { return radians * 180.0 / kPi; }

// Brings an angle in degrees into [0, 360).
double wrap_degrees(double angle)
{
  // fmod keeps the sign of the angle, so -30 stays -30 here and becomes 330 below.
  double wrapped = std::fmod(angle, 360.0);
  if (wrapped < 0)
    wrapped += 360.0;
  // A tiny negative angle plus 360 can round to exactly 360.0, which is outside the range.
  return wrapped >= 360.0 ? 0.0 : wrapped;
}

// An angle as it will be printed with `decimals`, kept inside [0, 360) so
// that rounding never prints 360.
double printable_angle(double angle, int decimals)
{
  double scale = std::pow(10.0, decimals);
  // With one decimal 359.96 rounds to 360.0, which is then given as 0.
  double rounded = std::round(wrap_degrees(angle) * scale) / scale;
  return rounded >= 360.0 ? 0.0 : rounded;
}

// Non-negative values only: a tiny negative number would print as "-0.00".
double non_negative(double value) { return value > 0.0 ? value : 0.0; }

// Appends "*HH\r\n" to the body at out[0..length) and returns the new length,
// or 0 when it does not fit.
size_t finish(char *out, size_t capacity, int length)
{
  // Five characters of tail plus the NUL that snprintf writes make the 6.
  if (length <= 0 || static_cast<size_t>(length) + 6 > capacity)
    return 0;
  // The checksum leaves out the leading '$', hence the offset of one.
  unsigned char sum = nmea_checksum(std::string_view(out + 1, static_cast<size_t>(length) - 1));
  int tail = std::snprintf(out + length, capacity - static_cast<size_t>(length), "*%02X\r\n", sum);
  if (tail != 5)
    return 0;
  return static_cast<size_t>(length) + 5;
}

// Degrees and thousandths of minutes of |value|, rounded to the nearest
// thousandth of a minute (so that 59.9996' carries into the next degree).
void split_coordinate(double value, long &whole_degrees, long &milli_minutes)
{
  // 48.137 gives 2888220, that is 48 degrees and 8220 thousandths, or 8.220 minutes. The sign is
  // dropped, so callers must take the hemisphere or sign from the original value.
  long long total = std::llround(std::fabs(value) * 60000.0);
  whole_degrees = static_cast<long>(total / 60000);
  milli_minutes = static_cast<long>(total % 60000);
}

} // namespace

GeoPoint destination(GeoPoint from, double bearing_deg, double distance_m)
{
  double phi1 = radians(from.lat);
  double lambda1 = radians(from.lon);
  double theta = radians(bearing_deg);
  double delta = distance_m / kEarthRadiusM;
  double phi2 = std::asin(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(theta));
  double lambda2 = lambda1 + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                        std::cos(delta) - std::sin(phi1) * std::sin(phi2));
  // The longitude is not brought back into [-180, 180]; the distance and bearing functions take
  // sines and cosines of it, so a whole turn makes no difference to them.
  return {degrees(phi2), degrees(lambda2)};
}

double great_circle_distance_m(GeoPoint a, GeoPoint b)
{
  double phi1 = radians(a.lat);
  double phi2 = radians(b.lat);
  double dphi = phi2 - phi1;
  double dlambda = radians(b.lon - a.lon);
  double h = std::sin(dphi / 2) * std::sin(dphi / 2) +
             std::cos(phi1) * std::cos(phi2) * std::sin(dlambda / 2) * std::sin(dlambda / 2);
  // One degree of latitude comes out as about 111319.5 m with this radius.
  return 2.0 * kEarthRadiusM * std::atan2(std::sqrt(h), std::sqrt(1.0 - h));
}

double initial_bearing_deg(GeoPoint a, GeoPoint b)
{
  double phi1 = radians(a.lat);
  double phi2 = radians(b.lat);
  double dlambda = radians(b.lon - a.lon);
  // y is the eastward part and x the northward part, so atan2(y, x) counts clockwise from north.
  // Due west along the equator gives -90, wrapped to 270.
  double y = std::sin(dlambda) * std::cos(phi2);
  double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
  return wrap_degrees(degrees(std::atan2(y, x)));
}

TimeOfDay utc_time_of_day(long long epoch_seconds)
{
  time_t t = static_cast<time_t>(epoch_seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  return {parts.tm_hour, parts.tm_min, parts.tm_sec};
}

unsigned char nmea_checksum(std::string_view body)
{
  unsigned char sum = 0;
  for (char c : body) {
    if (c == '*' || c == '\r' || c == '\0')
      break;
    sum = static_cast<unsigned char>(sum ^ static_cast<unsigned char>(c));
  }
  return sum;
}

namespace {

// Decimals of distance and bearing as given; `terse` drops the decimals of
// speed, course and the closest approach.
int print_rattm(char *out, size_t capacity, const TargetReport &r, int distance_decimals, int bearing_decimals,
                bool terse)
{
  int motion = terse ? 0 : 1, approach = terse ? 0 : 2;
  // Returns the length the whole body needs, even when the buffer cut it short, so callers must
  // compare it with the capacity. Angles are rounded beforehand to the same number of decimals as
  // printed, so printf cannot round them up to 360.
  return std::snprintf(out, capacity, "$RATTM,%ld,%.*f,%.*f,T,%.*f,%.*f,T,%.*f,%.*f,%c,,%c,,%02d%02d%02d.00,A",
                       r.track, distance_decimals, non_negative(r.distance), bearing_decimals,
                       printable_angle(r.bearing, bearing_decimals), motion, non_negative(r.speed), motion,
                       printable_angle(r.course, motion), approach, non_negative(r.cpa), motion,
                       non_negative(r.tcpa), r.units, r.status, r.time.hour, r.time.minute, r.time.second);
}

} // namespace

size_t format_rattm(char *out, size_t capacity, const TargetReport &r)
{
  int length = -1;
  if (r.fine) {
    // Six decimals where the sentence stays within NMEA's length; to stay
    // within it, speed, course and approach lose their decimals first.
    auto fits = [&](int n) { return n >= 0 && static_cast<size_t>(n) + 5 <= kMaxNmeaSentence; };
    length = print_rattm(out, capacity, r, 6, 6, false);
    // Each try overwrites the last one. The first keeps six decimals and only shortens the motion
    // fields, which saves about nine characters; later tries take one decimal each from distance
    // and bearing. The body may have 77 characters, as the tail adds 5. At two decimals the search
    // ends, whatever the length.
    for (int decimals = 6; !fits(length) && decimals >= 2; --decimals)
      length = print_rattm(out, capacity, r, decimals, decimals, true);
  } else {
    length = print_rattm(out, capacity, r, 2, 1, false);
  }
  // A length equal to the capacity is already cut, because the NUL took the last place.
  if (length < 0 || static_cast<size_t>(length) >= capacity)
    return 0;
  return finish(out, capacity, length);
}

std::string rattm_sentence(const TargetReport &report)
{
  char buffer[kMaxSentence];
  return std::string(buffer, format_rattm(buffer, sizeof buffer, report));
}

size_t format_ragll(char *out, size_t capacity, GeoPoint position, TimeOfDay time)
{
  long lat_degrees = 0, lat_milli = 0, lon_degrees = 0, lon_milli = 0;
  split_coordinate(position.lat, lat_degrees, lat_milli);
  split_coordinate(position.lon, lon_degrees, lon_milli);
  // Latitude 48.137 prints as 4808.220,N and longitude 11.575 as 01134.500,E.
  int length = std::snprintf(out, capacity, "$RAGLL,%02ld%02ld.%03ld,%c,%03ld%02ld.%03ld,%c,%02d%02d%02d.00,A,A",
                             lat_degrees, lat_milli / 1000, lat_milli % 1000, position.lat < 0 ? 'S' : 'N',
                             lon_degrees, lon_milli / 1000, lon_milli % 1000, position.lon < 0 ? 'W' : 'E',
                             time.hour, time.minute, time.second);
  if (length < 0 || static_cast<size_t>(length) >= capacity)
    return 0;
  return finish(out, capacity, length);
}

std::string ragll_sentence(GeoPoint position, TimeOfDay time)
{
  char buffer[kMaxSentence];
  return std::string(buffer, format_ragll(buffer, sizeof buffer, position, time));
}

GeoPoint ragll_position(GeoPoint position)
{
  auto as_sent = [](double value) {
    long whole = 0, milli = 0;
    split_coordinate(value, whole, milli);
    // 48.1371234 is sent as 8.227 minutes and so comes back as about 48.1371167.
    double minutes = static_cast<double>(milli) / 1000.0;
    double degrees = static_cast<double>(whole) + minutes / 60.0;
    return value < 0 ? -degrees : degrees;
  };
  return {as_sent(position.lat), as_sent(position.lon)};
}

std::string with_wrong_checksum(std::string sentence)
{
  size_t n = sentence.size();
  if (n < 6 || sentence[n - 5] != '*' || sentence[n - 2] != '\r' || sentence[n - 1] != '\n')
    return sentence;
  unsigned value = 0;
  if (std::sscanf(sentence.c_str() + n - 4, "%2x", &value) != 1)
    value = 0;
  char digits[3];
  // XOR with a constant other than zero changes the value whatever it was: 1F becomes 45.
  std::snprintf(digits, sizeof digits, "%02X", (value ^ 0x5Au) & 0xFFu);
  sentence[n - 4] = digits[0];
  sentence[n - 3] = digits[1];
  return sentence;
}

std::string as_line(std::string_view text)
{
  std::string line(text);
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  // Removing the LF first exposes the CR before it. At most one of each goes, so text ending in
  // LF, CR LF or a lone CR gets a single CR LF, and empty text becomes an empty line.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  line += "\r\n";
  return line;
}

} // namespace pathfinder_sim
