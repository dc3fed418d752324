// The audit log's JSON writing: string escaping and the validating
// minifier, checked against jansson as the reference reader.
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/json_lines.h"
#include "core/json_text.h"
#include "shown.h"

namespace {

using quartest::shown;


// jansson's reading of text: a value, or nullptr when it refuses it.
json_t *reference_load(const std::string &text)
{
  json_error_t error;
  return json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &error);
}

// True when text has whitespace (or raw control bytes) outside strings.
bool has_space_outside_strings(const std::string &text)
{
  bool in_string = false, escaped = false;
  for (unsigned char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c <= 0x20)
      return true;
  }
  return false;
}

// Minifies text and checks the result against jansson: both accept or both
// refuse; an accepted text minifies to the same value, written compactly.
void check_against_reference(const std::string &text)
{
  std::string out = "prefix";
  const bool ok = quar_audit::json_minify(text.data(), text.size(), out);
  json_t *reference = reference_load(text);
  EXPECT_EQ(ok, reference != nullptr) << "input: " << shown(text) << (ok ? " was accepted" : " was refused")
                                      << ", jansson " << (reference ? "accepts" : "refuses") << " it";
  if (!ok) {
    EXPECT_EQ(out, "prefix") << "a refused input must append nothing; input: " << shown(text);
  } else if (reference) {
    ASSERT_EQ(out.compare(0, 6, "prefix"), 0) << "input: " << shown(text);
    std::string compact = out.substr(6);
    EXPECT_FALSE(has_space_outside_strings(compact)) << "input: " << shown(text) << " output: " << shown(compact);
    json_t *again = reference_load(compact);
    EXPECT_NE(again, nullptr) << "input: " << shown(text) << " output: " << shown(compact);
    if (again) {
      EXPECT_TRUE(json_equal(reference, again)) << "input: " << shown(text) << " output: " << shown(compact);
      json_decref(again);
    }
  }
  json_decref(reference);
}

const char *const kMinifyCases[] = {
    // Accepted.
    "0", "-0", "1", "-1", "123", "1.5", "-1.5e10", "1E2", "1e+2", "1e-2", "0.000001", "1e-400",
    "9223372036854775807", "-9223372036854775808", "123456789012345678", "true", "false", "null", "\"\"",
    "\"a\"", "[]", "{}", "[ ]", "{ }", " [1, 2 ,3] ", "\t{\"a\" : {\"b\":[true,false,null]}}\r\n",
    "{\"value\":\"sensor\"}", "{\"value\":\"target\",\"inited_at\":\"1766415845123\",\"created\":\"1766415845999\"}",
    "{\"a\":1,\"a\":2}", "[[[[[]]]]]", "[{}, [], \"\", 0]", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u00e9\\u20AC\"",
    "\"\\ud83d\\ude00\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\x7f\"", "\"\xef\xbf\xbf\"",
    "\"\xf4\x8f\xbf\xbf\"", "\"a b\"", "{\"k y\" : \" v \"}", "[1,\n2]",
    // Refused.
    "", " ", "\n", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "-", "--1", "1.e5", "0x10", "NaN", "Infinity",
    "-Infinity", "[1,]", "[,1]", "[", "]", "{", "}", "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "{,}",
    "{\"a\" 1}", "{1:1}", "[1 2]", "[1]]", "[1}", "{\"a\":1]", "tru", "truex", "nul", "True", "\"abc", "\"\\x\"",
    "\"\\u12\"", "\"\\u12G4\"", "\"\\\"", "\"a\tb\"", "\"a\nb\"", "\"\x01\"", "\"\xff\"", "\"\xc0\xaf\"",
    "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"",
    "\"\xe2\x82\"", "\"\x80\"", "\"\xf0\x9f\x98\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
    "\"\\ud800\\ud800\"", "\"\\ud800x\"", "\"\\u0000\"", "1 2", "[] []", "{}x", "\"a\"\"b\"", "12345678901234567890",
    "9223372036854775808", "-9223372036854775809", "1e400", "-1e400", "1.0e99999", "\xef\xbb\xbf[]", "\f1",
    "[1]\f", "\xc3\xa9", "'a'", "/* c */ 1", "[1] // c",
};

