// Old days leave the database: with a retention the sink drops the day
// partitions wholly older than it, leaves every other table alone, and goes
// on storing whatever day comes next.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "child_process.h"
#include "quar_run.h"
#include "sink_fixture.h"
#include "store/event_row.h"
#include "store/event_schema.h"

namespace {

using namespace storetest;

// The system clock is used because the result becomes calendar dates, which a steady clock cannot
// give; the same dates are later held against the server's now().
long long wall_now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "YYYY-MM-DD" of the day `days_ago` days before today (UTC).
std::string date_days_ago(int days_ago)
{
  // UTC has no daylight-saving shifts, so taking off whole days of 86,400,000 ms moves the date
  // back by exactly days_ago and keeps the time of day. The product is 64-bit: 40 days are
  // 3,456,000,000 ms, more than a 32-bit int holds.
  return quar_store::event_time_text(wall_now_ms() - static_cast<long long>(days_ago) * 86400000LL, true);
}

std::string partition_of(int days_ago)
{
  std::string name = "quar_event_" + date_days_ago(days_ago);
  // The prefix has no hyphen, so the loop changes just the date: 2026-12-22 ends as
  // quar_event_2026_12_22.
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
}

// Entry i as the writer writes it, on the day `days_ago` days before today.
std::string line_on(long i, int days_ago)
{
  std::string line = audit_line(i);
  // The 8 skips the key, its quotes, the colon and the opening quote of the value, so `at` stands
  // on the first digit of the year.
  const size_t at = line.find("\"time\":\"") + 8;
  // Ten characters replace ten, so the entry keeps its length and the time of day audit_line gave
  // it; just the day moves.
  return line.replace(at, 10, date_days_ago(days_ago));
}

// Numbering runs on from one day to the next, in the order the days are listed. With days 40, 8,
// 3, 1, 0 and 100 per day, entries 0 to 99 fall 40 days ago and 400 to 499 today.
void append_days(const std::string &path, long from, const std::vector<int> &days_ago, long per_day)
{
  std::string text;
  long i = from;
  for (int d : days_ago)
    for (long k = 0; k < per_day; ++k)
      text += line_on(i++, d) + "\n";
  append_raw(path, text);
}

TEST(AuditDbRetentionNames, PartitionDayComesFromTheNamesThisSinkMakes)
{
  // `day` counts days from 1970-01-01, which is therefore 0. The leap day of 2028 is accepted
  // while the same date in 2027 is refused, so the parser has to know the calendar and not just
  // the digit pattern.
  struct Case {
    const char *name;
    bool ok;
    int64_t day;
  } cases[] = {
      {"quar_event_2026_12_22", true, 20809},
      {"quar_event_1970_01_01", true, 0},
      {"quar_event_2028_02_29", true, 21243},
      {"quar_event_2027_02_29", false, 0},  // not a day
      {"quar_event_2026_13_01", false, 0},
      {"quar_event_2026_12_22x", false, 0},
      {"quar_event_2026-12-22", false, 0},
      {"quar_event_archive", false, 0},
      {"other_event_2026_12_22", false, 0},
      {"quar_event_2026_12_2", false, 0},
  };
  for (const Case &c : cases) {
    // Starts at a value no case expects. Were it 0, a parser that returned true without setting
    // the day would pass for 1970-01-01.
    int64_t day = -1;
    EXPECT_EQ(quar_store::schema_partition_day(c.name, day), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(day, c.day) << c.name;
    }
  }
}

class AuditDbRetention : public SinkTest {};

TEST_F(AuditDbRetention, DropsTheDaysPastItKeepsTheRestAndStoresWhatFollows)
{
  const std::vector<int> days{40, 8, 3, 1, 0};
  // Retention 0 keeps all the days. A day goes once its end is past the limit: with 2 days, the
  // partition of 3 days ago ended at the midnight that began the day before yesterday, so no
  // moment of it is within 48 hours of now.
  struct Case {
    int retention_days;
    std::vector<int> kept;  // days ago whose partition stays
  } cases[] = {
      {0, {40, 8, 3, 1, 0}},
      {7, {3, 1, 0}},
      {2, {1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("retention " + std::to_string(c.retention_days) + " days");
    // Each case starts from nothing: tables, audit file, state file and captured log. A state file
    // left over would make the sink resume at the previous case's position, and an old log line
    // would pass for a drop made in this one.
    sql(std::string(storetest::kDropTables) + " DROP TABLE IF EXISTS quar_archive;");
    ::unlink(audit.c_str());
    ::unlink(quar_store::audit_db_state_path(audit).c_str());
    log.clear();
    append_days(audit, 0, days, 100);
    quar_store::AuditDbConfig conf = config();
    conf.retention_days = c.retention_days;
    // Passes come every 300 ms, so a drop happens well inside the 30-second waits below.
    conf.retention_every_ms = 300;
    quar_store::AuditDbSinkPtr sink = start(conf);
    // An operator's own partition of long ago is not the sink's to drop.
    ASSERT_TRUE(wait_until([&] { return server().sql(db, "SELECT to_regclass('quar_event') IS NOT NULL") == "t"; },
                           30000));
    // This can run once the sink has created quar_event, hence the wait before it. The range ended
    // in 2001, past both non-zero retentions, so its survival shows that age alone does not decide
    // a drop.
    sql("CREATE TABLE IF NOT EXISTS quar_archive PARTITION OF quar_event FOR VALUES FROM ('2000-01-01') TO "
        "('2001-01-01')");
    // Source 999 keeps this row's seq 0 apart from the sink's own entry 0. It is the extra row
    // counted in in_kept.
    sql("INSERT INTO quar_event (source_id, seq, time, device, classifiers, witnesses, snapshots)"
        " VALUES (999, 0, '2000-06-01 00:00:00+00', 'radar-archive', '{}', '[]', '[]')");

    std::string want;
    for (int d : c.kept)
      want += (want.empty() ? "" : ",") + partition_of(d);
    want += ",quar_archive";
    // The first sort key is false for day partitions and true for quar_archive, which puts the
    // archive last; by name alone it would come before quar_event_. The day names sort oldest
    // first, the order in which `kept` is listed.
    const std::string list =
        "SELECT string_agg(c.relname, ',' ORDER BY c.relname = 'quar_archive', c.relname)"
        " FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'quar_event'::regclass";
    // A hundred entries per kept day and the archive row: with 7 days of retention, 3 * 100 + 1 =
    // 301.
    const long long in_kept = static_cast<long long>(c.kept.size()) * 100 + 1;
    // Partitions and rows are checked in one condition, because the right set of partitions may
    // exist before all their rows are in.
    ASSERT_TRUE(wait_until([&] { return server().sql(db, list) == want && count_rows(db) == in_kept; }, 30000))
        << server().sql(db, list) << " rows " << count_rows(db) << "\n"
        << log.dump();
    for (int d : days) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), d) != c.kept.end();
      EXPECT_EQ(log.contains("dropped the partition " + partition_of(d)), !kept) << d << " days ago\n" << log.dump();
    }

    // Entries go on: today's, and one of a day just dropped (its partition
    // is made again, not refused).
    append_raw(audit, line_on(10000, 0) + "\n" + line_on(10001, 40) + "\n");
    // (The next pass may drop the old day again: the sink's position tells
    // that both were committed.)
    ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).committed_seq >= 502; }, 30000))
        << log.dump();
    // The file held 500 entries, seq 0 to 499, so today's new line is 500 and the old day's is
    // 501, which makes the committed position 502. Just the first is looked up in the table, since
    // the other's partition may be gone again.
    EXPECT_EQ(server().sql(db, "SELECT count(*) FROM quar_event WHERE seq = 500"), "1");
    EXPECT_EQ(quar_store::audit_db_sink_status(*sink).state, "connected") << quar_store::audit_db_sink_status(*sink).last_error;
    quar_store::audit_db_sink_stop(*sink, 2000);
  }
}

