// Audit entries: parts, accessors, trace and the JSON line.
#include <jansson.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_internal.h"
#include "core/loaded_text.h"
#include "live_counts.h"
#include "log_capture.h"
#include "quar/audit.h"
#include "quar/memory.h"
#include "quar/refobj.h"
#include "shown.h"

namespace {

using quartest::shown;


// Gives back one reference. The tests here hold a single one from the alloc call, so this ends the
// entry and the texts its accessors returned; anything still needed must be copied before.
void release(quar_auditentry *entry) { __refo_ref(entry, -1, "", QUAR_LOCATION); }

// Copies the library's text into a std::string and frees it with its own free function, so a test
// can return early from a failed assertion without leaking the line. A null result becomes
// "<null>", which fails a comparison instead of crashing the string constructor.
std::string to_json(const quar_auditentry *entry)
{
  char *text = quar_auditentry_to_json(entry);
  if (!text)
    return "<null>";
  std::string line(text);
  __quar_free(text, QUAR_LOCATION);
  return line;
}

// The value written in line for the entry's only classifier, "k"; nothing
// when the line has no such part.
std::optional<std::string> written_k(const std::string &line)
{
  // The value is cut out between this key and the list that follows the classifiers: from
  // "classifiers":{"k":42},"witnesses" it yields 42. With an object as value the text ends in two
  // braces, and the search matches only the one just before the comma, so the value keeps its own
  // closing brace.
  const std::string key = "\"classifiers\":{\"k\":";
  const size_t at = line.find(key);
  const size_t end = line.find("},\"witnesses\"");
  // The last test keeps the length below from wrapping: both positions are unsigned, and an end
  // before the value's start would turn into a huge count.
  if (at == std::string::npos || end == std::string::npos || end < at + key.size())
    return std::nullopt;
  return line.substr(at + key.size(), end - at - key.size());
}

// 2026-12-22T15:04:05 UTC.
constexpr time_t kSec = 1797951845;

// Fills one entry with each kind of part, reads the parts back through the accessors, then
// compares the complete line. The exact comparison pins the field order as well as the values.
TEST(AuditEntry, PartsAndAccessors)
{
  // Must stand before the first allocation, since the check at the end of the test compares
  // against the state taken here.
  quartest::LiveCounts counts;
  // The microseconds have six significant digits on purpose: the accessor must return 123456
  // unchanged while the line shows only .123.
  quar_auditentry *e = quar_auditentry_alloc2("radar-north", 3, 81, "id-1", timeval{kSec, 123456});
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(quar_auditentry_device(e), "radar-north");
  EXPECT_EQ(quar_auditentry_type(e), 3);
  EXPECT_EQ(quar_auditentry_subtype(e), 81);
  EXPECT_STREQ(quar_auditentry_id(e), "id-1");
  EXPECT_EQ(quar_auditentry_time(e).tv_sec, kSec);
  EXPECT_EQ(quar_auditentry_time(e).tv_usec, 123456);

  EXPECT_EQ(quar_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}"), 0);
  EXPECT_EQ(quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.1374), 0);
  EXPECT_EQ(quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%ld\"}", 17L), 0);
  ASSERT_EQ(quar_auditentry_classifier_count(e), 3u);
  EXPECT_STREQ(quar_auditentry_classifier_key(e, 1), "GEO-lat");
  EXPECT_STREQ(quar_auditentry_classifier_value(e, 1), "{\"value\":\"48.137400\"}");
  EXPECT_STREQ(quar_auditentry_classifier_value(e, 2), "{\"value\":\"17\"}");
  // Index 3 equals the count, the first one past the end: key and value accessors answer null
  // there.
  EXPECT_EQ(quar_auditentry_classifier_key(e, 3), nullptr);
  EXPECT_EQ(quar_auditentry_classifier_value(e, 3), nullptr);

  // Witness and snapshot calls alternate so that the trace can show one common sequence of calls,
  // while the two lists keep only their own items.
  EXPECT_EQ(quar_auditentry_add_witness(e, "cam-a"), 0);
  EXPECT_EQ(quar_auditentry_add_snapshot_w_retry(e, "cam-a", 0), 0);
  EXPECT_EQ(quar_auditentry_add_witness(e, "cam-b"), 0);
  EXPECT_EQ(quar_auditentry_add_snapshot_w_retry(e, "cam-b", 2), 0);
  ASSERT_EQ(quar_auditentry_witness_count(e), 2u);
  EXPECT_STREQ(quar_auditentry_witness(e, 0), "cam-a");
  EXPECT_STREQ(quar_auditentry_witness(e, 1), "cam-b");
  EXPECT_EQ(quar_auditentry_witness(e, 2), nullptr);
  ASSERT_EQ(quar_auditentry_snapshot_count(e), 2u);
  EXPECT_STREQ(quar_auditentry_snapshot_device(e, 1), "cam-b");
  EXPECT_EQ(quar_auditentry_snapshot_retry(e, 1), 2);
  EXPECT_EQ(quar_auditentry_snapshot_device(e, 2), nullptr);
  // Out of range gives -1 here, because 0 is a real retry number, as the snapshot of cam-a shows.
  EXPECT_EQ(quar_auditentry_snapshot_retry(e, 2), -1);
  // One item per successful call, in call order and separated by single spaces: W:name for a
  // witness, S:name:retry for a snapshot. The trace is not part of the JSON line compared below.
  EXPECT_STREQ(quar_auditentry_trace(e), "W:cam-a S:cam-a:0 W:cam-b S:cam-b:2");

  // Classifier values stand in the line as JSON objects, not as quoted strings, and classifiers
  // keep the order in which they were added.
  EXPECT_EQ(to_json(e),
            "{\"time\":\"2026-12-22T15:04:05.123Z\",\"device\":\"radar-north\",\"type\":3,\"subtype\":81,"
            "\"id\":\"id-1\",\"classifiers\":{\"EVENT-SOURCE\":{\"value\":\"sensor\"},"
            "\"GEO-lat\":{\"value\":\"48.137400\"},\"GEO-Pathfinder-trackid\":{\"value\":\"17\"}},"
            "\"witnesses\":[\"cam-a\",\"cam-b\"],"
            "\"snapshots\":[{\"device\":\"cam-a\",\"retry\":0},{\"device\":\"cam-b\",\"retry\":2}]}");
  release(e);
  EXPECT_NO_LEAKS(counts);
}

