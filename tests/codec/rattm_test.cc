// "$RATTM" target reports: the parser's table, what a refused report leaves
// in the record (the text dump: record_dump_test.cc).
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

// The fields of the base report, in the order the scan stores them.
struct Expected {
  // The defaults are the values of the base report's text, so a row with {} expects exactly those,
  // and the helpers below change just what their row alters.
  int64_t track_id = 11;
  double target_rate = 1.25;
  double bearing = 45.0;
  double speed = 10.5;
  double course = 270.0;
  double approach = 0.5;
  double time_to_approach = 3.2;
  char units = 'N';
  char status = 'T';
  int hour = 12, minute = 34, second = 56;
};

struct RattmCase {
  std::string sentence;  // without CR LF; carries its checksum
  int expected;
  int stored;  // record fields the scan stored (0 to 9), in scan order; 10 when the time was parsed too
  // Fields beyond the stored count are not compared with these values, so a row that fails early
  // can keep the defaults.
  Expected values;
  const char *why;
};

// Also serves the empty status row, with a comma: the scan takes one character whatever it is, so
// in N,,,,123456.00 the third comma becomes the status, and the fourth alone cannot supply the two
// commas expected before the time.
Expected with_status(char status)
{
  Expected e;
  e.status = status;
  return e;
}
Expected with_units(char units)
{
  Expected e;
  e.units = units;
  return e;
}
// From the texts -7 and 1.25e1, the latter being 1.25 * 10 = 12.5.
Expected signed_and_exponent()
{
  Expected e;
  e.track_id = -7;
  e.target_rate = 12.5;
  return e;
}
// The text 240000.00 splits into 24, 0 and 0. The row expects these in the record together with
// -1, so a refused time is still stored.
Expected hour_24()
{
  Expected e;
  e.hour = 24;
  e.minute = 0;
  e.second = 0;
  return e;
}

