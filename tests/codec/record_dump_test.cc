// The text dumps of both record types ($RATTM reports, $RAGLL positions):
// the exact text, the same text from a parsed line, values wide enough to
// grow the buffer, and a dump whose buffer cannot be had or cannot grow.
// One table row per record type; every test runs on every row.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "nmea.h"
#include "quar/memory.h"
#include "quar/strings.h"

namespace {

using codec_test::printable;

// A dump's text, or "(null)"; the buffer is freed.
std::string text_of(struct quar_str *buf)
{
  if (buf == nullptr)
    return "(null)";
  std::string text(quar_str_buffer(buf), quar_str_strlen(buf));
  quar_free(buf);
  return text;
}

// ---- $RATTM ----

nmea_RATTM_message rattm_base()
{
  nmea_RATTM_message m{};
  m.track_id = 11;
  m.target_rate = 1.25;
  m.bearing = 45.0;
  m.speed = 10.5;
  m.course = 270.0;
  m.approach = 0.5;
  m.time_to_approach = 3.2;
  m.units = 'N';
  m.status = 'T';
  m.time.tm_hour = 12;
  m.time.tm_min = 34;
  m.time.tm_sec = 56;
  return m;
}

const char kRattmBaseDump[] =
    "$RATTM:\n"
    "\ttrack_id:\t11\n"
    "\ttarget_rate:\t1.250000\n"
    "\tbearing:\t45.000000\n"
    "\tspeed:\t10.500000\n"
    "\tcourse:\t270.000000\n"
    "\tapproach:\t0.500000\n"
    "\ttime_to_approach:\t3.200000\n"
    "\tunits:\tN\n"
    "\tstatus:\tT\n"
    "\ttime:\t12:34:56\n";

nmea_RATTM_message rattm_wide()
{
  nmea_RATTM_message m = rattm_base();
  m.track_id = INT64_MIN;
  m.target_rate = 1e300;
  m.bearing = -0.0;
  return m;
}

std::string rattm_wide_dump()
{
  char rate[512];
  std::snprintf(rate, sizeof rate, "%f", 1e300);
  return std::string("$RATTM:\n\ttrack_id:\t-9223372036854775808\n\ttarget_rate:\t") + rate +
         "\n\tbearing:\t-0.000000\n\tspeed:\t10.500000\n\tcourse:\t270.000000\n\tapproach:\t0.500000\n"
         "\ttime_to_approach:\t3.200000\n\tunits:\tN\n\tstatus:\tT\n\ttime:\t12:34:56\n";
}

struct quar_str *rattm_dump_line(const char *line)
{
  nmea_RATTM_message m{};
  if (nmea_RATTM_parse(line, &m) != 0)
    return nullptr;
  return nmea_dump_RATTM_message(&m);
}

// ---- $RAGLL ----

constexpr double kLondonLat = 51.0 + 30.5 / 60.0;

nmea_RAGLL_message ragll_base()
{
  nmea_RAGLL_message m{};
  m.lat = kLondonLat;
  m.lon = -0.125;
  m.time.tm_hour = 10;
  m.time.tm_min = 15;
  m.time.tm_sec = 0;
  m.fixed = 'A';
  return m;
}

const char kRagllBaseDump[] =
    "$RAGLL:\n"
    "\tlat:\t51.508333\n"
    "\tlon:\t-0.125000\n"
    "\ttime:\t10:15:00\n"
    "\tfixed:\tA\n";

nmea_RAGLL_message ragll_wide()
{
  nmea_RAGLL_message m = ragll_base();
  m.lat = -1e200;
  m.lon = 1e200;
  return m;
}

std::string ragll_wide_dump()
{
  char expected[1024];
  std::snprintf(expected, sizeof expected, "$RAGLL:\n\tlat:\t%f\n\tlon:\t%f\n\ttime:\t10:15:00\n\tfixed:\tA\n", -1e200,
                1e200);
  return expected;
}

struct quar_str *ragll_dump_line(const char *line)
{
  nmea_RAGLL_message m{};
  if (nmea_RAGLL_parse(line, &m) != 0)
    return nullptr;
  return nmea_dump_RAGLL_message(&m);
}

// ---- the table ----

struct RecordDump {
  const char *name;
  std::function<struct quar_str *()> base;    // the dump of the base record
  std::string base_text;
  std::function<struct quar_str *(const char *)> parsed; // the dump of a parsed line
  std::vector<std::pair<const char *, std::string>> lines;  // lines and their dumps
  std::function<struct quar_str *()> wide;    // the dump of a record with wide values
  std::function<std::string()> wide_text;
  // A record whose dump needs its buffer to grow after the first append.
  std::function<struct quar_str *()> growing;
};

const RecordDump kRecordDumps[] = {
    {"RATTM",
     [] {
       const nmea_RATTM_message m = rattm_base();
       return nmea_dump_RATTM_message(&m);
     },
     kRattmBaseDump,
     rattm_dump_line,
     // The text outgrows the initial 128 bytes.
     {{"$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02\r\n", kRattmBaseDump}},
     [] {
       const nmea_RATTM_message m = rattm_wide();
       return nmea_dump_RATTM_message(&m);
     },
     rattm_wide_dump,
     [] {
       const nmea_RATTM_message m = rattm_base();
       return nmea_dump_RATTM_message(&m);
     }},
    {"RAGLL",
     [] {
       const nmea_RAGLL_message m = ragll_base();
       return nmea_dump_RAGLL_message(&m);
     },
     kRagllBaseDump,
     ragll_dump_line,
     {{"$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n", kRagllBaseDump},
      {"$RAGLL,0000.000,S,00007.500,W,101500.00,A,A*65\r\n",  // negative zero
       "$RAGLL:\n\tlat:\t-0.000000\n\tlon:\t-0.125000\n\ttime:\t10:15:00\n\tfixed:\tA\n"}},
     [] {
       const nmea_RAGLL_message m = ragll_wide();
       return nmea_dump_RAGLL_message(&m);
     },
     ragll_wide_dump,
     [] {
       nmea_RAGLL_message m = ragll_base();
       m.lat = -1e200;
       return nmea_dump_RAGLL_message(&m);
     }},
};

class RecordDumpTest : public ::testing::TestWithParam<RecordDump> {};

TEST_P(RecordDumpTest, ExactTextInItsOnlyAllocation)
{
  const long live = quar_memory_live_count();
  EXPECT_EQ(text_of(GetParam().base()), GetParam().base_text) << "record of the base values";
  EXPECT_EQ(quar_memory_live_count(), live) << "the dump's buffer is its only allocation";
}

TEST_P(RecordDumpTest, ParsedLineGivesTheSameText)
{
  for (const auto &[line, dump] : GetParam().lines) {
    struct quar_str *buf = GetParam().parsed(line);
    ASSERT_NE(buf, nullptr) << "input: " << printable(line);
    EXPECT_EQ(std::string(quar_str_buffer(buf)), dump) << "input: " << printable(line);
    EXPECT_EQ(quar_str_strlen(buf), dump.size()) << "input: " << printable(line);
    quar_free(buf);
  }
}

TEST_P(RecordDumpTest, WideValuesGrowTheBuffer)
{
  EXPECT_EQ(text_of(GetParam().wide()), GetParam().wide_text()) << "record with wide values";
}

// No buffer, no dump; a dump that cannot grow is not handed back half done.
TEST_P(RecordDumpTest, AllocationFailureGivesNullWithoutLeak)
{
  for (long allowed : {0L, 1L}) {
    const long live = quar_memory_live_count();
    quar_memory_fail_after(allowed);
    struct quar_str *buf = GetParam().growing();
    quar_memory_fail_after(-1);
    EXPECT_EQ(buf, nullptr) << "allocations allowed: " << allowed << ", dump: "
                            << (buf ? printable(quar_str_buffer(buf)) : "");
    if (buf)
      quar_free(buf);
    EXPECT_EQ(quar_memory_live_count(), live) << "allocations allowed: " << allowed;
  }
}

TEST(RecordDump, RattmBaseTextOutgrowsTheFirstBuffer)
{
  EXPECT_GT(sizeof kRattmBaseDump - 1, 128u) << "the dump should need to grow its buffer";
}

INSTANTIATE_TEST_SUITE_P(NmeaDump, RecordDumpTest, ::testing::ValuesIn(kRecordDumps),
                         [](const ::testing::TestParamInfo<RecordDump> &case_info) { return std::string(case_info.param.name); });

}  // namespace