// Null device and id are accepted at allocation and read back as empty strings, unlike null names
// given to the add calls, which fail. Empty parts are still written, so a reader finds the same
// fields in each line.
TEST(AuditEntry, EmptyEntryHasEmptyListsAndTexts)
{
  quar_auditentry *e = quar_auditentry_alloc2(nullptr, 0, 0, nullptr, timeval{0, 0});
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(quar_auditentry_device(e), "");
  EXPECT_STREQ(quar_auditentry_id(e), "");
  EXPECT_STREQ(quar_auditentry_trace(e), "");
  EXPECT_EQ(to_json(e), "{\"time\":\"1970-01-01T00:00:00.000Z\",\"device\":\"\",\"type\":0,\"subtype\":0,"
                        "\"id\":\"\",\"classifiers\":{},\"witnesses\":[],\"snapshots\":[]}");
  release(e);
}

TEST(AuditEntry, NullDeviceIdsAreIgnoredWithAWarning)
{
  // Created before the calls under test, so that the warnings they log are captured.
  quartest::LogCapture log;
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(quar_auditentry_add_witness(e, "cam-a"), 0);
  // A refused call must leave nothing behind: the counts and the trace checked below hold only the
  // two good calls around the refused ones.
  EXPECT_EQ(quar_auditentry_add_witness(e, nullptr), -1);
  EXPECT_EQ(quar_auditentry_add_snapshot_w_retry(e, nullptr, 0), -1);
  EXPECT_EQ(quar_auditentry_add_snapshot_w_retry(e, "cam-a", 0), 0);
  EXPECT_EQ(quar_auditentry_witness_count(e), 1u);
  EXPECT_EQ(quar_auditentry_snapshot_count(e), 1u);
  EXPECT_STREQ(quar_auditentry_trace(e), "W:cam-a S:cam-a:0");
  auto warnings = log.matching("without device id");
  // Two warnings for two null names, one from the witness call and one from the snapshot call.
  ASSERT_EQ(warnings.size(), 2u) << log.dump();
  for (const auto &line : warnings)
    EXPECT_EQ(line.level, 4) << line;
  // Calls without an entry or key fail too.
  EXPECT_EQ(quar_auditentry_add_witness(nullptr, "x"), -1);
  EXPECT_EQ(quar_auditentry_add_classifier2(nullptr, "k", "1"), -1);
  EXPECT_EQ(quar_auditentry_add_classifier2(e, nullptr, "1"), -1);
  EXPECT_EQ(quar_auditlog_push(nullptr), -1);
  release(e);
}