// A number is stored before the text after it is matched: 45.0,R fails with bearing already in
// place, giving 3, and 270.0,R gives 5. In 11.0 the integer conversion takes 11 and stops at the
// dot, giving 1. The name and reference fields must be empty, so BOAT stops the scan after units,
// at 8, and R after status, at 9. The time is the last thing scanned, so a text of 17 characters
// is merely cut at 15, whereas in $RAGLL the comma expected next would fail.
const std::vector<RattmCase> kRattmCases = {
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02", 0, 10, {}, "base report"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,L,,123456.00,A*1A", 0, 10, with_status('L'), "lost target"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00*6F", 0, 10, {}, "no field 15"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.0000000000,A*02", 0, 10, {}, "time cut at 15"},
    {"$RATTM,-7,1.25e1,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*4C", 0, 10, signed_and_exponent(),
     "sign and exponent"},
    {"$RATTM,11.0,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*1C", -1, 1, {}, "decimal track number"},
    {"$RATTM,11,1.25,45.0,R,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*04", -1, 3, {}, "relative bearing"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,R,0.50,3.2,N,,T,,123456.00,A*04", -1, 5, {}, "relative course"},
    {"$RATTM,11,,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*1A", -1, 1, {}, "empty distance"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,,,T,,123456.00,A*4C", -1, 8, with_units(','), "empty units"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,NM,,T,,123456.00,A*4F", -1, 8, {}, "two-letter units"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,,,123456.00,A*56", -1, 9, with_status(','), "empty status"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,BOAT,T,,123456.00,A*1A", -1, 8, {}, "target name"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,R,123456.00,A*50", -1, 9, {}, "reference target"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,,A*2B", -1, 9, {}, "empty time"},
    {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,240000.00,A*03", -1, 10, hour_24(), "hour 24"},
    {"$GPTTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*06", -1, 0, {}, "other talker"},
};

// Checks the first `stored` fields against want and the others for the sentinel.
void expect_record(const nmea_RATTM_message &m, int stored, const Expected &want, const ClockWindow &window,
                   const std::string &input)
{
  const std::string where = "input: " + printable(input);
  // The order argument is the field's place in the scan, counted from 1. With stored at 3, the
  // first three fields must equal want and the next six must still hold the sentinel. Callers
  // compute both comparisons and the lambda picks the one that applies.
  auto check = [&](int order, bool equal, bool still_sentinel, const char *name) {
    if (stored >= order)
      EXPECT_TRUE(equal) << name << " not the parsed value, " << where;
    else
      EXPECT_TRUE(still_sentinel) << name << " written although the scan stopped before it, " << where;
  };
  check(1, m.track_id == want.track_id, untouched(m.track_id), "track_id");
  check(2, m.target_rate == want.target_rate, untouched(m.target_rate), "target_rate");
  check(3, m.bearing == want.bearing, untouched(m.bearing), "bearing");
  check(4, m.speed == want.speed, untouched(m.speed), "speed");
  check(5, m.course == want.course, untouched(m.course), "course");
  check(6, m.approach == want.approach, untouched(m.approach), "approach");
  // 3.2 has no exact binary form; the == holds because the parsed text and the literal round to
  // the same double. A value derived by arithmetic would need a tolerance.
  check(7, m.time_to_approach == want.time_to_approach, untouched(m.time_to_approach), "time_to_approach");
  check(8, m.units == want.units, untouched(m.units), "units");
  check(9, m.status == want.status, untouched(m.status), "status");
  // The scan yields the time as text and a later step turns it into m.time, hence the separate
  // count of 10. The hour 24 row comes through here as well: its date must still be today's, not
  // carried over to tomorrow.
  if (stored >= 10) {
    EXPECT_TRUE(has_time_of_day(m.time, want.hour, want.minute, want.second)) << where;
    EXPECT_TRUE(is_today(m.time, window)) << where;
  } else {
    EXPECT_TRUE(untouched(m.time)) << "time written although the scan failed, " << where;
  }
}

TEST(NmeaRattmParse, EdgeCaseTable)
{
  for (const RattmCase &c : kRattmCases) {
    const std::string line = c.sentence + "\r\n";
    // Refused rows, even the one with another talker, must validate, which keeps checksum slips in
    // the table apart from the parser's own refusals.
    EXPECT_EQ(nmea_validate(line.data(), line.size(), 1), 0) << c.why << ", input: " << printable(line);
    nmea_RATTM_message m;
    // The record is uninitialised until this call, and untouched relies on the pattern to tell an
    // unwritten field from one that received a zero.
    codec_test::fill_sentinel(&m);
    // The second clock reading is filled in after the parse, so the window covers the moment that
    // decides the expected date.
    ClockWindow window{time(nullptr), 0};
    EXPECT_EQ(nmea_RATTM_parse(line.c_str(), &m), c.expected) << c.why << ", input: " << printable(line);
    window.after = time(nullptr);
    expect_record(m, c.stored, c.values, window, line);
  }
}

// What the formatted scan takes beyond the table: white space before
// numbers, explicit signs, every floating-point form, any one-character
// unit or status, and nothing required after the time text.
TEST(NmeaRattmParse, ScanRules)
{
  struct Case {
    const char *sentence;
    int expected;
    const char *why;
  };
  // Single-character conversions do not skip white space as the numeric ones do: a space can be
  // the units, while a space after the reference T breaks the comma match. The 16 digits are cut
  // to 123456789012345, which is refused, although 123456 followed by a fraction passes.
  const std::vector<Case> cases = {
      {"$RATTM, 11, 1.25, 45.0,T, 10.5, 270.0,T, 0.50, 3.2,N,,T,,123456.00,A", 0, "white space before numbers"},
      {"$RATTM,+11,+1.25,-45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A", 0, "explicit signs"},
      {"$RATTM,11,0x1.4p0,4.5E1,T,inf,nan,T,.5,3.,N,,T,,123456.00,A", 0, "hex, exponent, inf, nan, bare point"},
      {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2, ,,*,,123456.00,A", 0, "any character as units and status"},
      {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456", 0, "ends with the time text"},
      {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456,A,extra,fields,*00", 0, "anything after"},
      {"$RATTM,11,1.25,45.0,t,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A", -1, "lower-case reference"},
      {"$RATTM,11,1.25,45.0,T ,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A", -1, "space after the reference"},
      {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,12345.00,A", -1, "five-digit time"},
      {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,1234567890123456,A", -1,
       "time text cut at 15 digits reads beyond 23:59:59"},
      {"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,12:34:56,A", -1, "time with colons"},
      {"$RATTM", -1, "address only"},
      {"", -1, "empty text"},
      {"RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A", -1, "no $"},
  };
  for (const Case &c : cases) {
    // Zeroed instead of filled with the sentinel, since this test looks at the return code alone.
    nmea_RATTM_message m{};
    EXPECT_EQ(nmea_RATTM_parse(c.sentence, &m), c.expected) << c.why << ", input: " << printable(c.sentence);
  }
}

// The values of the cases above that are not obvious from their text.
TEST(NmeaRattmParse, FloatingPointForms)
{
  const char *sentence = "$RATTM,11,0x1.4p0,4.5E1,T,inf,-nan,T,.5,3.,N,,T,,123456.00,A";
  nmea_RATTM_message m{};
  ASSERT_EQ(nmea_RATTM_parse(sentence, &m), 0) << "input: " << printable(sentence);
  // 0x1.4p0 is (1 + 4/16) * 2^0 = 1.25, so exact comparison is fine.
  EXPECT_EQ(m.target_rate, 1.25) << "input: " << printable(sentence);
  EXPECT_EQ(m.bearing, 45.0) << "input: " << printable(sentence);
  EXPECT_TRUE(std::isinf(m.speed)) << "input: " << printable(sentence);
  // NaN is unequal even to itself, so EXPECT_EQ could not pass here; isnan also accepts the minus
  // sign of -nan.
  EXPECT_TRUE(std::isnan(m.course)) << "input: " << printable(sentence);
  EXPECT_EQ(m.approach, 0.5) << "input: " << printable(sentence);
  EXPECT_EQ(m.time_to_approach, 3.0) << "input: " << printable(sentence);
}

// The record is written in place and never cleared: a second report
// overwrites the fields it stores and keeps the rest.
TEST(NmeaRattmParse, WritesInPlaceWithoutClearing)
{
  nmea_RATTM_message m;
  codec_test::fill_sentinel(&m);
  const char *first = "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02\r\n";
  ASSERT_EQ(nmea_RATTM_parse(first, &m), 0) << "input: " << printable(first);
  // The R after 90.0 stops the scan with three fields stored. The speed 1, the units K and the
  // time 000000 behind it must not reach the record.
  const char *second = "$RATTM,12,2.5,90.0,R,1,1,T,1,1,K,,L,,000000,A\r\n";
  EXPECT_EQ(nmea_RATTM_parse(second, &m), -1) << "input: " << printable(second);
  EXPECT_EQ(m.track_id, 12) << "input: " << printable(second);
  EXPECT_EQ(m.target_rate, 2.5) << "input: " << printable(second);
  EXPECT_EQ(m.bearing, 90.0) << "input: " << printable(second);
  EXPECT_EQ(m.speed, 10.5) << "kept from the first report, input: " << printable(second);
  EXPECT_EQ(m.units, 'N') << "kept from the first report, input: " << printable(second);
  // A time taken from the second report would read 00:00:00, so the old value shows that the time
  // step was not reached.
  EXPECT_TRUE(has_time_of_day(m.time, 12, 34, 56)) << "input: " << printable(second);
}

}  // namespace
