// Attribute lists: order, first match, copies, ownership.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "log_capture.h"
#include "quar/category.h"
#include "quar/memory.h"

namespace {

// Tests the attribute list of a category through its C functions: building, walking, searching and
// freeing it. Variables are made on their own, then handed to a category by appending, after which
// destroying the category frees them too. This helper copies the list into pairs so that order and
// content can be compared at once. The tests take their LiveCounts before the first allocation and
// check it after the last release.
std::vector<std::pair<std::string, std::string>> entries(struct quar_category *category)
{
  std::vector<std::pair<std::string, std::string>> out;
  for (struct quar_variable *v = quar_category_first(category); v; v = v->next)
    out.emplace_back(v->name, v->value);
  return out;
}

TEST(Category, KeepsOrderAndFindsFirstMatch)
{
  quartest::LiveCounts counts;
  struct quar_category *cat = quar_category_new("radar-north", "/etc/devices.ini", 12);
  ASSERT_NE(cat, nullptr);
  EXPECT_STREQ(quar_category_name(cat), "radar-north");
  EXPECT_STREQ(quar_category_filename(cat), "/etc/devices.ini");
  EXPECT_EQ(quar_category_lineno(cat), 12);
  EXPECT_EQ(quar_category_first(cat), nullptr);
  // DEVIP stands here twice with different values: the walk must show both, while a lookup must
  // give 127.0.0.1.
  const std::pair<const char *, const char *> attrs[] = {
      {"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "20020"}, {"DEVIP", "10.0.0.9"}, {"GEO_POSITION", "[48.1, 11.5]"}};
  for (const auto &[name, value] : attrs)
    quar_variable_append(cat, quar_variable_new(name, value, "devices.ini"));
  auto got = entries(cat);
  // This has to stop the test on failure, as the loop uses the same index on attrs and a longer
  // list would run past its end.
  ASSERT_EQ(got.size(), std::size(attrs));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, attrs[i].first) << "entry " << i;
    EXPECT_EQ(got[i].second, attrs[i].second) << "entry " << i;
  }
  // A null value means the name must not be found; "devip" shows that case counts.
  struct {
    const char *name, *value;
  } lookups[] = {{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "20020"}, {"GEO_POSITION", "[48.1, 11.5]"},
                 {"devip", nullptr},     {"", nullptr},         {"ASSOCIATED_DEVICES", nullptr}};
  for (const auto &l : lookups) {
    const char *value = quar_variable_find(cat, l.name);
    if (l.value)
      EXPECT_STREQ(value, l.value) << "name: " << l.name;
    else
      EXPECT_EQ(value, nullptr) << "name: " << l.name;
  }
  EXPECT_EQ(quar_variable_find(nullptr, "DEVIP"), nullptr);
  EXPECT_EQ(quar_variable_find(cat, nullptr), nullptr);
  quar_category_destroy(cat);
  EXPECT_NO_LEAKS(counts);
}

TEST(Category, VariablesKeepTheirOwnCopies)
{
  quartest::LiveCounts counts;
  char name[] = "host";
  char value[] = "127.0.0.1";
  struct quar_category *cat = quar_category_new(nullptr, nullptr, -1);
  ASSERT_NE(cat, nullptr);
  EXPECT_STREQ(quar_category_name(cat), "");
  EXPECT_STREQ(quar_category_filename(cat), "");
  quar_variable_append(cat, quar_variable_new(name, value, nullptr));
  quar_variable_append(cat, quar_variable_new(nullptr, nullptr, nullptr));
  // Had the variable kept the caller's pointers, its name would now read "Xost" and the lookup of
  // "host" would fail.
  name[0] = 'X';
  value[0] = 'X';
  EXPECT_STREQ(quar_variable_find(cat, "host"), "127.0.0.1");
  EXPECT_STREQ(quar_variable_find(cat, ""), "") << "NULL name and value read as empty";
  quar_category_destroy(cat);
  EXPECT_NO_LEAKS(counts);
}

TEST(Category, AppendingAChainKeepsTheTail)
{
  quartest::LiveCounts counts;
  struct quar_category *cat = quar_category_new("probe", "", -1);
  struct quar_variable *a = quar_variable_new("a", "1", "");
  struct quar_variable *b = quar_variable_new("b", "2", "");
  struct quar_variable *c = quar_variable_new("c", "3", "");
  // The chain is linked by hand and appended in one call. The list's tail must then be c: if it
  // stayed at a, appending d would overwrite a->next and lose b and c.
  a->next = b;
  b->next = c;
  quar_variable_append(cat, a);
  quar_variable_append(cat, quar_variable_new("d", "4", ""));
  quar_variable_append(cat, nullptr);
  quar_variable_append(nullptr, nullptr);
  auto got = entries(cat);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  EXPECT_EQ(got, want);
  quar_category_destroy(cat);
  quar_category_destroy(nullptr);
  EXPECT_NO_LEAKS(counts);
}

TEST(Category, UnappendedVariablesAreFreedByTheirOwner)
{
  quartest::LiveCounts counts;
  struct quar_variable *a = quar_variable_new("host", "::1", "");
  a->next = quar_variable_new("port", "20020", "");
  // Two blocks for two variables means that name and value live in the same block as their struct.
  EXPECT_EQ(quar_memory_live_count(), counts.memory_baseline() + 2) << "one block per variable";
  // One call frees both, following next from a.
  quar_variables_destroy(a);
  quar_variables_destroy(nullptr);
  EXPECT_NO_LEAKS(counts);
}

TEST(Category, FailedAllocationGivesNull)
{
  quartest::LogCapture log;
  quartest::LiveCounts counts;
  // Zero makes both creations below fail; -1 then ends the failing, before the checks and the
  // tests that follow.
  quar_memory_fail_after(0);
  struct quar_category *cat = quar_category_new("x", "y", 1);
  struct quar_variable *v = quar_variable_new("n", "v", "");
  quar_memory_fail_after(-1);
  EXPECT_EQ(cat, nullptr);
  EXPECT_EQ(v, nullptr);
  // Two failed creations must leave at least one log line each.
  EXPECT_GE(log.lines().size(), 2u) << log.dump();
  EXPECT_NO_LEAKS(counts);
}

} // namespace
