// The host's reading of radar positions agrees with the driver's: every
// "$RAGLL" line of a table, of the shared corpus and of random mutations
// gives the host the position the driver takes, or none when it takes none.
#include <dirent.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nmea.h"
#include "runtime/device_positions.h"

namespace {

// The order matters: the mutation test draws its starting lines from the first eight entries, so
// those must stay longer than the seven characters of "$RAGLL,". The bare and cut-off forms
// therefore stand at the end.
const std::vector<std::string> kLines = {
    "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n",
    "$RAGLL,5130.500,N,00007.500,W,101500.00,V*00\r\n",
    "$RAGLL,3345.000,S,15112.000,E,235959,A,A*58\r\n",
    "$RAGLL,3345.000,s,15112.000,E,235959,A,A*78\r\n",
    "$RAGLL,3345.000,W,15112.000,E,235959,A,A*5C\r\n",
    "$RAGLL,3345.000,N,15112.000,S,235959,A,A*53\r\n",
    "$RAGLL,0000.000,S,00007.500,W,101500.00,A,A*65\r\n",
    "$RAGLL,07.5,N,00007.500,W,101500.00,A,A*7A\r\n",
    "$RAGLL,7.5,N,00007.500,W,101500.00,A,A*4A\r\n",
    "$RAGLL,5130,N,00007.500,W,101500.00,A,A*61\r\n",
    "$RAGLL,5130.500,N,00007,W,101500.00,A,A*61\r\n",
    "$RAGLL,5130.500,N,00007.500,W,106000.00,A,A*78\r\n",
    "$RAGLL,5130.500,N,00007.500,W,101500.00,,A*3B\r\n",
    "$RAGLL,5130.500,,00007.500,W,101500.00,A,A*34\r\n",
    "$RAGLL,,N,00007.500,W,101500.00,A,A*66\r\n",
    "$RAGLL,5130.500000000000,N,00007.500,W,101500.00,A,A*4A\r\n",
    "$RAGLL,4808.220,N,01134.500,E,120000,A,A*00\r\n",
    "$RAGLL,-4808.220,N,01134.500,E,120000,A,A*00\r\n",
    "$RAGLL,4808.220,N,18009.000,E,12000,A\r\n",
    "$RAGLL,4808.220,N,18009.000,E,240000,A\r\n",
    "$RAGLL,4808.220,N,18009.000,E,235960,A\r\n",
    "$RAGLL,1e3.5,N,00007.500,W,101500.00,A\r\n",
    "$RAGLL,4808.2x0,N,01134.500,E,120000,A,",
    "$RAGLL,",
    "$RAGLL",
};

// The driver's answer and the host's for one line; a failure names both.
void expect_agreement(const std::string &line)
{
  nmea_RAGLL_message record{};
  const bool driver = nmea_RAGLL_parse(line.c_str(), &record) == 0;
  // No latitude or longitude reaches 1234, so a host that accepts a line without writing both
  // outputs fails the comparison below.
  double lat = 1234, lon = 1234;
  const bool host = quar_runtime::parse_ragll_position(line.c_str(), &lat, &lon);
  // A fatal failure here leaves only this helper; the calling loop goes on unless it checks for
  // failures itself.
  ASSERT_EQ(host, driver) << "line: " << line;
  // A refused line is compared by result alone. For an accepted one, "0000.000,S" shows why the
  // bytes are compared: negating zero gives -0.0, which == would take as equal to 0.0.
  if (driver) {
    // Bit for bit, signed zeros and all.
    EXPECT_EQ(std::memcmp(&lat, &record.lat, sizeof lat), 0) << line << " lat " << lat << " vs " << record.lat;
    EXPECT_EQ(std::memcmp(&lon, &record.lon, sizeof lon), 0) << line << " lon " << lon << " vs " << record.lon;
  }
}

TEST(HostPosition, AgreesWithTheDriverOnTheTable)
{
  for (const std::string &line : kLines)
    expect_agreement(line);
}

TEST(HostPosition, AgreesWithTheDriverOnTheSharedCorpus)
{
  DIR *dir = opendir(QUAR_SHARED_CORPUS_DIR);
  if (!dir)
    GTEST_SKIP() << "no shared corpus at " << QUAR_SHARED_CORPUS_DIR;
  size_t seen = 0;
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    // The length test comes first because size() - 5 would wrap around on a shorter name and make
    // substr throw.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".nmea")
      continue;
    std::ifstream in(std::string(QUAR_SHARED_CORPUS_DIR) + "/" + name);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("$", 0) != 0)
        continue;
      // Any talker's position sentence, read as if the radar had sent it.
      if (line.size() > 6 && line.compare(3, 3, "GLL") == 0)
        line.replace(0, 6, "$RAGLL");
      // A "$GPGLL,..." line has become "$RAGLL,..." by now, with its checksum digits left as they
      // were; other sentences are dropped here.
      if (line.rfind("$RAGLL", 0) != 0)
        continue;
      expect_agreement(line + "\r\n");
      ++seen;
    }
  }
  closedir(dir);
  // A missing folder skips the test, but one that opens and yields no position line fails, so the
  // test can't pass without comparing anything.
  EXPECT_GT(seen, 0u);
}

TEST(HostPosition, AgreesWithTheDriverOnMutatedLines)
{
  // The fixed seed and plain remainders, rather than a library distribution, give the same lines
  // on every run and platform.
  std::mt19937 rng(20261225);
  const std::string alphabet = "0123456789.,-+NSEWAVnsew *e \t";
  for (int i = 0; i < 20000; ++i) {
    std::string line = kLines[rng() % 8];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // The prefix is never edited: a 44-character line gives positions 7 to 43, which include the
      // CR LF. At most three erasures precede the last draw, so the remainder's divisor stays
      // above zero.
      const size_t at = 7 + rng() % (line.size() - 7);
      switch (rng() % 3) {
      case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      default: line.erase(at, 1); break;
      }
    }
    expect_agreement(line);
    // Stops at the first disagreement instead of reporting up to 20000 of them.
    if (HasFailure())
      return;
  }
}

TEST(HostPosition, GeoPositionAttributeAsTheDriverReadsIt)
{
  struct Case {
    const char *text;
    bool taken;
    double lat, lon;
  } cases[] = {
      {"[48.137, 11.575]", true, 48.137, 11.575},
      {"[48, 11]", true, 48, 11},
      {"[48.1, 11.5, 500]", true, 48.1, 11.5},
      {"[0, 0]", true, 0, 0},
      {"[\"48\", 11]", true, 0, 11},
      {"[48.1]", false, 0, 0},
      {"[]", false, 0, 0},
      {"{}", false, 0, 0},
      {"", false, 0, 0},
      {"48.1, 11.5", false, 0, 0},
  };
  for (const Case &c : cases) {
    // No accepted case expects -1, so an output left unwritten shows up even for "[0, 0]".
    double lat = -1, lon = -1;
    EXPECT_EQ(quar_runtime::parse_geo_position(c.text, &lat, &lon), c.taken) << c.text;
    if (c.taken) {
      EXPECT_DOUBLE_EQ(lat, c.lat) << c.text;
      EXPECT_DOUBLE_EQ(lon, c.lon) << c.text;
    }
  }
  double lat = 0, lon = 0;
  EXPECT_FALSE(quar_runtime::parse_geo_position(nullptr, &lat, &lon));
}

} // namespace
