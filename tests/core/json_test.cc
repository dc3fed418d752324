// JSON values: parsing, types, accessors, dump.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/loaded_text.h"
#include "live_counts.h"
#include "quar/json.h"
#include "quar/memory.h"

namespace {

// One row of the table. A row with type -1 needs no more than its text, since the loop goes on to
// the next row before it reads the other fields.
struct Case {
  const char *text;
  int type;                   // -1: the text is not JSON
  // Its length is also the expected array size. Elements that are not numbers read as 0.0, so the
  // row of two strings has {0.0, 0.0}.
  std::vector<double> reals;  // for arrays: quar_json_real_get of each element
  const char *string;         // quar_json_string_get, or NULL
  double real;                // quar_json_real_get of the value itself
  const char *dump;           // compact text
};

// Every accepted value goes through all the accessors, whatever its type, so the answers for a
// wrong type are pinned too: "radar" reads as 0.0, and 42 has no string.
TEST(Json, CasesTable)
{
  // The integer 9007199254740993 is 2^53 + 1, which a double cannot hold. The real accessor
  // therefore gives 9007199254740992, while the dump must keep the last digit 3, so integers may
  // not pass through a double on their way to the text.
  const Case cases[] = {
      {"[48, 11]", QUAR_JSON_ARRAY, {48.0, 11.0}, nullptr, 0.0, "[48,11]"},
      {"[48.137, 11.575]", QUAR_JSON_ARRAY, {48.137, 11.575}, nullptr, 0.0, "[48.137,11.575]"},
      {" [ -33.5 , -70 ] ", QUAR_JSON_ARRAY, {-33.5, -70.0}, nullptr, 0.0, "[-33.5,-70]"},
      {"[\"cam-north\", \"cam-east\"]", QUAR_JSON_ARRAY, {0.0, 0.0}, nullptr, 0.0, "[\"cam-north\",\"cam-east\"]"},
      {"[]", QUAR_JSON_ARRAY, {}, nullptr, 0.0, "[]"},
      {"{\"a\": 1}", QUAR_JSON_OBJECT, {}, nullptr, 0.0, "{\"a\":1}"},
      {"\"radar\"", QUAR_JSON_STRING, {}, "radar", 0.0, "\"radar\""},
      {"\"\"", QUAR_JSON_STRING, {}, "", 0.0, "\"\""},
      {"42", QUAR_JSON_INTEGER, {}, nullptr, 42.0, "42"},
      {"-7", QUAR_JSON_INTEGER, {}, nullptr, -7.0, "-7"},
      {"4.5", QUAR_JSON_REAL, {}, nullptr, 4.5, "4.5"},
      {"5.0", QUAR_JSON_REAL, {}, nullptr, 5.0, "5.0"},                // stays a real when read back
      {"0.1", QUAR_JSON_REAL, {}, nullptr, 0.1, "0.1"},
      {"1e300", QUAR_JSON_REAL, {}, nullptr, 1e300, "1e+300"},
      {"-2.5e-7", QUAR_JSON_REAL, {}, nullptr, -2.5e-7, "-2.5e-07"},
      {"9007199254740993", QUAR_JSON_INTEGER, {}, nullptr, 9007199254740992.0, "9007199254740993"},
      {"\"q\\\"b\\\\s\\n\\u0001\\u00e9\"", QUAR_JSON_STRING, {}, "q\"b\\s\n\x01\xc3\xa9", 0.0,
       "\"q\\\"b\\\\s\\n\\u0001\xc3\xa9\""},
      {"\"del\x7f\"", QUAR_JSON_STRING, {}, "del\x7f", 0.0, "\"del\\u007f\""},  // written as the audit log writes it
      {"{\"z\": [1, {\"y\": null}], \"a\": \"x\"}", QUAR_JSON_OBJECT, {}, nullptr, 0.0,
       "{\"z\":[1,{\"y\":null}],\"a\":\"x\"}"},                  // keys keep their order
      {"true", QUAR_JSON_TRUE, {}, nullptr, 0.0, "true"},
      {"false", QUAR_JSON_FALSE, {}, nullptr, 0.0, "false"},
      {"null", QUAR_JSON_NULL, {}, nullptr, 0.0, "null"},
      {"", -1, {}, nullptr, 0.0, nullptr},
      {"   ", -1, {}, nullptr, 0.0, nullptr},
      {"[48,", -1, {}, nullptr, 0.0, nullptr},
      {"48.1, 11.5", -1, {}, nullptr, 0.0, nullptr},
      {"cam-north", -1, {}, nullptr, 0.0, nullptr},
      {"[1] trailing", -1, {}, nullptr, 0.0, nullptr},
      {"{\"a\":}", -1, {}, nullptr, 0.0, nullptr},
  };
  // Made before the first load, so that the check after the loop spans every load, dump and
  // release of the table.
  quartest::LiveCounts counts;
  for (const auto &c : cases) {
    // Empty again for each row: a text found in it after a refusal was written by this load and
    // not left by an earlier row.
    struct quar_json_error error = {};
    quar_json *value = quar_json_load_string(c.text, &error);
    if (c.type < 0) {
      EXPECT_EQ(value, nullptr) << "input: '" << c.text << "'";
      EXPECT_NE(error.text[0], '\0') << "the error says why; input: '" << c.text << "'";
      continue;
    }
    // An assertion that ends the test, because the checks below would otherwise run on NULL and
    // report one failure many times.
    ASSERT_NE(value, nullptr) << "input: '" << c.text << "' error: " << error.text;
    EXPECT_EQ(quar_json_typeof(value), c.type) << "input: " << c.text;
    // This comparison allows a few units in the last place. The exact digits are pinned by the
    // dump further down.
    EXPECT_DOUBLE_EQ(quar_json_real_get(value), c.real) << "input: " << c.text;
    // NULL and "" are different answers: the row for an empty JSON string expects a pointer to an
    // empty text, while a number or an array must give no pointer at all.
    if (c.string)
      EXPECT_STREQ(quar_json_string_get(value), c.string) << "input: " << c.text;
    else
      EXPECT_EQ(quar_json_string_get(value), nullptr) << "input: " << c.text;
    if (c.type == QUAR_JSON_ARRAY) {
      // Ends the test on a wrong size, as the loop below takes its indexes from the expected list.
      ASSERT_EQ(quar_json_array_size(value), c.reals.size()) << "input: " << c.text;
      for (size_t i = 0; i < c.reals.size(); ++i)
        EXPECT_DOUBLE_EQ(quar_json_real_get(quar_json_array_get(value, i)), c.reals[i])
            << "input: " << c.text << " element " << i;
      // The first index past the end gives NULL. For "[]" that is index 0.
      EXPECT_EQ(quar_json_array_get(value, c.reals.size()), nullptr) << "input: " << c.text;
    } else {
      // An object counts as empty here even when it has members: {"a": 1} has array size 0.
      EXPECT_EQ(quar_json_array_size(value), 0u) << "input: " << c.text;
      EXPECT_EQ(quar_json_array_get(value, 0), nullptr) << "input: " << c.text;
    }
    // The dump is a text of its own that the caller must release with quar_free, apart from the
    // reference to the value.
    char *dump = quar_json_dump(value);
    ASSERT_NE(dump, nullptr) << "input: " << c.text;
    EXPECT_STREQ(dump, c.dump) << "input: " << c.text;
    quar_free(dump);
    quar_json_unref(value);
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(Json, ArrayOfStringsGivesBorrowedTexts)
{
  // The texts read from the elements are borrowed from the list: none is released here, and the
  // single unref comes after the last of them was used.
  quar_json *list = quar_json_load_string("[\"cam-north\", 5, \"cam-east\"]", nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(quar_json_string_get(quar_json_array_get(list, 0)), "cam-north");
  // A number is not turned into text: the element 5 gives NULL, not "5".
  EXPECT_EQ(quar_json_string_get(quar_json_array_get(list, 1)), nullptr);
  EXPECT_STREQ(quar_json_string_get(quar_json_array_get(list, 2)), "cam-east");
  quar_json_unref(list);
}

TEST(Json, NullInputs)
{
  struct quar_json_error error = {};
  // A NULL text is refused like a malformed one, with a reason in the error, so callers can report
  // both in the same way.
  EXPECT_EQ(quar_json_load_string(nullptr, &error), nullptr);
  EXPECT_NE(error.text[0], '\0');
  EXPECT_EQ(quar_json_load_string("[", nullptr), nullptr) << "error is optional";
  // NULL has the type -1, which lies outside the types of real values and so differs from
  // QUAR_JSON_NULL, the type of the JSON text null.
  EXPECT_EQ(quar_json_typeof(nullptr), -1);
  EXPECT_EQ(quar_json_array_size(nullptr), 0u);
  EXPECT_EQ(quar_json_array_get(nullptr, 0), nullptr);
  EXPECT_DOUBLE_EQ(quar_json_real_get(nullptr), 0.0);
  EXPECT_EQ(quar_json_string_get(nullptr), nullptr);
  EXPECT_EQ(quar_json_dump(nullptr), nullptr);
  // Nothing to compare: the call must just return, so that cleanup code can release a value it
  // never got.
  quar_json_unref(nullptr);
}

TEST(Json, ErrorGivesLineAndColumn)
{
  struct quar_json_error error = {};
  EXPECT_EQ(quar_json_load_string("[1,\n 2,\n x]", &error), nullptr);
  EXPECT_EQ(error.line, 3) << error.text;
  EXPECT_GT(error.column, 0) << error.text;
}

// An identical text may be answered from the per-thread cache: each call
// still gives its own reference (released on its own, the other stays
// good), a text that differs in one byte or in length gets its own value,
// refused texts are refused every time with their error, and a thread's
// cache is its own.
TEST(Json, LoadAnswersIdenticalTextsWithTheirOwnReference)
{
  const std::string text = "[\"cam-north\", \"cam-east\"]";
  quar_json *first = quar_json_load_string(text.c_str(), nullptr);
  quar_json *second = quar_json_load_string(text.c_str(), nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  quar_json_unref(first);
  ASSERT_EQ(quar_json_array_size(second), 2u);
  EXPECT_STREQ(quar_json_string_get(quar_json_array_get(second, 1)), "cam-east");
  quar_json_unref(second);

  // Near misses of the text: one of equal length with the last t changed to T, one longer by a
  // single space, which parses to an equal array, and one shorter. A lookup that compared lengths
  // alone, or a prefix alone, could answer one of them wrongly.
  for (const char *other : {"[\"cam-north\", \"cam-easT\"]", "[\"cam-north\", \"cam-east\"] ", "[\"cam-north\"]"}) {
    quar_json *value = quar_json_load_string(other, nullptr);
    ASSERT_NE(value, nullptr) << other;
    quar_json *again = quar_json_load_string(text.c_str(), nullptr);
    // Both references are still held here, so different pointers prove two values. Had the first
    // been released before the second load, its address might have been used again.
    EXPECT_NE(value, again) << other;
    EXPECT_EQ(quar_json_array_size(again), 2u) << other;
    quar_json_unref(value);
    quar_json_unref(again);
  }

  for (int i = 0; i < 3; ++i) {
    // A fresh error in each round, so the second and third refusals must write the reason
    // themselves.
    quar_json_error error{};
    EXPECT_EQ(quar_json_load_string("[\"cam\",", &error), nullptr);
    EXPECT_STRNE(error.text, "") << "round " << i;
  }

  // Held across the life of the other thread, which loads and releases the same text. Its size is
  // read again after the join to show that the other release did not touch it.
  quar_json *mine = quar_json_load_string(text.c_str(), nullptr);
  std::thread other([&] {
    quar_json *theirs = quar_json_load_string(text.c_str(), nullptr);
    EXPECT_NE(theirs, nullptr);
    EXPECT_EQ(quar_json_array_size(theirs), 2u);
    quar_json_unref(theirs);
  });
  other.join();
  EXPECT_EQ(quar_json_array_size(mine), 2u);
  quar_json_unref(mine);
}

// The strings of a value the thread's cache keeps are held unchanged for
// the thread while it keeps the value, and dropped when it lets the value
// go (here: four other texts push it out), even while a caller still holds
// its own reference.
TEST(Json, StringsOfKeptValuesAreHeldWhileKept)
{
  // Strings at two depths and a number, so that both the outer array and the nested one have a
  // text to hold.
  quar_json *list = quar_json_load_string("[\"held-a\", [\"held-b\"], 7]", nullptr);
  ASSERT_NE(list, nullptr);
  // Both pointers are borrowed from the list and stay good until the unref at the end of the test,
  // also after the cache lets the value go.
  const char *a = quar_json_string_get(quar_json_array_get(list, 0));
  const char *b = quar_json_string_get(quar_json_array_get(quar_json_array_get(list, 1), 0));
  ASSERT_STREQ(a, "held-a");
  ASSERT_STREQ(b, "held-b");
  // A mark of 0 means the text is not fixed. This one is taken before the other loads, so it can
  // be asked again afterwards whether it still stands.
  const uint64_t mark = quar_core::fixed_mark(a);
  EXPECT_NE(mark, 0u);
  EXPECT_NE(quar_core::fixed_mark(b), 0u) << "strings of nested arrays too";
  EXPECT_TRUE(quar_core::text_unchanged(mark));
  for (const char *other : {"[\"o1\"]", "[\"o2\"]", "[\"o3\"]", "[\"o4\"]"})
    quar_json_unref(quar_json_load_string(other, nullptr));
  EXPECT_FALSE(quar_core::text_unchanged(mark)) << "pushed out of the cache: dropped";
  EXPECT_EQ(quar_core::fixed_mark(a), 0u);
  // Being dropped ends the promise that the text is fixed, not the life of its memory: the mark is
  // void, yet the bytes can still be read.
  EXPECT_STREQ(a, "held-a") << "the caller's reference keeps the value";
  quar_json_unref(list);
}

} // namespace
