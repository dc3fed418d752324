// The text buffer of both dumps: made with a capacity of 128 bytes, and the
// allocation carries the dump's own source location (seen in the host's
// log line when the allocation fails).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "nmea.h"
#include "quar/memory.h"
#include "quar/strings.h"

namespace {

struct DumpCase {
  const char *function;                 // the dump's name, as its allocation reports it
  struct quar_str *(*dump)(void);       // runs the dump on a zeroed record
};

struct quar_str *dump_rattm()
{
  const nmea_RATTM_message m{};
  return nmea_dump_RATTM_message(&m);
}

struct quar_str *dump_ragll()
{
  const nmea_RAGLL_message m{};
  return nmea_dump_RAGLL_message(&m);
}

const std::vector<DumpCase> kDumps = {
    {"nmea_dump_RATTM_message", dump_rattm},
    {"nmea_dump_RAGLL_message", dump_ragll},
};

TEST(NmeaDumpBuffer, CreatedWith128BytesAtTheDumpsLocation)
{
  const std::string bytes = std::to_string(sizeof(struct quar_str) + 128);
  for (const DumpCase &c : kDumps) {
    quartest::LogCapture log;
    quar_memory_fail_after(0);
    struct quar_str *buf = c.dump();
    quar_memory_fail_after(-1);
    EXPECT_EQ(buf, nullptr) << "dump: " << c.function;
    if (buf)
      quar_free(buf);
    const std::vector<quartest::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "dump: " << c.function << ", log: " << log.dump();
    EXPECT_EQ(lines[0].message, "Memory allocation failed: calloc of " + bytes + " bytes\n")
        << "dump: " << c.function;
    EXPECT_EQ(lines[0].file, "nmea.cc") << "dump: " << c.function;
    EXPECT_EQ(lines[0].function, c.function) << "dump: " << c.function;
    EXPECT_GT(lines[0].line, 0) << "dump: " << c.function;
  }
}

}  // namespace
