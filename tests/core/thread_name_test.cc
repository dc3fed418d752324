// Thread names are cut to the 15 bytes Linux keeps, never inside a character.
#include "core/thread_name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ThreadName, LongNamesAreCutWithoutSplittingACharacter)
{
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"radar-1", "radar-1"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-ab", "sixteen-bytes-a"},
      {"radar-nord-\xc3\xa9\xc3\xa9\xc3\xa9", "radar-nord-\xc3\xa9\xc3\xa9"}, // 17 bytes: the third é is left out whole
      {"radar-s\xc3\xbc\x64-\xe2\x82\xac\xe2\x82\xac", "radar-s\xc3\xbc\x64-\xe2\x82\xac"}, // the cut would split the second €
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_core::thread_name_cut(c.in), c.out) << "input: " << c.in;
}

} // namespace
