// The simulator's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_options.h"

using namespace pathfinder_sim;

namespace {

// Takes words by value because argv needs writable pointers; they point into this copy, which
// lives until the parser has returned. The program name fills argv[0], so an empty list gives an
// argc of 1.
bool parse(std::vector<std::string> words, SimOptions &options, std::string &error)
{
  std::vector<char *> argv{const_cast<char *>("pathfinder-sim")};
  for (std::string &w : words)
    argv.push_back(w.data());
  return parse_sim_options(static_cast<int>(argv.size()), argv.data(), options, error);
}

std::string joined(const std::vector<std::string> &words)
{
  std::string text;
  for (const std::string &w : words)
    text += w + " ";
  return text;
}

// The unset values of flood and close_after lie outside what the command line takes: "--flood -5"
// and "--close-after 0" are both refused below.
TEST(SimOptions, Defaults)
{
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parse({}, o, error)) << error;
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_EQ(o.port, 20020);
  EXPECT_EQ(o.interval_ms, 1000);
  EXPECT_LT(o.flood, 0);
  EXPECT_EQ(o.close_after, 0);
}

// Covers both ways to give a value, "--interval=250" and two separate words, and a position whose
// leading minus must not be read as an option.
TEST(SimOptions, AcceptedValues)
{
  SimOptions o;
  std::string error;
  std::vector<std::string> words{"--listen", "127.0.0.1:0", "--position", "-33.9,151.2", "--targets", "5",
                                 "--interval=250", "--flood", "1000", "--duration", "2.5", "--seed", "9",
                                 "--bad-checksum-every", "3", "--garbage-every", "4", "--close-after", "50"};
  ASSERT_TRUE(parse(words, o, error)) << "input: " << joined(words) << " error: " << error;
  EXPECT_EQ(o.port, 0);
  EXPECT_DOUBLE_EQ(o.position.lat, -33.9);
  EXPECT_DOUBLE_EQ(o.position.lon, 151.2);
  EXPECT_EQ(o.targets, 5);
  EXPECT_EQ(o.interval_ms, 250);
  EXPECT_EQ(o.flood, 1000);
  EXPECT_DOUBLE_EQ(o.duration, 2.5);
  EXPECT_EQ(o.seed, 9u);
  EXPECT_EQ(o.bad_checksum_every, 3);
  EXPECT_EQ(o.garbage_every, 4);
  EXPECT_EQ(o.close_after, 50);
}

// The port follows the last colon, so "::1:7" gives ::1 and 7, while a bracketed address still
// needs a colon after the bracket. Host names are refused, and so is 65536, one more than uint16_t
// holds.
TEST(SimOptions, Endpoints)
{
  struct {
    const char *text;
    bool ok;
    const char *address;
    int port;
  } cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},     {"127.0.0.2:65535", true, "127.0.0.2", 65535},
      {"[::1]:20020", true, "::1", 20020},       {"::1:7", true, "::1", 7},
      {"127.0.0.1:65536", false, "", 0},         {"127.0.0.1", false, "", 0},
      {"localhost:1", false, "", 0},             {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:12x", false, "", 0},           {"[::1]20020", false, "", 0},
      {":20020", false, "", 0},
  };
  for (const auto &c : cases) {
    std::string address;
    // Starts at 1 so that the row expecting port 0 fails if the parser leaves it unwritten.
    uint16_t port = 1;
    bool ok = parse_endpoint(c.text, address, port);
    EXPECT_EQ(ok, c.ok) << "input: " << c.text;
    // Address and port are compared on success alone; a refused text promises nothing about them.
    if (ok && c.ok) {
      EXPECT_EQ(address, c.address) << "input: " << c.text;
      EXPECT_EQ(port, c.port) << "input: " << c.text;
    }
  }
}

// Covers missing, malformed and out-of-range values, an unknown option, and options that are
// accepted singly but exclude each other, such as a scenario with "--targets 4".
TEST(SimOptions, RefusedCommandLines)
{
  const std::vector<std::vector<std::string>> cases = {
      {"--targets"},           {"--targets", "x"},         {"--targets", "-1"},
      {"--interval", "0"},     {"--position", "48.1"},     {"--position", "91,0"},
      {"--position", "a,b"},   {"--flood", "-5"},          {"--duration", "-1"},
      {"--garbage-every", "0"}, {"--close-after", "0"},    {"--bogus"},
      {"--replay", "f", "--flood", "3"}, {"--scenario", "s.json", "--replay", "f"},
      {"--scenario", "s.json", "--flood", "3"}, {"--scenario", "s.json", "--targets", "4"}, {"--scenario", ""},
  };
  for (const auto &words : cases) {
    SimOptions o;
    // Fresh for each case, so a message from the one before cannot satisfy the check that a
    // refusal explains itself.
    std::string error;
    EXPECT_FALSE(parse(words, o, error)) << "input: " << joined(words);
    EXPECT_FALSE(error.empty()) << "input: " << joined(words);
  }
}

} // namespace
