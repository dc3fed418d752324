// The field-by-field parsers against the formatted-scan reference
// (nmea_scanf_reference.h): the same result, every field bit for bit, and
// the same record after a refused sentence, over a table of spellings the
// scan treats specially, the seed corpus, the shared public corpus and
// generated and mutated sentences.
//
// NMEA_DIFF_COUNT sets the number of generated sentences (default 200,000;
// the recorded long run used 10,000,000), NMEA_DIFF_SEED the seed.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "nmea_scanf_reference.h"
#include "sentence_generator.h"

namespace {

using codec_test::printable;

constexpr unsigned char kPatterns[] = {0x00, 0xa5, 0xff};

// Compares both parsers on text with every fill pattern; a message naming
// the input and the first field that differs, or empty.
std::string disagreement(const std::string &text)
{
  for (unsigned char pattern : kPatterns) {
    const nmea_scanf_reference::Outcome outcome = nmea_scanf_reference::compare(text.c_str(), pattern);
    if (outcome.what[0] != '\0') {
      std::ostringstream out;
      out << "input " << printable(text) << ", fill 0x" << std::hex << int{pattern} << std::dec << ": "
          << outcome.what << " differs (reference " << outcome.expected << ", parser " << outcome.got << ")";
      return out.str();
    }
  }
  return {};
}

std::vector<std::string> files_in(const std::string &folder, const std::string &suffix)
{
  std::vector<std::string> files;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return files;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name[0] != '.' && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(folder + "/" + name);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text (up to its first NUL, as the parsers see it) and each of
// its lines with and without CR LF.
std::vector<std::string> inputs_of(const std::string &text)
{
  std::vector<std::string> inputs{text.substr(0, text.find('\0'))};
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('\0'));
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    inputs.push_back(line);
    inputs.push_back(line + "\r\n");
  }
  return inputs;
}

TEST(ParserDifferentialTest, SpellingsTheScanTreatsSpecially)
{
  // Each number spelling in every numeric field of a report, and each
  // coordinate and time spelling in a position.
  const std::vector<std::string> numbers = {
      "1", "-0", "+0", "0.0", "-0.0", "5.", ".5", "-.5", "+.5", ".", "-", "+", "", " 1.5", "\t-2", "\n3",
      "1e5", "1E-5", "1e", "1e+", "1e+,", "1.5e3.4", "1e5e", "1.2.3", "1..", "0x", "0X1", "0x1p", "0x1.8p-1",
      "0x.p1", "0x.", "0x.8", "0xp", "00x5", "10x", "0x1P+3", "nan", "NaN", "-nan", "nan(12)", "nanq", "na",
      "inf", "-INF", "infinity", "InFiNiTy", "infi", "infinit", "infx", "in", "9007199254740993",
      "123456789012345", "1234567890123456", "0.000000000000000000000001", "1.7976931348623157e308", "1e400",
      "4.9e-324", "1e-400", "99999999999999999999", "-9223372036854775808", "9223372036854775807",
      "9223372036854775808", "-9223372036854775809", "000000000000000000000007", "1x", "12abc"};
  for (const std::string &n : numbers) {
    const std::string fields[] = {"11", "1.25", "45.0", "10.5", "270.0", "0.50", "3.2"};
    for (size_t at = 0; at < 7; ++at) {
      std::string f[7];
      for (size_t i = 0; i < 7; ++i)
        f[i] = i == at ? n : fields[i];
      const std::string line = "$RATTM," + f[0] + "," + f[1] + "," + f[2] + ",T," + f[3] + "," + f[4] + ",T," +
                               f[5] + "," + f[6] + ",N,,T,,123456.00,A";
      EXPECT_EQ(disagreement(line), "");
    }
  }
  const std::vector<std::string> times = {"123456.00", "235959", "240000", "12345", "123460", "126000",
                                          "-123456", " 123456", "+123456", "0x1234", "123456789012345678",
                                          "99999999999999999999999", "1234567890123456", "a", "000000"};
  const std::vector<std::string> coords = {"5130.500", "00007.500", "30.5", "0.5", ".5", "5130", "", "51 30.5",
                                           "-5130.5", " 5130.5", "5130.5e2", "5130.5E", "51x0.5", "5130.5.5",
                                           "12345678901.5", "51300.0000000001", "ab.5", "5130.0x1", "51\t30.5"};
  for (const std::string &t : times) {
    EXPECT_EQ(disagreement("$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,," + t + ",A"), "");
    EXPECT_EQ(disagreement("$RAGLL,5130.500,N,00007.500,W," + t + ",A,A"), "");
  }
  for (const std::string &c : coords)
    for (const char *letter : {"N", "S", "E", "W", "X", " "}) {
      EXPECT_EQ(disagreement("$RAGLL," + c + "," + letter + ",00007.500,W,101500.00,A,A"), "");
      EXPECT_EQ(disagreement("$RAGLL,5130.500,N," + c + "," + letter + ",101500.00,A,A"), "");
    }
  // Cut and broken framing.
  const std::string base = "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02\r\n";
  const std::string position = "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n";
  for (size_t n = 0; n <= base.size(); ++n)
    EXPECT_EQ(disagreement(base.substr(0, n)), "");
  for (size_t n = 0; n <= position.size(); ++n)
    EXPECT_EQ(disagreement(position.substr(0, n)), "");
}

TEST(ParserDifferentialTest, SeedCorpus)
{
  const std::vector<std::string> files = files_in(QUAR_SOURCE_DIR "/fuzz/corpus/nmea", "");
  ASSERT_FALSE(files.empty());
  size_t inputs = 0;
  for (const std::string &file : files)
    for (const std::string &input : inputs_of(contents(file))) {
      ++inputs;
      ASSERT_EQ(disagreement(input), "") << file;
    }
  RecordProperty("inputs", static_cast<int>(inputs));
}

TEST(ParserDifferentialTest, SharedCorpus)
{
  // Beside the source tree, or beside the folder of worktrees it is in.
  std::vector<std::string> files = files_in(QUAR_SHARED_CORPUS_DIR, ".nmea");
  if (files.empty())
    files = files_in(QUAR_SOURCE_DIR "/../../shared/corpus", ".nmea");
  if (files.empty())
    GTEST_SKIP() << "no shared corpus at " << QUAR_SHARED_CORPUS_DIR;
  for (const std::string &file : files)
    for (const std::string &input : inputs_of(contents(file)))
      ASSERT_EQ(disagreement(input), "") << file;
}

TEST(ParserDifferentialTest, GeneratedAndMutatedSentences)
{
  const char *count_text = std::getenv("NMEA_DIFF_COUNT");
  const char *seed_text = std::getenv("NMEA_DIFF_SEED");
  const uint64_t count = count_text != nullptr ? std::strtoull(count_text, nullptr, 10) : 200000;
  const uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : 20261224;
  codec_test::SentenceGenerator generator(seed);
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string text = generator.next();
    const unsigned char pattern = kPatterns[i % 3];
    const nmea_scanf_reference::Outcome outcome = nmea_scanf_reference::compare(text.c_str(), pattern);
    ASSERT_STREQ(outcome.what, "") << "sentence " << i << " (seed " << seed << "): " << printable(text)
                                   << ", fill " << int{pattern} << ", reference " << outcome.expected
                                   << ", parser " << outcome.got;
    accepted += outcome.expected == 0;
  }
  // The generator must reach the accepting paths too, not only refusals.
  EXPECT_GT(accepted, count / 100);
  std::cout << "[ compared ] " << count << " generated sentences (seed " << seed << "), " << accepted
            << " accepted by the kind they name\n";
}

}  // namespace