// The option reaches the sink of a running quar.
TEST(AuditDbRetentionProcess, QuarDropsTheDaysPastItsOption)
{
  const std::string db = test_database();
  ASSERT_TRUE(server().create_database(db));
  sim_test::TempDir dir;
  std::string old;
  for (long i = 0; i < 50; ++i)
    old += line_on(i, 30) + "\n";
  // The old entries are in the file before quar starts, so the run has something to drop whatever
  // the simulator sends.
  sim_test::write_file(dir.file("events.jsonl"), old);
  // Port 0 lets the system choose a free port; the simulator's first line of output tells which
  // one it got.
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "1", "--duration", "60"});
  std::optional<std::string> listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  const int port = sim_test::listening_port(*listening);
  ASSERT_GT(port, 0) << *listening;
  sim_test::QuarRun quar(dir, sim_test::radar_section("radar-a", port, "GEO_POSITION = [48.137, 11.575]\n"),
                         {"--audit-db", server().conninfo(db), "--audit-db-retention-days", "10"});
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "dropped the partition " + partition_of(30), 30000))
      << quartest::read_file(quar.log_path);
  // Rows must be present before the next check, which an empty table would satisfy too. The 50 old
  // entries have been dropped by now, so what is waited for comes from the running radar.
  ASSERT_TRUE(wait_until([&] { return server().sql(db, "SELECT count(*) > 0 FROM quar_event") == "t"; }, 30000));
  EXPECT_EQ(server().sql(db, "SELECT count(*) FROM quar_event WHERE time < now() - interval '10 days'"), "0");
  EXPECT_EQ(server().sql(db, "SELECT to_regclass('" + partition_of(30) + "') IS NULL"), "t");
  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(15000, elapsed));
  sim.signal(SIGTERM);
  sim.wait_exit(5000);
}

} // namespace