TEST(JsonMinify, AgreesWithTheReferenceReader)
{
  for (const char *text : kMinifyCases)
    check_against_reference(text);
}

// A NUL byte is not JSON anywhere (jansson's buffer reader takes one after a
// complete value as the end of the text, so it is not the reference here).
TEST(JsonMinify, EmbeddedNulIsRefused)
{
  for (const std::string &text :
       {std::string("\"a\0b\"", 5), std::string("1\0", 2), std::string("[\0]", 3), std::string("\0", 1)}) {
    std::string out;
    EXPECT_FALSE(quar_audit::json_minify(text.data(), text.size(), out)) << "input: " << shown(text);
  }
}

TEST(JsonMinify, CompactFormIsExact)
{
  struct Case {
    const char *in, *out;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.5e3 , \"x y\" ] , \"b\" : { } } ", "{\"a\":[1,2.5e3,\"x y\"],\"b\":{}}"},
      {"\n\t\"\\u00e9\" \r\n", "\"\\u00e9\""},
      {"{\"value\":\"sensor\"}", "{\"value\":\"sensor\"}"},
      {"[ true ,false,\nnull ]", "[true,false,null]"},
  };
  for (const auto &c : cases) {
    std::string out;
    ASSERT_TRUE(quar_audit::json_minify(c.in, std::strlen(c.in), out)) << "input: " << shown(c.in);
    EXPECT_EQ(out, c.out) << "input: " << shown(c.in);
  }
}

TEST(JsonMinify, NestingLimit)
{
  for (size_t depth : {size_t{1}, size_t{100}, quar_audit::kJsonMaxDepth, quar_audit::kJsonMaxDepth + 1,
                       size_t{100000}}) {
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    std::string out;
    EXPECT_EQ(quar_audit::json_minify(text.data(), text.size(), out), depth <= quar_audit::kJsonMaxDepth)
        << "depth: " << depth;
    const std::string objects = [&] {
      std::string s;
      for (size_t i = 0; i < depth; ++i)
        s += "{\"k\":";
      s += "0";
      s += std::string(depth, '}');
      return s;
    }();
    out.clear();
    EXPECT_EQ(quar_audit::json_minify(objects.data(), objects.size(), out), depth <= quar_audit::kJsonMaxDepth)
        << "object depth: " << depth;
  }
}

// Mutations of valid texts (bytes replaced, inserted, removed; cuts) must be
// judged as jansson judges them.
TEST(JsonMinify, MutationsAgreeWithTheReferenceReader)
{
  const std::vector<std::string> seeds = {
      "{\"value\":\"target\",\"inited_at\":\"1766415845123\",\"n\":[1,-2.5e-3,true,false,null]}",
      "[\"\\u00e9\\ud83d\\ude00\",\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",{\"a\":{}}]",
      " { \"k\" : [ 0 , 1E+2 , \"\\\"\\\\\\/\" ] } ",
  };
  const char kAlphabet[] = "{}[]\",:\\-+.eE0123456789 \t\nutrfalsn\x80\xbf\xc3\xe2\xed\xf0\xf4\xff\x01";
  std::mt19937 rng(20261224);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      char c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
      switch (rng() % 4) {
      case 0: text[at] = c; break;
      case 1: text.insert(at, 1, c); break;
      case 2: text.erase(at, 1); break;
      case 3: text.resize(at); break;
      }
    }
    check_against_reference(text);
    if (::testing::Test::HasFailure())
      break;  // one input is enough to see the fault
  }
}

struct EscapeCase {
  std::string in;
  const char *out;
};