// Checks the conversion from seconds and microseconds to text, including values outside the usual
// 0 to 999999 microseconds.
TEST(AuditEntry, TimeIsUtcMilliseconds)
{
  // Fractions are cut, not rounded: 999 us gives .000 and 999999 us gives .999. Out-of-range
  // microseconds are carried: 1000000 us moves second 05 to 06, and 12 s with -1000 us is 11 s
  // plus 999000 us, so 11.999. The last two rows cover a leap day in a century year and a step of
  // ten days from 22 December into the next year.
  struct Case {
    timeval when;
    const char *text;
  } cases[] = {
      {{kSec, 0}, "2026-12-22T15:04:05.000Z"},
      {{kSec, 999}, "2026-12-22T15:04:05.000Z"},
      {{kSec, 1000}, "2026-12-22T15:04:05.001Z"},
      {{kSec, 999999}, "2026-12-22T15:04:05.999Z"},
      {{kSec, 1000000}, "2026-12-22T15:04:06.000Z"},   // microseconds carried over
      {{12, -1000}, "1970-01-01T00:00:11.999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00.000Z"},
      {{kSec + 86400 * 10, 500000}, "2027-01-01T15:04:05.500Z"},
  };
  for (const auto &c : cases) {
    quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", c.when);
    ASSERT_NE(e, nullptr);
    std::string line = to_json(e);
    // 34 characters are the 9 of the opening {"time":" plus the 24 of the timestamp and its
    // closing quote, so the rest of the line plays no part.
    EXPECT_EQ(line.substr(0, 34), std::string("{\"time\":\"") + c.text + "\"")
        << "input: " << c.when.tv_sec << " s " << c.when.tv_usec << " us";
    release(e);
  }
}

// Every hostile text must leave a line that jansson reads, holding the text
// itself when it was valid UTF-8.
TEST(AuditEntry, HostileTextsGiveValidJson)
{
  // Invalid UTF-8 is repaired with U+FFFD, three bytes long. Two stray bytes give two of them, a
  // sequence cut short (e2 82) gives one for both bytes, and an encoded surrogate (ed a0 80) gives
  // one for each of its three bytes. Valid text, control characters included, must come back
  // unchanged after parsing.
  struct Case {
    std::string text;
    std::string expect;  // as read back
  } cases[] = {
      {"radar\"north", "radar\"north"},
      {"back\\slash\\", "back\\slash\\"},
      {"\"}]},{\"device\":\"forged", "\"}]},{\"device\":\"forged"},
      {"line\nbreak\r\n", "line\nbreak\r\n"},
      {"\x01\x02\x1b[2J\x7f", "\x01\x02\x1b[2J\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff\xfeutf8", "bad\xef\xbf\xbd\xef\xbf\xbdutf8"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string(5000, 'z'), std::string(5000, 'z')},
      // The longest escapes for their length: the line's room must hold them.
      {std::string(3000, '\x01'), std::string(3000, '\x01')},
      {std::string(3000, '\xff'), [] {
         // One replacement character for each of the 3000 invalid bytes, so 9000 bytes are
         // expected back.
         std::string s;
         for (int i = 0; i < 3000; ++i)
           s += "\xef\xbf\xbd";
         return s;
       }()},
  };
  for (const auto &c : cases) {
    quartest::LogCapture log;
    quar_auditentry *e = quar_auditentry_alloc2(c.text.c_str(), 3, 81, c.text.c_str(), timeval{kSec, 0});
    ASSERT_NE(e, nullptr);
    // The same text serves as device, id, classifier key, classifier value, witness and snapshot
    // device, so each place that writes text into the line has to escape it.
    quar_auditentry_add_classifier2(e, c.text.c_str(), "{\"value\":\"%s\"}", "x");
    quar_auditentry_add_classifier2(e, "raw", "%s", c.text.c_str());
    quar_auditentry_add_witness(e, c.text.c_str());
    quar_auditentry_add_snapshot_w_retry(e, c.text.c_str(), 1);
    std::string line = to_json(e);
    // Written in place, the line fits the room the entry says it needs.
    const size_t bound = quar_audit::audit_entry_json_bound(e);
    // Exactly the promised size, with no slack. The writer returns the end of what it wrote, and
    // the comparison below uses that range instead of relying on a terminator.
    std::unique_ptr<char[]> room(new char[bound]);
    const char *begin = room.get();
    const char *end = quar_audit::audit_entry_write_json(room.get(), e, false);
    ASSERT_LE(static_cast<size_t>(end - begin), bound) << "input: " << shown(c.text);
    // The two ways to produce the line must agree byte for byte.
    EXPECT_EQ(std::string(begin, end), line) << "input: " << shown(c.text);
    release(e);
    // Entries are stored one per line, so a raw line feed inside a text would split an entry in
    // two. It has to appear escaped.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "input: " << shown(c.text);
    json_error_t error;
    json_t *root = json_loads(line.c_str(), 0, &error);
    ASSERT_NE(root, nullptr) << "input: " << shown(c.text) << " line: " << shown(line) << ": " << error.text;
    auto text_of = [](json_t *v) { return v && json_is_string(v) ? std::string(json_string_value(v)) : "<none>"; };
    EXPECT_EQ(shown(text_of(json_object_get(root, "device"))), shown(c.expect)) << "input: " << shown(c.text);
    EXPECT_EQ(shown(text_of(json_object_get(root, "id"))), shown(c.expect)) << "input: " << shown(c.text);
    json_t *classifiers = json_object_get(root, "classifiers");
    // Exactly the hostile key and "raw". A text that broke out of its quotes could add or swallow
    // members and change this number.
    EXPECT_EQ(json_object_size(classifiers), 2u) << "input: " << shown(c.text) << " line: " << shown(line);
    // Looked up by the repaired text, because keys go through the same repair as values.
    EXPECT_NE(json_object_get(classifiers, c.expect.c_str()), nullptr) << "input: " << shown(c.text);
    EXPECT_EQ(shown(text_of(json_array_get(json_object_get(root, "witnesses"), 0))), shown(c.expect))
        << "input: " << shown(c.text);
    json_t *snapshot = json_array_get(json_object_get(root, "snapshots"), 0);
    EXPECT_EQ(shown(text_of(json_object_get(snapshot, "device"))), shown(c.expect)) << "input: " << shown(c.text);
    EXPECT_EQ(json_integer_value(json_object_get(snapshot, "retry")), 1) << "input: " << shown(c.text);
    // The values fetched above are borrowed from root, so it may only be dropped after the last of
    // them is used.
    json_decref(root);
  }
}

