// Names as NATS subject tokens: what cannot be in a token is escaped, and
// distinct names stay distinct.
#include <gtest/gtest.h>

#include "bus/bus_subject.h"

namespace {

TEST(BusSubject, TokensFromNames)
{
  struct Case {
    const char *name, *token;
  } cases[] = {
      {"radar-1", "radar-1"},       {"radar.north", "radar%2Enorth"}, {"a*b", "a%2Ab"},
      {"a>b", "a%3Eb"},             {"two words", "two%20words"},     {"tab\there", "tab%09here"},
      {"50%", "50%25"},             {"", "_"},                        {"Zürich", "Zürich"},
      {"new\nline", "new%0Aline"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(quar_bus::subject_token(c.name), c.token) << c.name;
    EXPECT_EQ(quar_bus::subject_name(c.token), c.name) << c.token;  // a viewer reads the site back
  }
  EXPECT_NE(quar_bus::subject_token("a.b"), quar_bus::subject_token("a%2Eb"));
}

} // namespace