const EscapeCase kEscapeCases[] = {
    {"", "\"\""},
    {"radar-north", "\"radar-north\""},
    {"a\"b", "\"a\\\"b\""},
    {"back\\slash", "\"back\\\\slash\""},
    {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
    {"\x1b[31m", "\"\\u001b[31m\""},
    {"/", "\"/\""},
    {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"\xff", "\"\\ufffd\""},
    {"a\x80z", "\"a\\ufffdz\""},
    {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                 // overlong: each byte replaced
    {"\xe2\x82", "\"\\ufffd\""},                         // truncated: one replacement
    {"\xe2\x82z", "\"\\ufffdz\""},
    {"\xf0\x9f\x98" "A", "\"\\ufffdA\""},
    {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},     // an encoded surrogate
    {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
    {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
};

TEST(JsonAppendString, Cases)
{
  for (const auto &c : kEscapeCases) {
    std::string out = "x";
    quar_core::json_append_string(out, c.in.data(), c.in.size());
    EXPECT_EQ(out, std::string("x") + c.out) << "input: " << shown(c.in);
  }
}

// Plain text is copied eight bytes at a time: every byte value at every
// place of a longer plain text (and at the edges of its eight-byte words)
// is escaped as it is alone, and the plain bytes around it are kept.
TEST(JsonAppendString, EachByteAtEachPlaceOfALongText)
{
  for (int b = 0; b < 256; ++b) {
    const std::string alone(1, static_cast<char>(b));
    std::string escaped;
    quar_core::json_append_string(escaped, alone.data(), alone.size());
    escaped = escaped.substr(1, escaped.size() - 2);  // without the quotes
    for (size_t at = 0; at < 26; ++at) {
      std::string in(26, 'p');
      in[at] = static_cast<char>(b);
      std::string out;
      quar_core::json_append_string(out, in.data(), in.size());
      EXPECT_EQ(out, "\"" + std::string(at, 'p') + escaped + std::string(25 - at, 'p') + "\"")
          << "byte " << b << " at " << at;
    }
  }
}

// Whatever the bytes, the result is one JSON string that jansson reads, and
// text that was valid UTF-8 reads back unchanged.
TEST(JsonAppendString, AnyBytesGiveValidJson)
{
  std::mt19937 rng(4);
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    size_t len = rng() % 24;
    for (size_t i = 0; i < len; ++i)
      in += static_cast<char>(rng() % 3 == 0 ? 0x80 + rng() % 0x80 : rng() % 0x100);
    std::string out;
    quar_core::json_append_string(out, in.data(), in.size());
    json_error_t error;
    json_t *value = json_loadb(out.data(), out.size(), JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
    ASSERT_NE(value, nullptr) << "input: " << shown(in) << " output: " << shown(out) << ": " << error.text;
    ASSERT_TRUE(json_is_string(value)) << "input: " << shown(in);
    EXPECT_EQ(out.find('\n'), std::string::npos) << "input: " << shown(in);
    if (out.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(std::string(json_string_value(value), json_string_length(value)), in) << "input: " << shown(in);
    }
    json_decref(value);
  }
}

// The check without a copy accepts exactly what the minifier accepts, and
// calls a text compact exactly when the minifier would give it back as it
// is, for every case of the table and every cut of each.
TEST(JsonCheck, AgreesWithTheMinifier)
{
  for (const char *whole : kMinifyCases) {
    const std::string full = whole;
    for (size_t n = 0; n <= full.size(); ++n) {
      const std::string text = full.substr(0, n);
      std::string out;
      const bool minified = quar_audit::json_minify(text.data(), text.size(), out);
      bool compact = false;
      EXPECT_EQ(quar_audit::json_check(text.data(), text.size(), &compact), minified) << "input: " << shown(text);
      if (minified) {
        EXPECT_EQ(compact, out == text) << "input: " << shown(text);
      }
    }
  }
  EXPECT_FALSE(quar_audit::json_check(nullptr, 0, nullptr));
}

} // namespace