// Covers what happens to a finished classifier text when the line is built: valid JSON is written
// without its extra white space, anything else becomes a JSON string with a warning.
TEST(AuditEntry, ClassifierValues)
{
  // Any JSON value is accepted, bare numbers and strings included. Text after a complete value
  // spoils the whole: {"a":1} trailing is quoted in full, not shortened to its valid start. 1e999
  // has the form of a number but overflows a double, and is also treated as not JSON.
  struct Case {
    std::string text;      // the formatted classifier text
    std::string written;   // its value in the line
    bool warned;           // logged as not JSON
  } cases[] = {
      {"{\"value\":\"sensor\"}", "{\"value\":\"sensor\"}", false},
      {"{ \"value\" :\n  \"spaced\" }", "{\"value\":\"spaced\"}", false},
      {"[1, 2.5, true, null]", "[1,2.5,true,null]", false},
      {"42", "42", false},
      {"\"just a string\"", "\"just a string\"", false},
      {"{value:1}", "\"{value:1}\"", true},
      {"", "\"\"", true},
      {"{\"a\":1} trailing", "\"{\\\"a\\\":1} trailing\"", true},
      {"multi\nline", "\"multi\\nline\"", true},
      {"{\"n\":1e999}", "\"{\\\"n\\\":1e999}\"", true},
  };
  for (const auto &c : cases) {
    // A new capture for each case, so the count below belongs to this classifier alone.
    quartest::LogCapture log;
    quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(quar_auditentry_add_classifier2(e, "k", "%s", c.text.c_str()), 0) << "input: " << shown(c.text);
    // Compacting and quoting happen only in the line. The accessor still returns white space and
    // line feeds as they were given.
    EXPECT_EQ(quar_auditentry_classifier_value(e, 0), c.text) << "the accessor gives the text as formatted";
    std::string line = to_json(e);
    release(e);
    const auto written = written_k(line);
    ASSERT_TRUE(written) << "line: " << shown(line);
    EXPECT_EQ(*written, c.written) << "input: " << shown(c.text);
    EXPECT_EQ(log.count("is not JSON"), c.warned ? 1u : 0u) << "input: " << shown(c.text) << "\n" << log.dump();
    json_error_t error;
    json_t *root = json_loads(line.c_str(), 0, &error);
    EXPECT_NE(root, nullptr) << "input: " << shown(c.text) << " line: " << shown(line);
    // Also reached when parsing failed, as the expectation above does not return; json_decref
    // ignores null.
    json_decref(root);
  }
}