namespace {

using namespace storetest;

// The SQL blocks of the operator guide's questions on the audit database.
std::vector<std::string> documented_questions()
{
  const std::string guide = quartest::read_file(std::string(QUAR_SOURCE_DIR) + "/docs/OPERATING.md");
  const size_t from = guide.find("### Questions");
  // The section ends at the next second-level heading. A third-level one does not match, because
  // its third character is a hash and not a space.
  const size_t to = guide.find("\n## ", from);
  std::vector<std::string> out;
  // Without the Questions heading `from` is npos, the search finds nothing and the list comes back
  // empty, which the caller's minimum of five questions turns into a failure.
  for (size_t at = guide.find("```sql\n", from); at != std::string::npos && at < to;
       at = guide.find("```sql\n", at)) {
    at += 7;
    const size_t end = guide.find("```", at);
    out.push_back(guide.substr(at, end - at));
    at = end + 3;
  }
  return out;
}

// Entry i as the writer writes it, `ms_ago` before now.
std::string line_at(long i, long long ms_ago)
{
  std::string line = audit_line(i);
  const size_t at = line.find("\"time\":\"") + 8;
  const long long t = wall_now_ms() - ms_ago;
  std::string text = quar_store::event_time_text(t);  // "YYYY-MM-DD HH:MM:SS.mmm+00"
  // Ten characters of date, a T, twelve of time with milliseconds and a Z make 24, exactly the
  // length replaced in the line; the server-style +00 is left off.
  text = text.substr(0, 10) + "T" + text.substr(11, 12) + "Z";
  return line.replace(at, 24, text);
}

class AuditDbQuestions : public SinkTest {};

// Each documented question runs as written on entries of this moment (not
// only on the demo's day and tracks) and finds them.
TEST_F(AuditDbQuestions, EveryDocumentedQueryAnswersOnDataOfToday)
{
  const std::vector<std::string> questions = documented_questions();
  ASSERT_GE(questions.size(), 5u);
  std::string text;
  // Entries lie one second apart, from 600 seconds ago for entry 0 to one second ago for entry
  // 599.
  for (long i = 0; i < 600; ++i)
    text += line_at(i, (600 - i) * 1000LL) + "\n";
  append_raw(audit, text);
  // A picture of a track and an alarm acknowledged, of this moment too.
  auto iso = [](long long ms_ago) {
    const std::string t = quar_store::event_time_text(wall_now_ms() - ms_ago);
    return t.substr(0, 10) + "T" + t.substr(11, 12) + "Z";
  };
  const std::string snapshots = dir.file("snapshots.jsonl"), alarms = dir.file("alarms.jsonl");
  append_raw(snapshots, "{\"outcome\":\"fetched\",\"camera\":\"cam-east\",\"event\":{\"device\":\"radar-north\","
                        "\"id\":\"t1\",\"time\":\"" + iso(10000) + "\",\"time_ms\":" +
                        std::to_string(wall_now_ms() - 10000) + "},\"retry\":0,\"fetched\":\"" + iso(9000) +
                        "\",\"file\":\"cam-east/a.jpg\",\"size\":5,\"tries\":1}\n");
  for (const char *change : {"opened", "acknowledged"})
    append_raw(alarms, std::string("{\"time\":\"") + iso(change[0] == 'o' ? 60000 : 30000) +
                           "\",\"alarm\":\"a1\",\"change\":\"" + change + "\",\"state\":\"" +
                           (change[0] == 'o' ? "active-unacknowledged" : "active-acknowledged") +
                           "\",\"zone\":\"gate\",\"opened_at\":\"" + iso(60000) + "\"}\n");
  quar_store::AuditDbSinkPtr sink = start(config());
  // Three sinks share one database, each with its own log kind and its own file.
  quar_store::AuditDbConfig pictures = config(), alarm_log = config();
  pictures.log = "snapshots";
  pictures.audit_path = snapshots;
  alarm_log.log = "alarms";
  alarm_log.audit_path = alarms;
  quar_store::AuditDbSinkPtr picture_sink = start(pictures), alarm_sink = start(alarm_log);
  ASSERT_TRUE(wait_rows(600)) << log.dump();
  // The two counts are joined as text: one snapshot and two alarm changes read "12".
  ASSERT_TRUE(wait_until([&] { return server().sql(db, "SELECT (SELECT count(*) FROM quar_snapshot)::text ||"
                                                       " (SELECT count(*) FROM quar_alarm_change)") == "12"; },
                         30000))
      << log.dump();
  for (const std::string &q : questions) {
    bool ok = false;
    // The question is cut at its last semicolon, since a statement with one cannot stand as a
    // subquery. Wrapping it in a count gives one number to check whatever columns the question
    // returns.
    const std::string rows = server().sql(db, "SELECT count(*) FROM (" + q.substr(0, q.rfind(';')) + ") AS answer", &ok);
    EXPECT_TRUE(ok) << q << "\n" << rows;
    EXPECT_NE(rows, "0") << "no answer on today's entries:\n" << q;
  }
}

} // namespace
