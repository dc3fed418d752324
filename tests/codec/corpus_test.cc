// Every public sentence of the shared corpus through the validator and both
// parsers: no crash, agreement with the plain validator, and only what the
// rules allow in an accepted record.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "nmea.h"
#include "nmea_reference.h"
#include "quar/memory.h"
#include "quar/strings.h"

namespace {

using codec_test::ClockWindow;
using codec_test::is_today;
using codec_test::printable;

// Lists the corpus files in a fixed order, reads them line by line and gives each line, with CR LF
// restored, to check_line. There the validator is compared with the plain reference, both parsers
// run on the same text, and both records are dumped whether or not they were accepted. The test
// keeps counts per file for its printed summary and compares the live allocation count at the end
// with the one at the start.
std::vector<std::string> corpus_files()
{
  std::vector<std::string> files;
  DIR *dir = opendir(QUAR_SHARED_CORPUS_DIR);
  if (dir == nullptr)
    return files;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".nmea") == 0)
      files.push_back(std::string(QUAR_SHARED_CORPUS_DIR) + "/" + name);
  }
  closedir(dir);
  // readdir gives no particular order; sorting keeps the output and the first failure the same
  // between runs.
  std::sort(files.begin(), files.end());
  return files;
}

bool time_in_range(const struct tm &t)
{
  // Second 60 is out of range: a leap second must have been refused by the parser.
  return t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 59;
}

void check_line(const std::string &raw, size_t *accepted_rattm, size_t *accepted_ragll)
{
  const std::string line = raw + "\r\n";
  const std::string where = "input: " + printable(line);
  // The reference compares the checksum only for 1; with 0 and 2 it judges the framing alone, so
  // all three must match.
  for (int check : {0, 1, 2})
    ASSERT_EQ(nmea_validate(line.data(), line.size(), check),
              nmea_reference::validate(line.data(), line.size(), check))
        << "check_checksum " << check << ", " << where;

  // The sentence holds a time but no date, so the date is checked against the clock read before
  // and after parsing. Two readings allow for midnight passing in between.
  ClockWindow window{time(nullptr), 0};
  nmea_RATTM_message ttm{};
  const int ttm_result = nmea_RATTM_parse(line.c_str(), &ttm);
  nmea_RAGLL_message gll{};
  const int gll_result = nmea_RAGLL_parse(line.c_str(), &gll);
  window.after = time(nullptr);

  if (ttm_result == 0) {
    ++*accepted_rattm;
    EXPECT_EQ(line.compare(0, 7, "$RATTM,"), 0) << where;
    EXPECT_TRUE(time_in_range(ttm.time)) << where;
    EXPECT_TRUE(is_today(ttm.time, window)) << where;
  } else {
    EXPECT_EQ(ttm_result, -1) << where;
  }
  if (gll_result == 0) {
    ++*accepted_ragll;
    EXPECT_EQ(line.compare(0, 7, "$RAGLL,"), 0) << where;
    EXPECT_TRUE(time_in_range(gll.time)) << where;
    EXPECT_TRUE(is_today(gll.time, window)) << where;
  } else {
    EXPECT_EQ(gll_result, -1) << where;
  }

  // A refused record may be partly filled; it was zeroed first, so its dump never reads
  // indeterminate values.
  for (struct quar_str *dump : {nmea_dump_RATTM_message(&ttm), nmea_dump_RAGLL_message(&gll)}) {
    ASSERT_NE(dump, nullptr) << where;
    // Not equality: strlen stops at the first NUL, which may lie inside the text.
    EXPECT_EQ(std::strlen(quar_str_buffer(dump)) <= quar_str_strlen(dump), true) << where;
    quar_free(dump);
  }
}

TEST(NmeaCorpus, EverySentenceOfTheSharedCorpus)
{
  const std::vector<std::string> files = corpus_files();
  if (files.empty())
    GTEST_SKIP() << "no shared corpus at " << QUAR_SHARED_CORPUS_DIR;
  const long live = quar_memory_live_count();
  for (const std::string &path : files) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    size_t lines = 0, valid = 0, accepted_rattm = 0, accepted_ragll = 0;
    std::string raw;
    while (std::getline(in, raw)) {
      // getline removes only the LF. Dropping the CR too makes LF and CR LF files give the same
      // sentences.
      if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
      ++lines;
      const std::string line = raw + "\r\n";
      if (nmea_validate(line.data(), line.size(), 1) == 0)
        ++valid;
      SCOPED_TRACE(path);
      check_line(raw, &accepted_rattm, &accepted_ragll);
      // An ASSERT in check_line leaves only that function, so the test has to stop itself here.
      if (HasFatalFailure())
        return;
    }
    std::cout << path.substr(path.rfind('/') + 1) << ": " << lines << " lines, " << valid << " valid, "
              << accepted_rattm << " RATTM and " << accepted_ragll << " RAGLL accepted\n";
  }
  EXPECT_EQ(quar_memory_live_count(), live) << "every dump freed";
}

}  // namespace