// Formats whose numbers sit inside JSON strings are known to give compact
// JSON and are written as formatted; every other format's text is still
// checked (and compacted, or written as a string) as before.
TEST(AuditEntry, ClassifierFormats)
{
  // The text depends on the arguments chosen further down: -1 and 7 through %ld%03ld join to
  // -1007, and -12 through %5d is padded with two spaces to "  -12".
  struct Case {
    const char *format;
    const char *written;
    bool warned;
  } cases[] = {
      {"{\"value\":\"%.6f\"}", "{\"value\":\"-12.500000\"}", false},
      {"{\"a\":\"%ld%03ld\",\"b\":\"%d\"}", "{\"a\":\"-1007\",\"b\":\"-12\"}", false},
      {"{\"v\":%d}", "{\"v\":-12}", false},                      // a number outside a string: checked
      {"{ \"v\" : \"%d\" }", "{\"v\":\"-12\"}", false},          // spaced: compacted
      {"{\"v\":\"\\%d\"}", "\"{\\\"v\\\":\\\"\\\\-12\\\"}\"", true},  // "\-12" is no JSON string
      {"{\"v\":\"%d\"", "\"{\\\"v\\\":\\\"-12\\\"\"", true},      // unterminated
      {"{\"v\":\"%5d%%\"}", "{\"v\":\"  -12%\"}", false},
      {"%d", "-12", false},
  };
  for (const auto &c : cases)
    for (int round = 0; round < 2; ++round) {  // the second time from the remembered format
      // Each round has its own capture, so a format that gives bad JSON must warn in the second
      // round too, when it is already known.
      quartest::LogCapture log;
      quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
      ASSERT_NE(e, nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The arguments must match the conversions in the format, because a variadic call cannot
      // check them: a double for %.6f, two longs and an int for the format with %ld, otherwise one
      // int. A new row in the table has to fit one of these three branches.
      if (std::strstr(c.format, "%.6f"))
        ASSERT_EQ(quar_auditentry_add_classifier2(e, "k", c.format, -12.5), 0);
      else if (std::strstr(c.format, "%ld"))
        ASSERT_EQ(quar_auditentry_add_classifier2(e, "k", c.format, -1L, 7L, -12), 0);
      else
        ASSERT_EQ(quar_auditentry_add_classifier2(e, "k", c.format, -12), 0);
#pragma GCC diagnostic pop
      std::string line = to_json(e);
      release(e);
      const auto written = written_k(line);
      ASSERT_TRUE(written) << "line: " << shown(line);
      EXPECT_EQ(*written, c.written) << "format: " << c.format;
      EXPECT_EQ(log.count("is not JSON"), c.warned ? 1u : 0u) << "format: " << c.format << "\n" << log.dump();
      json_error_t error;
      json_t *root = json_loads(line.c_str(), 0, &error);
      EXPECT_NE(root, nullptr) << "format: " << c.format << " line: " << shown(line);
      json_decref(root);
    }
}

// Formats are remembered by address and text: a buffer that holds one
// format and then another (a format built at run time) is read afresh.
TEST(AuditEntry, AFormatBufferWithNewTextIsReadAfresh)
{
  // Neighbouring rows need different treatment. If what was learned from the first format were
  // applied to the third, the text without its closing brace would go into the line as it stands
  // and break it. The last row brings the first text back after the others.
  struct Case {
    const char *format;
    const char *written;
  } cases[] = {
      {"{\"value\":\"%d\"}", "{\"value\":\"7\"}"},
      {"{\"other\":%d}", "{\"other\":7}"},
      {"{\"v\":\"%d\"", "\"{\\\"v\\\":\\\"7\\\"\""},  // not JSON: written as a string
      {"{\"value\":\"%d\"}", "{\"value\":\"7\"}"},
  };
  // Declared outside the loop so that all the formats share one address.
  char format[64];
  for (const auto &c : cases) {
    // Copied through "%s", which leaves the percent signs of the format itself untouched.
    std::snprintf(format, sizeof format, "%s", c.format);
    quartest::LogCapture log;
    quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
    ASSERT_NE(e, nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ASSERT_EQ(quar_auditentry_add_classifier2(e, "k", format, 7), 0);
#pragma GCC diagnostic pop
    const std::string line = to_json(e);
    release(e);
    const auto written = written_k(line);
    ASSERT_TRUE(written) << "line: " << shown(line);
    EXPECT_EQ(*written, c.written) << "format: " << c.format;
  }
}

// What vsnprintf gives for format and the arguments after it.
std::string printed(const char *format, ...)
{
  // Longer results would be cut off here without notice, so the formats used with this helper must
  // stay below 512 bytes.
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return text;
}

// Numbers in compact formats are formatted when the text is first needed
// (the line, or an accessor), others at once: either way the text is what
// it was when the classifier was added, in the line and from the accessor,
// whichever is asked first.
TEST(AuditEntry, TextsFormattedLaterAreTheTextsOfTheCall)
{
  // The rows pass different argument types and numbers of arguments, so each carries its own call
  // in a function object.
  struct Case {
    const char *format;
    std::string expected;
    std::function<int(quar_auditentry *)> add;
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Uses the arguments twice: at once in printed() for the expected text, and again inside the
// lambda when the classifier is added. They should therefore be constants without side effects.
#define CASE(format, ...)                                                                                    \
  Case { format, printed(format, __VA_ARGS__), [](quar_auditentry *e) {                                   \
          return quar_auditentry_add_classifier2(e, "k", format, __VA_ARGS__);                               \
        } }
  // The values sit at the edges of formatting: a negative zero keeps its sign, LONG_MIN and
  // LLONG_MIN have no positive counterpart, and 2.5 with %.0f is a tie. A formatter that differs
  // from vsnprintf in any of these shows up as a mismatch.
  const Case cases[] = {
      CASE("{\"value\":\"%.6f\"}", 48.148436),
      CASE("{\"value\":\"%.6f\"}", -0.0),
      CASE("{\"value\":\"%.6f\"}", 9.9e16),
      CASE("{\"value\":\"%.6f\"}", 1e17),  // beyond the bound kept: at once
      CASE("{\"value\":\"%.6f\"}", INFINITY),
      CASE("{\"value\":\"%f\"}", NAN),
      CASE("{\"a\":\"%ld%03ld\",\"b\":\"%ld%03ld\"}", LONG_MIN, 7L, LONG_MAX, 999L),
      CASE("{\"v\":\"%05u|%d|%lld|%llu%%\"}", 42u, INT_MIN, LLONG_MIN, ULLONG_MAX),
      CASE("{\"v\":\"%.0f %.9f %.12f\"}", 2.5, 1.0 / 3, -1e-7),
      CASE("{\"v\":\"%c%s\"}", 'x', "text"),  // a pointer or character: at once
      CASE("{\"value\":\"sensor\"}%s", ""),
  };
#undef CASE
#pragma GCC diagnostic pop
  for (const auto &c : cases)
    for (bool line_first : {true, false}) {
      quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(c.add(e), 0) << c.format;
      std::string line, value;
      // With line_first the line is the first to need the text, otherwise the accessor is. Both
      // orders must lead to the same result.
      if (line_first)
        line = to_json(e);
      value = quar_auditentry_classifier_value(e, 0);
      if (!line_first)
        line = to_json(e);
      EXPECT_EQ(value, c.expected) << c.format;
      const auto written = written_k(line);
      ASSERT_TRUE(written) << "line: " << shown(line);
      // Texts that are not JSON ("inf", "nan") are written as strings.
      json_error_t error;
      json_t *as_json = json_loads(c.expected.c_str(), JSON_DECODE_ANY, &error);
      // inf and nan stand between quotes in these formats, so {"value":"inf"} still parses and is
      // compared exactly as well.
      if (as_json) {
        EXPECT_EQ(*written, c.expected) << c.format;
      }
      json_decref(as_json);
      EXPECT_EQ(to_json(e), line) << "the line is the same every time";
      release(e);
    }
}

// Threads that read an entry's texts at the same time (observers, the
// writer) all see them whole: the first formats them, the others wait.
TEST(AuditEntry, TextsFormattedLaterAreReadWholeFromManyThreads)
{
  constexpr int kClassifiers = 40;
  // Each round needs a new entry, since the race exists only until the texts have been formatted
  // once.
  for (int round = 0; round < 20; ++round) {
    quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
    ASSERT_NE(e, nullptr);
    std::vector<std::string> expected;
    for (int i = 0; i < kClassifiers; ++i) {
      // Gives each classifier its own number, for example 2001.000000 for round 2 and i 7, so a
      // text mixed up with its neighbour is noticed.
      const double value = round * 1000.0 + i / 7.0;
      ASSERT_EQ(quar_auditentry_add_classifier2(e, "k", "{\"value\":\"%.6f\",\"i\":\"%d\"}", value, i), 0);
      expected.push_back(printed("{\"value\":\"%.6f\",\"i\":\"%d\"}", value, i));
    }
    // The expected line comes from a second entry filled with finished texts. Calling to_json on e
    // itself would format its texts before the threads start and leave nothing to race for.
    const std::string line = [&] {
      quar_auditentry *probe = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
      for (const auto &text : expected)
        quar_auditentry_add_classifier2(probe, "k", "%s", text.c_str());
      std::string l = to_json(probe);
      release(probe);
      return l;
    }();
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&, t] {
        // Threads 0 and 2 begin with the whole line, 1 and 3 go straight to the accessor, so both
        // ways of asking meet on unformatted texts.
        if (t % 2 == 0 && to_json(e) != line)
          ++wrong;
        for (int i = 0; i < kClassifiers; ++i)
          if (quar_auditentry_classifier_value(e, static_cast<size_t>(i)) != expected[static_cast<size_t>(i)])
            ++wrong;
      });
    // The readers use e without a reference of their own, so they must have ended before it is
    // released and before the count is judged.
    for (auto &r : readers)
      r.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    release(e);
  }
}

// Keys, device names and witnesses passed with every event are kept once
// for all entries, found by address and then compared: a buffer that holds
// one text and then another gives each entry its own.
TEST(AuditEntry, KeysAndNamesAtAReusedAddressAreReadAfresh)
{
  const std::string long_name(300, 'n');  // longer than those kept once
  // "alpha" returns after other texts have used the address, the 300-character name still fits the
  // buffer, and the last text is invalid UTF-8.
  const char *texts[] = {"alpha", "beta", "a\"quote\\and\nline", long_name.c_str(), "alpha", "", "b\xff"};
  char buffer[400];
  for (const char *text : texts) {
    std::snprintf(buffer, sizeof buffer, "%s", text);
    quar_auditentry *e = quar_auditentry_alloc2(buffer, 3, 81, "", timeval{0, 0});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(quar_auditentry_add_classifier2(e, buffer, "{\"value\":\"sensor\"}"), 0);
    ASSERT_EQ(quar_auditentry_add_witness(e, buffer), 0);
    ASSERT_EQ(quar_auditentry_add_snapshot_w_retry(e, buffer, 2), 0);
    std::snprintf(buffer, sizeof buffer, "overwritten");  // the entry keeps its own text
    // The accessors return the bytes as given, even the invalid one in the last text. Only the
    // line carries the repaired form.
    EXPECT_STREQ(quar_auditentry_device(e), text);
    EXPECT_STREQ(quar_auditentry_classifier_key(e, 0), text);
    EXPECT_STREQ(quar_auditentry_witness(e, 0), text);
    EXPECT_STREQ(quar_auditentry_snapshot_device(e, 0), text);
    const std::string line = to_json(e);
    release(e);
    json_error_t error;
    json_t *root = json_loads(line.c_str(), 0, &error);
    ASSERT_NE(root, nullptr) << shown(line);
    std::string want = text;
    if (want == "b\xff")
      want = "b\xef\xbf\xbd";  // U+FFFD, as every text is repaired
    EXPECT_EQ(json_string_value(json_object_get(root, "device")), want) << shown(line);
    EXPECT_NE(json_object_get(json_object_get(root, "classifiers"), want.c_str()), nullptr) << shown(line);
    EXPECT_EQ(json_string_value(json_array_get(json_object_get(root, "witnesses"), 0)), want) << shown(line);
    json_decref(root);
  }
}

// A name the thread holds (a device's name, a string of a kept JSON value)
// is found again without being compared; once dropped, a new text at its
// address is read afresh.
void expect_entry_names(const char *name, const char *want)
{
  // The assertions need a void function, and a failed one leaves only this helper: the calling
  // test goes on with its next step.
  quar_auditentry *e = quar_auditentry_alloc2(name, 3, 81, "", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(quar_auditentry_add_witness(e, name), 0);
  EXPECT_STREQ(quar_auditentry_device(e), want);
  EXPECT_STREQ(quar_auditentry_witness(e, 0), want);
  release(e);
}

// Follows one address through its life: held, looked up twice, dropped, then reused for another
// name.
TEST(AuditEntry, HeldNamesAreReadAfreshOnceDropped)
{
  char name[32] = "held-camera-1";
  quar_core::hold_text(name);
  expect_entry_names(name, "held-camera-1");
  expect_entry_names(name, "held-camera-1");  // found again, trusted
  // Has to come before the buffer changes. While the name is held its address alone is enough to
  // find it, so a change made earlier could bring back the old text.
  quar_core::drop_held_text(name);
  // The new name has the same address and the same length, 13 characters, and differs only in the
  // last one.
  std::strcpy(name, "held-camera-2");
  expect_entry_names(name, "held-camera-2");
}

// A 70000-character argument checks that formatting has no fixed limit near that size. The result
// is already compact JSON, so the line must contain it unchanged.
TEST(AuditEntry, LongFormattedClassifierIsWhole)
{
  std::string big(70000, 'q');
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(quar_auditentry_add_classifier2(e, "message", "{\"text\":\"%s\",\"n\":%d}", big.c_str(), 7), 0);
  EXPECT_EQ(quar_auditentry_classifier_value(e, 0), "{\"text\":\"" + big + "\",\"n\":7}");
  std::string line = to_json(e);
  EXPECT_NE(line.find("{\"text\":\"" + big + "\",\"n\":7}"), std::string::npos) << "line length " << line.size();
  release(e);
}

// Texts are formatted in place in the entry's storage while they fit and
// aside otherwise: every one stays whole across the storage's block edges,
// and a formatted NUL ends its text as it would for any C reader.
TEST(AuditEntry, FormattedTextsAcrossStorageEdges)
{
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < 120; ++i) {
    // Lengths run between 0 and 299 in uneven steps, for example 296 for i 8 and then 33 for i 9.
    // As 37 and 300 share no factor, the 120 lengths all differ, and the texts end at many
    // different places in the storage.
    const std::string fill(static_cast<size_t>((i * 37) % 300), static_cast<char>('a' + i % 26));
    ASSERT_EQ(quar_auditentry_add_classifier2(e, "k", "{\"v\":\"%s\",\"i\":%d}", fill.c_str(), i), 0);
    expected.push_back("{\"v\":\"" + fill + "\",\"i\":" + std::to_string(i) + "}");
  }
  // %c with 0 puts a NUL after the a, so the accessor's text ends there, as checked below.
  ASSERT_EQ(quar_auditentry_add_classifier2(e, "nul", "{\"v\":\"a%cb\"}", 0), 0);
  ASSERT_EQ(quar_auditentry_classifier_count(e), expected.size() + 1);
  // Read back only after the last classifier was added, so a later text that overwrote an earlier
  // one is found.
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(quar_auditentry_classifier_value(e, i), expected[i]) << "classifier " << i;
  EXPECT_STREQ(quar_auditentry_classifier_value(e, expected.size()), "{\"v\":\"a");
  release(e);
}

// Two classifiers with one key are both kept, in order (readers that load
// the object see the last one).
TEST(AuditEntry, DuplicateClassifierKeysAreKeptInOrder)
{
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  quar_auditentry_add_classifier2(e, "k", "1");
  quar_auditentry_add_classifier2(e, "other", "true");
  quar_auditentry_add_classifier2(e, "k", "2");
  EXPECT_EQ(quar_auditentry_classifier_count(e), 3u);
  std::string line = to_json(e);
  EXPECT_NE(line.find("\"classifiers\":{\"k\":1,\"other\":true,\"k\":2}"), std::string::npos) << line;
  // Without flags jansson accepts repeated keys and lets the later value replace the earlier,
  // which is why 2 is expected below.
  json_t *root = json_loads(line.c_str(), 0, nullptr);
  ASSERT_NE(root, nullptr) << line;
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(root, "classifiers"), "k")), 2) << line;
  json_decref(root);
  release(e);
}

