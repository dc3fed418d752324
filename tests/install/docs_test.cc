// The manual pages against the programs: every option the usage texts name
// is documented in the page's source, and the pages are built and readable.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installed_run.h"
#include "program/options.h"

namespace {

using installtest::run;
using installtest::which;

// The options a usage text names: "-c", "--config", ...
std::set<std::string> options_in_usage(const std::string &usage)
{
  std::set<std::string> options;
  // The option must follow the start of the text, a space or a comma, so a hyphen inside a word
  // does not count. Group 2 is the option without the character before it: "-c, --config FILE"
  // gives "-c" and "--config".
  const std::regex option("(^|[ ,])(--?[A-Za-z][A-Za-z-]*)");
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] != '-')
      continue; // only lines that start with an option
    // The head ends at the first two spaces in a row, where the description begins, so options
    // that a description mentions are not collected. Without such a gap find gives npos, and the
    // rest of the line is taken.
    std::string head = line.substr(start, line.find("  ", start) - start);
    for (std::sregex_iterator it(head.begin(), head.end(), option), end; it != end; ++it)
      options.insert((*it)[2]);
  }
  return options;
}

// The ASSERTs leave only this function, so the caller goes on to its next program even after one
// has failed.
void expect_documented(const std::string &program, const std::string &page)
{
  quartest::ProcessResult help = run({program, "--help"});
  ASSERT_EQ(help.status, 0);
  std::set<std::string> options = options_in_usage(help.out);
  // Guards against an empty pass: if the usage text changed to a layout that options_in_usage
  // cannot read, the loop below would have nothing to check.
  ASSERT_GT(options.size(), 5u) << help.out;
  std::string source = sim_test::read_file(std::string(QUAR_SOURCE_DIR) + "/docs/man/" + page + ".scd");
  for (const std::string &option : options)
    EXPECT_NE(source.find("*" + option + "*"), std::string::npos) << option << " is not in docs/man/" << page << ".scd";
}

TEST(ManPages, DocumentEveryOption)
{
  expect_documented(QUAR_BINARY, "quar.8");
  expect_documented(SIM_BINARY, "pathfinder-sim.1");
}

// Every setting (a long option) has its key in the shipped settings file,
// in its section, and in quar(8).
TEST(ManPages, ListEverySettingAsTheShippedSettingsFileDoes)
{
  const std::string example = sim_test::read_file(std::string(QUAR_SOURCE_DIR) + "/packaging/quar.conf");
  const std::string page = sim_test::read_file(std::string(QUAR_SOURCE_DIR) + "/docs/man/quar.8.scd");
  ASSERT_FALSE(example.empty());
  const std::vector<quar_program::OptionKey> keys = quar_program::option_keys();
  // As above, a nearly empty list of keys must not pass.
  ASSERT_GT(keys.size(), 10u);
  for (const quar_program::OptionKey &key : keys) {
    // The line breaks on both sides make this match a whole header line, so "[name]" within a
    // comment is not taken for a section.
    const size_t section = example.find("\n[" + key.section + "]\n");
    ASSERT_NE(section, std::string::npos) << "[" << key.section << "] is not in packaging/quar.conf";
    const size_t next = example.find("\n[", section + 1);
    // Settings are shipped commented out, as "; key = ". The search may run on into a later
    // section, which is why the result must lie before next; in the last section next is npos and
    // every hit is before it.
    const size_t at = example.find("\n; " + key.key + " = ", section);
    EXPECT_TRUE(at != std::string::npos && at < next)
        << key.key << " is not in [" << key.section << "] of packaging/quar.conf";
    EXPECT_NE(page.find("*" + key.key + "* (" + key.section + ")"), std::string::npos)
        << key.key << " is not among the settings of docs/man/quar.8.scd";
  }
}

TEST(ManPages, AreBuiltWithTheAttributeRulesAndRead)
{
  std::string quar_page = std::string(QUAR_BUILD_DIR) + "/man/quar.8";
  std::string text = sim_test::read_file(quar_page);
  ASSERT_FALSE(text.empty()) << quar_page;
  // The attribute section comes from the rules the module ships.
  std::string rules = sim_test::read_file(std::string(QUAR_SOURCE_DIR) + "/modules/sensors/mod_sensor_pathfinder.attributes");
  // Each key is looked up in the rules first, so that a key renamed there fails at that step and
  // not as a fault of the page. In the built page it stands in bold, between \fB and \fR.
  for (const char *key : {"DEVIP", "HTTP_PORT", "GEO_POSITION", "ASSOCIATED_DEVICES"}) {
    ASSERT_NE(rules.find(key), std::string::npos);
    EXPECT_NE(text.find(std::string("\\fB") + key + "\\fR"), std::string::npos) << key;
  }
  for (const char *section : {"OPTIONS", "DEVICES FILE", "DEVICE ATTRIBUTES", "SIGNALS", "EXIT STATUS", "FILES"})
    EXPECT_NE(text.find(std::string(".SH ") + section), std::string::npos) << section;

  std::string man = which("man");
  if (man.empty())
    GTEST_SKIP() << "no man";
  // With cat as the pager man cannot stop and wait for a key, and the fixed width keeps the output
  // independent of the terminal.
  for (const std::string page : {"quar.8", "pathfinder-sim.1"}) {
    quartest::ProcessResult r = run({man, "-l", std::string(QUAR_BUILD_DIR) + "/man/" + page}, 20000,
                                    {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}});
    EXPECT_EQ(r.status, 0) << page << r.err;
    EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos) << page;
  }
}

} // namespace
