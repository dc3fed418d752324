// "$RAGLL" positions: the parser's table, the hemisphere sign rule, what each
// failing step leaves in the record (the text dump: record_dump_test.cc).
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "nmea.h"
#include "quar/memory.h"
#include "quar/strings.h"

namespace {

using codec_test::ClockWindow;
using codec_test::has_time_of_day;
using codec_test::is_today;
using codec_test::printable;
using codec_test::untouched;

// Which record fields a parse wrote, and their values when it did.
struct Written {
  // Each flag picks one of two checks in expect_record: true compares the field with the row's
  // value, false demands the sentinel put there before the parse. A wrong flag therefore fails the
  // test in either direction.
  bool fixed, time, lat, lon;
};
// The sets follow the order in which the parser writes: a failed scan stores nothing, then fixed
// and time go in together, then lat, then lon. After -1 a record can thus hold a new latitude
// beside an old longitude.
constexpr Written kAll{true, true, true, true};
constexpr Written kNone{false, false, false, false};
constexpr Written kFixedTime{true, true, false, false};
constexpr Written kFixedTimeLat{true, true, true, false};

struct RagllCase {
  std::string sentence;  // without CR LF; carries its checksum
  int expected;
  Written written;
  // Signed degrees, negative for south and west. Where written marks a field as not stored, the
  // value here is a filler 0 and is not compared.
  double lat, lon;
  char fixed;
  int hour, minute, second;
  const char *why;
};

// The text 5130.500 runs degrees and minutes together: 51 degrees and 30.5 minutes, so 51 + 30.5 /
// 60 = 51.508333.
constexpr double kLondonLat = 51.0 + 30.5 / 60.0;

const std::vector<RagllCase> kRagllCases = {
    {"$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A", 0, kAll, kLondonLat, -0.125, 'A', 10, 15, 0, "base"},
    {"$RAGLL,5130.500,N,00007.500,W,101500.00,V*00", 0, kAll, kLondonLat, -0.125, 'V', 10, 15, 0, "no field 7"},
    {"$RAGLL,3345.000,S,15112.000,E,235959,A,A*58", 0, kAll, -33.75, 151.2, 'A', 23, 59, 59, "south, east"},
    {"$RAGLL,3345.000,s,15112.000,E,235959,A,A*78", 0, kAll, 33.75, 151.2, 'A', 23, 59, 59, "lower-case s"},
    {"$RAGLL,3345.000,W,15112.000,E,235959,A,A*5C", 0, kAll, -33.75, 151.2, 'A', 23, 59, 59, "latitude W"},
    {"$RAGLL,3345.000,N,15112.000,S,235959,A,A*53", 0, kAll, 33.75, -151.2, 'A', 23, 59, 59, "longitude S"},
    {"$RAGLL,5130.500,X,00007.500,W,101500.00,A,A*6C", 0, kAll, kLondonLat, -0.125, 'A', 10, 15, 0, "letter X"},
    {"$RAGLL,0000.000,S,00007.500,W,101500.00,A,A*65", 0, kAll, -0.0, -0.125, 'A', 10, 15, 0, "negative zero"},
    {"$RAGLL,07.5,N,00007.500,W,101500.00,A,A*7A", 0, kAll, 0.125, -0.125, 'A', 10, 15, 0, "no degrees"},
    {"$RAGLL,7.5,N,00007.500,W,101500.00,A,A*4A", -1, kFixedTime, 0, 0, 'A', 10, 15, 0, "one char before ."},
    {"$RAGLL,5130,N,00007.500,W,101500.00,A,A*61", -1, kFixedTime, 0, 0, 'A', 10, 15, 0, "latitude without ."},
    {"$RAGLL,5130.500,N,00007,W,101500.00,A,A*61", -1, kFixedTimeLat, kLondonLat, 0, 'A', 10, 15, 0,
     "longitude without ."},
    {"$RAGLL,5130.500,N,00007.500,W,106000.00,A,A*78", -1, kFixedTime, 0, 0, 'A', 10, 60, 0, "minute 60"},
    {"$RAGLL,5130.500,N,00007.500,W,101500.00,,A*3B", 0, kAll, kLondonLat, -0.125, ',', 10, 15, 0,
     "empty field 6"},
    {"$RAGLL,5130.500,,00007.500,W,101500.00,A,A*34", -1, kNone, 0, 0, 0, 0, 0, 0, "empty hemisphere"},
    {"$RAGLL,5130.500,NN,00007.500,W,101500.00,A,A*34", -1, kNone, 0, 0, 0, 0, 0, 0, "two-letter hemisphere"},
    {"$RAGLL,,N,00007.500,W,101500.00,A,A*66", -1, kNone, 0, 0, 0, 0, 0, 0, "empty latitude"},
    {"$RAGLL,5130.500000000000,N,00007.500,W,101500.00,A,A*4A", -1, kNone, 0, 0, 0, 0, 0, 0,
     "latitude text over 15 characters"},
    {"$RAGLL,5130.500,N,00007.500,W,101500.0000000000,A,A*7A", -1, kNone, 0, 0, 0, 0, 0, 0,
     "time text of 17 characters"},
};

// The tolerance absorbs the rounding of minutes / 60. The sign bits are compared as well because
// -0.0 equals 0.0, so the negative zero row would otherwise accept a lost sign.
bool same_double(double a, double b)
{
  return std::fabs(a - b) < 1e-9 && std::signbit(a) == std::signbit(b);
}

// The record must have been filled with the sentinel before the parse, or unwritten fields cannot
// be recognised. The return code plays no part here, since a refused sentence can still have
// stored some fields.
void expect_record(const nmea_RAGLL_message &m, const RagllCase &c, const ClockWindow &window,
                   const std::string &input)
{
  const std::string where = "input: " + printable(input);
  if (c.written.fixed)
    EXPECT_EQ(m.fixed, c.fixed) << where;
  else
    EXPECT_TRUE(untouched(m.fixed)) << "fixed written, " << where;
  // A stored time need not be a valid one: the minute 60 row expects 10:60:00 in the record
  // although the parse returns -1.
  if (c.written.time) {
    EXPECT_TRUE(has_time_of_day(m.time, c.hour, c.minute, c.second)) << where;
    EXPECT_TRUE(is_today(m.time, window)) << where;
  } else {
    EXPECT_TRUE(untouched(m.time)) << "time written, " << where;
  }
  if (c.written.lat)
    EXPECT_TRUE(same_double(m.lat, c.lat)) << "lat " << m.lat << " expected " << c.lat << ", " << where;
  else
    EXPECT_TRUE(untouched(m.lat)) << "lat written, " << where;
  if (c.written.lon)
    EXPECT_TRUE(same_double(m.lon, c.lon)) << "lon " << m.lon << " expected " << c.lon << ", " << where;
  else
    EXPECT_TRUE(untouched(m.lon)) << "lon written, " << where;
}

TEST(NmeaRagllParse, EdgeCaseTable)
{
  for (const RagllCase &c : kRagllCases) {
    const std::string line = c.sentence + "\r\n";
    // Validation is separate from parsing, so rows the parser refuses must pass here too. Editing
    // a sentence means recomputing its two checksum digits.
    EXPECT_EQ(nmea_validate(line.data(), line.size(), 1), 0) << c.why << ", input: " << printable(line);
    nmea_RAGLL_message m;
    codec_test::fill_sentinel(&m);
    // The sentence carries no date, yet the record must hold today's. Reading the clock on both
    // sides of the call brackets the moment of the parse, which matters around midnight.
    ClockWindow window{time(nullptr), 0};
    EXPECT_EQ(nmea_RAGLL_parse(line.c_str(), &m), c.expected) << c.why << ", input: " << printable(line);
    window.after = time(nullptr);
    expect_record(m, c, window, line);
  }
}

// One sign rule for both axes: S and W negative, everything else positive.
TEST(NmeaRagllParse, HemisphereSignRule)
{
  // Starts at 1 because a zero byte would end the C string early. Values from 128 up turn negative
  // where char is signed and must still give a positive coordinate.
  for (int letter = 1; letter < 256; ++letter) {
    if (letter == ',')
      continue;  // a comma there is an empty field
    for (bool latitude : {true, false}) {
      std::string line = "$RAGLL,1030.000,N,02030.000,E,101500,A,A\r\n";
      // Index 16 is the N: 7 characters of address and comma, 8 of latitude, 1 comma. Index 28 is
      // the E: 2 more for N and its comma, 9 of longitude, 1 comma. A template with other digit
      // counts would move both.
      line[latitude ? 16 : 28] = static_cast<char>(letter);
      nmea_RAGLL_message m{};
      ASSERT_EQ(nmea_RAGLL_parse(line.c_str(), &m), 0) << "input: " << printable(line);
      const bool negative = letter == 'S' || letter == 'W';
      const double value = latitude ? m.lat : m.lon;
      const double magnitude = latitude ? 10.5 : 20.5;
      // Exact comparison works because 30 minutes is 0.5 degrees, which binary holds without
      // rounding.
      EXPECT_EQ(value, negative ? -magnitude : magnitude) << "input: " << printable(line);
      EXPECT_EQ(latitude ? m.lon : m.lat, latitude ? 20.5 : 10.5) << "other axis, input: " << printable(line);
    }
  }
}

// Field 6 gives its first character; nothing after it needs to be there.
TEST(NmeaRagllParse, ScanRules)
{
  struct Case {
    const char *sentence;
    int expected;
    char fixed;
    const char *why;
  };
  // These strings carry no checksum, as the parser does not ask for one. Both 15-character
  // latitudes fit the scan, but the one without a dot is refused afterwards.
  const std::vector<Case> cases = {
      {"$RAGLL,5130.500,N,00007.500,W,101500.00,A", 0, 'A', "ends after field 6"},
      {"$RAGLL,5130.500,N,00007.500,W,101500.00,AB,C", 0, 'A', "rest of field 6 ignored"},
      {"$RAGLL,5130.500,N,00007.500,W,101500.00,\r\n", 0, '\r', "empty last field 6 gives the CR"},
      {"$RAGLL,5130.500,N,00007.500,W,101500.00,", -1, 0, "nothing after the comma of field 5"},
      {"$RAGLL,5130.500,N,00007.500,W,101500.00", -1, 0, "no field 6"},
      {"$RAGLL,123456789012345,N,00007.500,W,101500.00,A", -1, 0, "15 characters, no dot"},
      {"$RAGLL,1234567890123.4,N,00007.500,W,101500.00,A", 0, 'A', "latitude text of exactly 15 characters"},
      {"$IIGLL,5130.500,N,00007.500,W,101500.00,A,A", -1, 0, "other talker"},
      {"$RAGLL,5130.500,N,00007.500,W,1015,A,A", -1, 'A', "short time"},
      {"", -1, 0, "empty text"},
  };
  for (const Case &c : cases) {
    nmea_RAGLL_message m{};
    EXPECT_EQ(nmea_RAGLL_parse(c.sentence, &m), c.expected) << c.why << ", input: " << printable(c.sentence);
    // The record starts zeroed here instead of holding the sentinel, so fixed is compared after a
    // successful parse and failures are judged by the return code.
    if (c.expected == 0) {
      EXPECT_EQ(m.fixed, c.fixed) << c.why << ", input: " << printable(c.sentence);
    }
  }
}

}  // namespace
