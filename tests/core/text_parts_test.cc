// The host's small text cuts: trim, base_name, one_line_message.
#include "core/text_parts.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TextParts, Trim)
{
  // Blanks go from both ends and stay inside: "\ta = b \t" keeps the spaces around the equals
  // sign.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {" \t ", ""}, {"a", "a"}, {"  radar-1\t", "radar-1"}, {"a b", "a b"}, {"\ta = b \t", "a = b"},
      {"x\n", "x\n"}, // only spaces and tabs are blanks
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(quar_core::trim(in), out) << "input: '" << in << "'";
  // The second argument replaces the default set, so spaces and tabs have to be listed again
  // beside the line ends.
  EXPECT_EQ(quar_core::trim("\r\n token abc \r\n", " \t\r\n"), "token abc") << "blanks of the caller";
  EXPECT_EQ(quar_core::trim("\r\n", " \t\r\n"), "");
}

TEST(TextParts, BaseName)
{
  EXPECT_STREQ(quar_core::base_name("/work/host/core/logger.cc"), "logger.cc");
  EXPECT_STREQ(quar_core::base_name("logger.cc"), "logger.cc");
  // The name is what follows the last slash, which is nothing here.
  EXPECT_STREQ(quar_core::base_name("dir/"), "");
  // Null gives a printable mark, so callers can print the result without a test.
  EXPECT_STREQ(quar_core::base_name(nullptr), "?");
}

TEST(TextParts, OneLineMessage)
{
  // A line break inside becomes one space and the tab after it stays, while blanks and breaks at
  // the end are dropped. Double spaces inside are kept, as the FATAL text shows.
  const std::pair<const char *, std::string> cases[] = {
      {nullptr, ""},
      {"", ""},
      {"FATAL:  password authentication failed\n", "FATAL:  password authentication failed"},
      {"server closed the connection\n\tThis probably means...\n ", "server closed the connection \tThis probably means..."},
      {"kept as it is", "kept as it is"},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(quar_core::one_line_message(in), out) << "input: " << (in ? in : "(null)");
}

} // namespace
