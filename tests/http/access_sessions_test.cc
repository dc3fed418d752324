// The login's sessions: values that are random and not alike, each ending
// after its idle time or at close, at most the limit at once (the least
// recently used one gives way).
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "http/http_access.h"

namespace {

using quar_http::Sessions;

constexpr int64_t kIdle = 1000;

TEST(HttpSessions, ASessionLastsWhileUsedAndEndsIdleOrClosed)
{
  Sessions s(8, kIdle);
  const std::string a = s.open(0);
  ASSERT_EQ(a.size(), 64u);
  struct Step {
    int64_t at_ms;
    const char *value;  // nullptr: a
    bool valid;
  } steps[] = {
      {500, nullptr, true},
      {1400, nullptr, true},   // 900 ms after its last use
      {2400, nullptr, true},   // 1000 ms: still
      {3401, nullptr, false},  // 1001 ms unused: gone
      {3402, nullptr, false},  // and stays gone
  };
  for (const Step &st : steps)
    EXPECT_EQ(s.valid(st.value ? st.value : a.c_str(), st.at_ms), st.valid) << "at " << st.at_ms;
  EXPECT_EQ(s.size(), 0u);

  const std::string b = s.open(5000), c = s.open(5000);
  EXPECT_NE(b, c);
  s.close(b.c_str());
  EXPECT_FALSE(s.valid(b.c_str(), 5001));
  EXPECT_TRUE(s.valid(c.c_str(), 5001));
  for (const char *other : {static_cast<const char *>(""), "0", static_cast<const char *>(nullptr)})
    EXPECT_FALSE(s.valid(other, 5001));
  EXPECT_FALSE(s.valid(c.substr(0, 63).c_str(), 5001));
  EXPECT_FALSE(s.valid((c + "0").c_str(), 5001));
}

TEST(HttpSessions, AtTheLimitTheLeastRecentlyUsedGivesWay)
{
  Sessions s(3, kIdle);
  const std::string a = s.open(0), b = s.open(1), c = s.open(2);
  ASSERT_TRUE(s.valid(a.c_str(), 3));  // a used last: b is now the oldest
  const std::string d = s.open(4);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_FALSE(s.valid(b.c_str(), 5));
  for (const std::string *kept : {&a, &c, &d})
    EXPECT_TRUE(s.valid(kept->c_str(), 5));
  std::set<std::string> values{a, b, c, d};
  EXPECT_EQ(values.size(), 4u);
}

} // namespace