// Follows the reference count from the one reference the alloc call hands out, up to two and down
// to none.
TEST(AuditEntry, ReferencesAndTeardown)
{
  quartest::LiveCounts counts;
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "id", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(quar_refo_count(e), 1);
  // The argument is a temporary that is gone after this statement, so the entry has to have its
  // own copy of the text by then.
  quar_auditentry_add_classifier2(e, "k", "%s", std::string(1000, 'v').c_str());
  quar_auditentry_add_witness(e, "w");
  __refo_ref(e, 1, "", QUAR_LOCATION);
  EXPECT_EQ(quar_refo_count(e), 2);
  release(e);
  EXPECT_STREQ(quar_auditentry_witness(e, 0), "w") << "one reference left: still alive";
  release(e);
  EXPECT_NO_LEAKS(counts);
}

TEST(AuditEntry, AllocationFailureGivesNull)
{
  quartest::LiveCounts counts;
  quartest::LogCapture log;
  // Set only after the two helpers above exist, so that their own allocations are not the ones
  // that fail.
  quar_memory_fail_after(0);
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "", timeval{0, 0});
  // Switched off right after the call, before the assertions and later tests allocate anything.
  quar_memory_fail_after(-1);
  EXPECT_EQ(e, nullptr);
  EXPECT_NO_LEAKS(counts);
}

} // namespace
