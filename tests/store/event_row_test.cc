// Audit lines decoded into event rows, their COPY text, and the connection
// string rules, without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/event_row.h"
#include "store/pg_session.h"

namespace {

using quar_store::EventFields;

const std::string kLine =
    R"({"time":"2026-12-22T15:04:05.123Z","device":"radar-north","type":3,"subtype":81,)"
    R"("id":"6F1C2A10-E2B4-11F1-8000-0A1B2C3D4E5F","classifiers":{"EVENT-SOURCE":{"value":"sensor"},)"
    R"("GEO-target":{"value":"target","inited_at":"1798107364226","created":"1798107365230"},)"
    R"("GEO-lat":{"value":"48.148436"},"GEO-lng":{"value":"11.594790"},"GEO-Pathfinder-trackid":{"value":"1"},)"
    R"("message":{"text":""}},"witnesses":["cam-north","cam-east"],)"
    R"("snapshots":[{"device":"cam-north","retry":0},{"device":"cam-east","retry":0}]})";

TEST(EventRow, DecodesEveryFieldOfAWriterLine)
{
  EventFields e;
  ASSERT_TRUE(quar_store::event_parse(kLine.data(), kLine.size(), e));
  EXPECT_EQ(quar_store::event_time_text(e.time_ms), "2026-12-22 15:04:05.123+00");
  EXPECT_EQ(e.device, "radar-north");
  EXPECT_TRUE(e.has_type && e.has_subtype);
  EXPECT_EQ(e.type, 3);
  EXPECT_EQ(e.subtype, 81);
  EXPECT_EQ(e.track_id, "6f1c2a10-e2b4-11f1-8000-0a1b2c3d4e5f");
  EXPECT_EQ(e.classifiers.substr(0, 34), R"({"EVENT-SOURCE":{"value":"sensor"})");
  EXPECT_NE(e.classifiers.find(R"("message":{"text":""}})"), std::string::npos);
  EXPECT_EQ(e.witnesses, R"(["cam-north","cam-east"])");
  EXPECT_EQ(e.snapshots, R"([{"device":"cam-north","retry":0},{"device":"cam-east","retry":0}])");
  ASSERT_TRUE(e.has_position);
  EXPECT_DOUBLE_EQ(e.latitude, 48.148436);
  EXPECT_DOUBLE_EQ(e.longitude, 11.59479);
  EXPECT_EQ(quar_store::event_day(e.time_ms), 20809);  // 2026-12-22
}

TEST(EventRow, KeepsClassifierOrderAndRepeatedKeysAsWritten)
{
  const std::string line = R"({"time":"2026-01-01T00:00:00.000Z","device":"d","classifiers":{"b":1,"a":{"x":[1,2]},"b":2}})";
  EventFields e;
  ASSERT_TRUE(quar_store::event_parse(line.data(), line.size(), e));
  EXPECT_EQ(e.classifiers, R"({"b":1,"a":{"x":[1,2]},"b":2})");
  EXPECT_EQ(e.witnesses, "[]");
  EXPECT_EQ(e.snapshots, "[]");
  EXPECT_FALSE(e.has_type);
  EXPECT_TRUE(e.track_id.empty());
  EXPECT_FALSE(e.has_position);
}

// Lines that are not one entry: never a row.
TEST(EventRow, RefusesWhatIsNotOneEntry)
{
  const std::vector<std::string> bad = {
      "",
      "not json",
      kLine.substr(0, kLine.size() / 2),  // torn in the middle
      kLine.substr(0, kLine.size() - 1),  // torn before the last brace
      R"(["time","device"])",
      R"({"device":"d"})",                                            // no time
      R"({"time":"2026-12-22T15:04:05.123Z"})",                       // no device
      R"({"time":"2026-02-29T00:00:00Z","device":"d"})",              // not a leap year
      R"({"time":"2026-13-01T00:00:00Z","device":"d"})",              // month 13
      R"({"time":"2026-04-31T00:00:00Z","device":"d"})",              // April 31
      R"({"time":"2026-01-01T24:00:00Z","device":"d"})",              // hour 24
      R"({"time":"2026-01-01T00:00:00+01:00","device":"d"})",         // not UTC
      R"({"time":"2026-01-01T00:00:00.Z","device":"d"})",             // no fraction digits
      R"({"time":1798107364226,"device":"d"})",                      // not a text
      kLine + "x",                                                    // trailing garbage
  };
  for (const std::string &line : bad) {
    EventFields e;
    EXPECT_FALSE(quar_store::event_parse(line.data(), line.size(), e)) << line;
  }
}

TEST(EventRow, LeavesOutWhatDoesNotFitItsColumn)
{
  const std::string line = R"({"time":"2024-02-29T23:59:59.5Z","device":"d","type":99999999999,"subtype":"81",)"
                           R"("id":"not-a-uuid","classifiers":{"GEO-lat":{"value":"north"},"GEO-lng":{"value":"1"}}})";
  EventFields e;
  ASSERT_TRUE(quar_store::event_parse(line.data(), line.size(), e));
  EXPECT_EQ(quar_store::event_time_text(e.time_ms), "2024-02-29 23:59:59.500+00");
  EXPECT_FALSE(e.has_type);     // beyond 32 bits
  EXPECT_FALSE(e.has_subtype);  // a text
  EXPECT_TRUE(e.track_id.empty());
  EXPECT_FALSE(e.has_position);
}

TEST(EventRow, PositionFromNumbersOrTexts)
{
  const std::string line =
      R"({"time":"2026-01-01T00:00:00Z","device":"d","classifiers":{"GEO-lat":{"value":-33.5},"GEO-lng":{"value":"+180.15"}}})";
  EventFields e;
  ASSERT_TRUE(quar_store::event_parse(line.data(), line.size(), e));
  ASSERT_TRUE(e.has_position);
  EXPECT_DOUBLE_EQ(e.latitude, -33.5);
  EXPECT_DOUBLE_EQ(e.longitude, 180.15);
}

// A torn write that ran into the next entry: the whole entry is found.
TEST(EventRow, SalvagesTheEntryAfterATornPart)
{
  const std::string torn = kLine.substr(0, 100) + kLine;
  EventFields e;
  EXPECT_FALSE(quar_store::event_parse(torn.data(), torn.size(), e));
  const size_t at = quar_store::event_salvage_offset(torn.data(), torn.size());
  ASSERT_EQ(at, 100u);
  EXPECT_EQ(quar_store::event_salvage_offset(kLine.data(), kLine.size() / 2), std::string::npos);
  const std::string garbage = "xx{\"time\":\"zz\"}";
  EXPECT_EQ(quar_store::event_salvage_offset(garbage.data(), garbage.size()), std::string::npos);
}

TEST(EventRow, CopyTextEscapesTabsNewlinesAndBackslashes)
{
  const std::string line =
      "{\"time\":\"2026-01-01T00:00:00Z\",\"device\":\"a\\tb\\nc\\\\d\\u00e9\",\"classifiers\":{\"m\":\"x\\\\y\"}}";
  EventFields e;
  ASSERT_TRUE(quar_store::event_parse(line.data(), line.size(), e));
  EXPECT_EQ(e.device, "a\tb\nc\\d\xc3\xa9");
  std::string row;
  quar_store::event_append_copy_row(row, 7, 42, e);
  EXPECT_EQ(row, "7\t42\t2026-01-01 00:00:00.000+00\ta\\tb\\nc\\\\d\xc3\xa9\t\\N\t\\N\t\\N\t{\"m\":\"x\\\\\\\\y\"}\t[]\t[]\t\\N\t\\N\n");
}

TEST(EventRow, TimesBeforeAndAfterTheEpoch)
{
  struct Case {
    const char *text;
    const char *shown;
    int64_t day;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01 00:00:00.000+00", 0},
      {"1969-12-31T23:59:59.999Z", "1969-12-31 23:59:59.999+00", -1},
      {"2000-02-29T12:00:00Z", "2000-02-29 12:00:00.000+00", 11016},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00.000+00", -719162},
  };
  for (const Case &c : cases) {
    const std::string line = std::string("{\"time\":\"") + c.text + "\",\"device\":\"d\"}";
    EventFields e;
    ASSERT_TRUE(quar_store::event_parse(line.data(), line.size(), e)) << c.text;
    EXPECT_EQ(quar_store::event_time_text(e.time_ms), c.shown);
    EXPECT_EQ(quar_store::event_day(e.time_ms), c.day) << c.text;
  }
}

TEST(Conninfo, RefusesPasswordsAndUnreadableStrings)
{
  struct Case {
    const char *conninfo;
    bool ok;
  } cases[] = {
      {"host=127.0.0.1 port=5432 dbname=quar user=quar_writer", true},
      {"postgresql://quar_writer@127.0.0.1:5432/quar", true},
      {"service=quar", true},
      {"dbname=quar passfile=/etc/quar/pgpass", true},
      {"dbname=quar password=", true},  // empty: none
      {"dbname=quar password=s3cret", false},
      {"postgresql://quar_writer:s3cret@127.0.0.1/quar", false},
      {"postgresql://127.0.0.1/quar?password=s3cret", false},
      {"dbname='unterminated", false},
      {"nosuchkey=1", false},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_EQ(quar_store::pg_conninfo_check(c.conninfo, error), c.ok) << c.conninfo << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
  }
}

TEST(Conninfo, ShownWithoutThePassword)
{
  const std::string shown = quar_store::pg_conninfo_shown("host=db.example port=5433 dbname=quar user=w password=s3cret");
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("host=db.example"), std::string::npos) << shown;
  EXPECT_NE(shown.find("dbname=quar"), std::string::npos) << shown;
  EXPECT_EQ(quar_store::pg_conninfo_shown("postgresql://w:s3cret@h/quar").find("s3cret"), std::string::npos);
}

} // namespace
