// The audit database sink against a real PostgreSQL server: rows equal the
// file's entries, nothing lost or doubled whatever fails in between.
#include <gtest/gtest.h>
#include <jansson.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "store/audit_db.h"
#include "store/event_row.h"
#include "store/event_schema.h"
#include "store/pg_session.h"
#include "store_test_util.h"
#include "temp_dir.h"

namespace {

using namespace storetest;
using quar_store::AuditDbConfig;
using quar_store::AuditDbSinkPtr;

// Gives each test a database and an empty audit file of its own. The sinks are locals of the test
// bodies, so they are destroyed before the log capture and the directory they work with.
class AuditDb : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so a machine without the server
    // reports this one message and not a row of timeouts.
    ASSERT_TRUE(quartest::PgServer::available()) << "PostgreSQL 15 is not installed (scripts/deps.sh)";
    db = test_database();
    ASSERT_TRUE(server().create_database(db, postgis_)) << db;
    audit = dir.file("events.jsonl");
    // The file has to exist before a sink starts: audit_db_sink_start refuses a path it cannot
    // read.
    append_raw(audit, "");
  }

  // A failed start is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value. The caller then gets the null pointer back.
  AuditDbSinkPtr start(const std::string &path, const std::string &source, const std::string &user = "postgres",
                       size_t batch_rows = 2000)
  {
    AuditDbConfig config;
    config.conninfo = server().conninfo(db, user);
    config.audit_path = path;
    config.source = source;
    config.batch_rows = batch_rows;
    std::string error;
    AuditDbSinkPtr sink = quar_store::audit_db_sink_start(config, error);
    EXPECT_TRUE(sink) << error;
    return sink;
  }

  // Returns as soon as at least n rows are there, so it does not notice extra ones. Tests that
  // must rule out doubled rows check counts() afterwards.
  bool wait_rows(long long n, int timeout_ms = 20000)
  {
    return wait_until([&] { return count_rows(db) >= n; }, timeout_ms);
  }

  // Read in SetUp, which runs after the constructors; a derived fixture can therefore change it in
  // its own constructor.
  bool postgis_ = true;
  quartest::LogCapture log;
  quartest::TempDir dir{"quar-db"};
  std::string db, audit;
};

// Field by field: row seq of the source against the line it came from.
void expect_row_is_line(const std::string &db, long long seq, const std::string &line, bool geography = true)
{
  quar_store::EventFields e;
  ASSERT_TRUE(quar_store::event_parse(line.data(), line.size(), e)) << line;
  // One row comes back as text joined with bars. The JSON columns are compared on the server as
  // jsonb, so key order and spacing do not matter, and dollar quoting spares escaping the quotes
  // inside them. A NULL in a joined column makes the whole result NULL, which the size check below
  // catches. The row is found by seq alone, so callers pick a seq that a single source has.
  const std::string sql =
      "SELECT to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') || '|' || device || '|' || type || '|' ||"
      " subtype || '|' || track_id || '|' || (classifiers = $c$" + e.classifiers + "$c$::jsonb) || '|' || (witnesses = $$" + e.witnesses +
      "$$::jsonb) || '|' || (snapshots = $$" + e.snapshots + "$$::jsonb) || '|' || latitude || '|' || longitude || '|' ||"
      " (SELECT count(*) FROM pg_attribute WHERE attrelid = 'quar_event'::regclass AND attnum > 0 AND NOT attisdropped"
      "  AND atttypid IN ('json'::regtype, 'jsonb'::regtype))" +
      (geography ? " || '|' || round(ST_Y(position::geometry)::numeric, 6) || '|' || round(ST_X(position::geometry)::numeric, 6)" : "") +
      " FROM quar_event WHERE seq = " + std::to_string(seq);
  // Six decimals, to match the round(..., 6) that the query applies to the geography. In it ST_Y
  // is the latitude and ST_X the longitude.
  char lat[32], lng[32];
  std::snprintf(lat, sizeof(lat), "%.6f", e.latitude);
  std::snprintf(lng, sizeof(lng), "%.6f", e.longitude);
  std::string got = server().sql(db, sql);
  // Numbers are compared as numbers below; the rest as text.
  std::vector<std::string> parts;
  // Splits at each bar and keeps empty fields, so positions stay fixed: "a||b" gives "a", "" and
  // "b". The last field has no bar after it and ends the loop.
  size_t at = 0;
  for (;;) {
    size_t bar = got.find('|', at);
    parts.push_back(got.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos)
      break;
    at = bar + 1;
  }
  ASSERT_GE(parts.size(), 11u) << got;
  // The first 23 characters are the date and the time to the millisecond; the cut removes the +00,
  // which to_char does not print.
  EXPECT_EQ(parts[0], quar_store::event_time_text(e.time_ms).substr(0, 23)) << seq;
  EXPECT_EQ(parts[1], e.device);
  EXPECT_EQ(parts[2], std::to_string(e.type));
  EXPECT_EQ(parts[3], std::to_string(e.subtype));
  EXPECT_EQ(parts[4], e.track_id);
  EXPECT_EQ(parts[5], "true") << "the classifiers, as jsonb";
  EXPECT_EQ(parts[6], "true") << "witnesses";
  EXPECT_EQ(parts[7], "true") << "snapshots";
  // Compared as numbers because the server's text for a double need not match what this program
  // would print for the same value.
  EXPECT_DOUBLE_EQ(std::stod(parts[8]), e.latitude);
  EXPECT_DOUBLE_EQ(std::stod(parts[9]), e.longitude);
  EXPECT_EQ(parts[10], "3") << "the classifiers stored once: classifiers, witnesses and snapshots are the JSON columns";
  if (geography) {
    ASSERT_EQ(parts.size(), 13u) << got;
    EXPECT_EQ(parts[11], lat);
    EXPECT_EQ(parts[12], lng);
  }
}

TEST_F(AuditDb, RowsEqualTheFileAfterAFloodTornLinesSkippedHalfLinesWaitedFor)
{
  // The index in this vector is the seq the sink should give. The torn line takes index 5001, so
  // later entries sit one higher than their number: entry 11999 is at 12000.
  std::vector<std::string> lines;  // by seq
  for (long i = 0; i < 12000; ++i) {
    lines.push_back(audit_line(i));
    if (i == 5000)
      lines.push_back(audit_line(i).substr(0, 123));  // a torn line, ended by the writer
  }
  std::string text;
  for (const std::string &l : lines)
    text += l + "\n";
  const std::string tail = audit_line(99999);
  // These 200 characters have no newline after them, which is what marks the line as unfinished;
  // the torn line above has one and so counts as a line.
  text += tail.substr(0, 200);  // a line still being written
  append_raw(audit, text);

  AuditDbSinkPtr sink = start(audit, "host-a");
  ASSERT_TRUE(wait_rows(12000)) << log.dump();
  // Leaves time for a doubled or wrongly sent row to arrive before the exact count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counts(db), "12000|12000");
  // 12000 rows reach up to seq 12000 and not 11999, because the skipped line uses up a number. Seq
  // thus stays the line's position in the file.
  EXPECT_EQ(server().sql(db, "SELECT min(seq) || '|' || max(seq) FROM quar_event"), "0|12000");
  EXPECT_EQ(server().sql(db, "SELECT count(*) FROM quar_event WHERE seq = 5001"), "0") << "the torn line";
  // The picks include both neighbours of the gap, 5000 and 5002, where a numbering slip of one
  // would show first.
  for (long long seq : {0LL, 1LL, 4999LL, 5000LL, 5002LL, 7777LL, 12000LL})
    expect_row_is_line(db, seq, lines[static_cast<size_t>(seq)]);

  quar_store::AuditDbStatus st = quar_store::audit_db_sink_status(*sink);
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.committed, 12000u);
  EXPECT_EQ(st.committed_seq, 12001u);
  EXPECT_EQ(st.skipped, 1u);
  // The unfinished line is not counted as waiting.
  EXPECT_EQ(st.pending, 0u);
  EXPECT_TRUE(log.contains("not audit entries")) << log.dump();

  // The half line is sent once it is whole, never before.
  append_raw(audit, tail.substr(200) + "\n");
  // The appended rest completes the line, which becomes row number 12001 and, since the torn line
  // also took a number, has seq 12001 as well.
  ASSERT_TRUE(wait_rows(12001)) << log.dump();
  expect_row_is_line(db, 12001, tail);

  quar_store::audit_db_sink_stop(*sink, 2000);
  EXPECT_TRUE(log.contains("every entry of the audit file is in the database")) << log.dump();

  // The state file beside the audit file: the committed position.
  json_error_t error;
  json_t *state = json_load_file(quar_store::audit_db_state_path(audit).c_str(), 0, &error);
  ASSERT_NE(state, nullptr) << error.text;
  struct stat st_file;
  ASSERT_EQ(::stat(audit.c_str(), &st_file), 0);
  // The offset equals the file's size, so the position is past the last newline and a restart
  // would find nothing to resend. The check below expects the same offset and seq in the
  // database's own record.
  EXPECT_EQ(json_integer_value(json_object_get(state, "offset")), st_file.st_size);
  EXPECT_EQ(json_integer_value(json_object_get(state, "next_seq")), 12002);
  EXPECT_STREQ(json_string_value(json_object_get(state, "source")), "host-a");
  json_decref(state);
  EXPECT_EQ(server().sql(db, "SELECT next_seq || '|' || file_offset FROM quar_source WHERE name = 'host-a'"),
            "12002|" + std::to_string(st_file.st_size));
}

TEST_F(AuditDb, ServerStoppedImmediatelyMidFloodLosesAndDoublesNothing)
{
  std::atomic<bool> writing{true};
  std::atomic<long> written{0};
  // Appends blocks of 2000 entries every 20 ms or so, up to 120000, and goes on while the server
  // is down, so a backlog builds up in the file.
  std::thread writer([&] {
    for (long i = 0; i < 120000 && writing; i += 2000) {
      append_lines(audit, i, i + 2000);
      written = i + 2000;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  AuditDbSinkPtr sink = start(audit, "host-a");
  ASSERT_TRUE(wait_rows(10000)) << log.dump();
  // An immediate stop ends the server's processes without a clean shutdown, so connections break
  // mid-batch and the restart goes through crash recovery. A batch cut off here may or may not
  // have been committed, and the sink has to find out which.
  ASSERT_TRUE(server().stop("immediate"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(log.wait_for("Audit database unreachable", std::chrono::milliseconds(5000))) << log.dump();
  ASSERT_TRUE(server().restart());
  writer.join();
  // Read after the join, when the writer can no longer add to it.
  const long total = written;
  ASSERT_TRUE(wait_rows(total, 40000)) << log.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counts(db), std::to_string(total) + "|" + std::to_string(total));
  // With as many distinct rows as entries, a lowest seq of 0 and a highest of total - 1 leave no
  // room for a gap.
  EXPECT_EQ(server().sql(db, "SELECT min(seq) || '|' || max(seq) FROM quar_event"), "0|" + std::to_string(total - 1));
  EXPECT_TRUE(log.contains("sending again")) << log.dump();
  EXPECT_EQ(log.count("Audit database unreachable"), 1u) << "logged once per state change\n" << log.dump();
  expect_row_is_line(db, total - 1, audit_line(total - 1));
}

TEST_F(AuditDb, RefusedBatchIsLoggedAndRetriedAfterTheGrantIsBack)
{
  bool ok = false;
  // The role owns the database, so the sink can create its tables while connected as that role.
  // Roles belong to the whole server and not to one database, hence the statement is run in
  // "postgres".
  server().sql("postgres", "CREATE ROLE quar_writer LOGIN; ALTER DATABASE " + db + " OWNER TO quar_writer;", &ok);
  ASSERT_TRUE(ok);
  append_lines(audit, 0, 3000);
  AuditDbSinkPtr sink = start(audit, "host-a", "quar_writer");
  ASSERT_TRUE(wait_rows(3000)) << log.dump();

  // PostgreSQL lets even a table's owner lose INSERT. The connection and the other rights stay, so
  // the sink meets a refused batch and not a lost server.
  server().sql(db, "REVOKE INSERT ON quar_event FROM quar_writer;", &ok);
  ASSERT_TRUE(ok);
  append_lines(audit, 3000, 5000);
  ASSERT_TRUE(log.wait_for("refused the entries", std::chrono::milliseconds(5000))) << log.dump();
  EXPECT_TRUE(log.contains("permission denied")) << log.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a retry or two, refused again
  EXPECT_EQ(count_rows(db), 3000);
  EXPECT_EQ(quar_store::audit_db_sink_status(*sink).state, "refused");
  // The 2000 entries appended after the revoke still count as waiting: 5000 in the file less 3000
  // stored.
  EXPECT_EQ(quar_store::audit_db_sink_status(*sink).pending, 2000u);

  server().sql(db, "GRANT INSERT ON quar_event TO quar_writer;", &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(wait_rows(5000, 20000)) << log.dump();
  EXPECT_EQ(counts(db), "5000|5000");
  // Several attempts were refused meanwhile, yet the refusal is logged once.
  EXPECT_EQ(log.count("refused the entries"), 1u) << log.dump();
  EXPECT_TRUE(log.contains("sending again")) << log.dump();
}

TEST_F(AuditDb, TwoHostsIntoOneDatabaseEachResumingOnItsOwn)
{
  const std::string audit_b = dir.file("other.jsonl");
  append_lines(audit, 0, 8000, "radar-a");
  append_lines(audit_b, 0, 6000, "radar-b");
  AuditDbSinkPtr a = start(audit, "site-a:/var/log/quar/events.jsonl");
  AuditDbSinkPtr b = start(audit_b, "site-b:/var/log/quar/events.jsonl");
  // Both files grow at the same time while both sinks read, so their batches interleave in the
  // shared table.
  std::thread more_a([&] { append_lines(audit, 8000, 12000, "radar-a"); });
  std::thread more_b([&] { append_lines(audit_b, 6000, 9000, "radar-b"); });
  more_a.join();
  more_b.join();
  ASSERT_TRUE(wait_rows(21000)) << log.dump();
  const std::string ids = server().sql(db, "SELECT string_agg(source_id::text, ',' ORDER BY name) FROM quar_source");
  // Three characters mean two one-digit ids and a comma, such as "1,2"; positions 0 and 2 are then
  // the ids compared below.
  ASSERT_EQ(ids.size(), 3u) << ids;
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_EQ(counts(db, "device = 'radar-a'"), "12000|12000");
  EXPECT_EQ(counts(db, "device = 'radar-b'"), "9000|9000");
  // One output line per source, each with a single device: no entry was stored under the other
  // host's source.
  EXPECT_EQ(server().sql(db, "SELECT count(DISTINCT device) FROM quar_event GROUP BY source_id ORDER BY 1"), "1\n1");

  // One stops while its host goes on writing; the other is not affected; the
  // first resumes after its own last entry.
  quar_store::audit_db_sink_stop(*a, 1000);
  append_lines(audit, 12000, 15000, "radar-a");
  append_lines(audit_b, 9000, 10000, "radar-b");
  ASSERT_TRUE(wait_until([&] { return counts(db, "device = 'radar-b'") == "10000|10000"; }, 20000));
  EXPECT_EQ(counts(db, "device = 'radar-a'"), "12000|12000");
  a = start(audit, "site-a:/var/log/quar/events.jsonl");
  // 15000 entries of the first host and 10000 of the second.
  ASSERT_TRUE(wait_rows(25000)) << log.dump();
  EXPECT_EQ(counts(db, "device = 'radar-a'"), "15000|15000");
  EXPECT_TRUE(log.contains("resumes at entry 12000")) << log.dump();
}

// A database an older quar made (each earlier schema version, with a row of
// its own) is migrated in place: the rows are kept, the classifiers move to
// their one jsonb column, the indexes and the geography are added.
TEST_F(AuditDb, SchemaOfEachPreviousVersionIsMigratedInPlace)
{
  // The track index tells the two starting schemas apart: version 1 lacks it and version 2 has it.
  // Checking this before the sink starts proves that the table really is the old one.
  struct Case {
    int version;
    const char *indexes_before;
  } cases[] = {{1, "0"}, {2, "1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE("from version " + std::to_string(c.version));
    server().sql(db, storetest::kDropTables);
    ::unlink(audit.c_str());
    ::unlink(quar_store::audit_db_state_path(audit).c_str());
    append_raw(audit, "");
    {
      quar_store::PgSession session(-1);
      ASSERT_TRUE(session.connect(server().conninfo(db)));
      std::string error;
      // The third argument stops the migration at that version, which is how the old schema is
      // made here.
      ASSERT_TRUE(quar_store::schema_migrate(session, error, c.version)) << error;
      EXPECT_EQ(quar_store::schema_version(session), c.version);
      EXPECT_FALSE(quar_store::schema_has_geography(session));
      // Day 20809 is 2026-12-22, the date of the row inserted below; without this partition the
      // insert would have nowhere to go.
      ASSERT_TRUE(quar_store::schema_ensure_partition(session, 20809, error)) << error;
    }
    bool ok = false;
    // The row as that version's sink wrote it: the classifiers' text, and
    // their jsonb made from it by the server.
    server().sql(db,
                 "INSERT INTO quar_source (name, next_seq) VALUES ('old', 1);"
                 "INSERT INTO quar_event (source_id, seq, time, device, classifiers_text, witnesses, snapshots, latitude, longitude)"
                 " VALUES (1, 0, '2026-12-22 10:00:00+00', 'radar-old', '{\"GEO-Pathfinder-trackid\":{\"value\":\"7\"}}',"
                 " '[]', '[]', 48.1, 11.5);",
                 &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(server().sql(db, "SELECT count(*) FROM pg_indexes WHERE indexname = 'quar_event_track'"), c.indexes_before);

    append_lines(audit, 0, 500);
    AuditDbSinkPtr sink = start(audit, "new");
    // 500 new entries and the one old row.
    ASSERT_TRUE(wait_rows(501)) << log.dump();
    EXPECT_EQ(server().sql(db, "SELECT string_agg(version::text, ',' ORDER BY version) FROM quar_schema"), "1,2,3,4");
    EXPECT_EQ(server().sql(db, "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = "
                               "'quar_event' AND indexname LIKE 'quar_event_%'"),
              "quar_event_device,quar_event_pkey,quar_event_position,quar_event_track,quar_event_witnesses");
    // The old row had no position, so its geography can come just from the latitude 48.1 and
    // longitude 11.5 stored with it. Its classifiers were inserted as text and are now read
    // through a jsonb operator.
    EXPECT_EQ(server().sql(db, "SELECT device || '|' || round(ST_Y(position::geometry)::numeric, 1) || '|' ||"
                               " (classifiers->'GEO-Pathfinder-trackid'->>'value') FROM quar_event WHERE source_id = 1"),
              "radar-old|48.1|7")
        << "the old row is kept with its classifiers and gets its geography";
    EXPECT_EQ(server().sql(db, "SELECT count(*) FROM pg_attribute WHERE attrelid = 'quar_event_2026_12_22'::regclass"
                               " AND attname = 'classifiers_text' AND NOT attisdropped"),
              "0")
        << "the partitions lose the text column too";
    // Seq 499 exists for the new source alone; seq 0 would match the old row too.
    expect_row_is_line(db, 499, audit_line(499));
    quar_store::audit_db_sink_stop(*sink, 1000);
  }
}

class AuditDbWithoutPostgis : public AuditDb {
protected:
  AuditDbWithoutPostgis() { postgis_ = false; }
};

TEST_F(AuditDbWithoutPostgis, WorksWithoutTheGeographyColumnAndAddsItOnceInstalled)
{
  append_lines(audit, 0, 3000);
  AuditDbSinkPtr sink = start(audit, "host-a");
  ASSERT_TRUE(wait_rows(3000)) << log.dump();
  EXPECT_EQ(server().sql(db, "SELECT count(*) FROM pg_attribute WHERE attrelid = 'quar_event'::regclass AND attname = 'position'"), "0");
  expect_row_is_line(db, 2999, audit_line(2999), false);
  quar_store::audit_db_sink_stop(*sink, 1000);

  bool ok = false;
  // The extension arrives while no sink runs. The next start finds it and adds the column.
  server().sql(db, "CREATE EXTENSION postgis;", &ok);
  ASSERT_TRUE(ok);
  append_lines(audit, 3000, 4000);
  sink = start(audit, "host-a");
  ASSERT_TRUE(wait_rows(4000)) << log.dump();
  // count(position) leaves out NULLs, so 4000 means that the 3000 rows stored earlier were given a
  // position as well as the new ones.
  EXPECT_EQ(server().sql(db, "SELECT count(position) FROM quar_event"), "4000");
  expect_row_is_line(db, 10, audit_line(10));
  expect_row_is_line(db, 3999, audit_line(3999));
}

// The database's position lost (say, restored from an older copy while the
// rows stayed): the copies that are there already are no-ops.
TEST_F(AuditDb, ResentEntriesAreNoOps)
{
  append_lines(audit, 0, 9000);
  AuditDbSinkPtr sink = start(audit, "host-a");
  ASSERT_TRUE(wait_rows(9000)) << log.dump();
  quar_store::audit_db_sink_stop(*sink, 1000);
  bool ok = false;
  // Moves the recorded position back to about two ninths of the file and removes 101 rows, seq
  // 2000 to 2100. Resending must put those back and leave the others as they are, which shows that
  // existing rows are skipped one by one and not by whole batch.
  server().sql(db, "UPDATE quar_source SET next_seq = 2000, file_offset = (SELECT file_offset FROM quar_source) / 9 * 2;"
                   "DELETE FROM quar_event WHERE seq BETWEEN 2000 AND 2100;", &ok);
  ASSERT_TRUE(ok);
  // The offset is not at a line end now: the file is sent from its start.
  append_lines(audit, 9000, 10000);
  sink = start(audit, "host-a");
  // Waits for the exact figure: the table starts at 8899 rows, and doubled rows would keep the
  // text from matching.
  ASSERT_TRUE(wait_until([&] { return counts(db) == "10000|10000"; }, 20000)) << counts(db) << log.dump();
  // Sending again from the start did not shift the numbering: 10000 lines, next seq 10000.
  EXPECT_EQ(server().sql(db, "SELECT next_seq FROM quar_source"), "10000");
  expect_row_is_line(db, 2050, audit_line(2050));
}

TEST_F(AuditDb, FollowsTheFileWhenItIsReplaced)
{
  append_lines(audit, 0, 1000);
  AuditDbSinkPtr sink = start(audit, "host-a");
  ASSERT_TRUE(wait_rows(1000)) << log.dump();
  // A rename keeps the same file under another name, so the entries added to ".1" go to the file
  // the sink was already reading. The append to the old path then creates a new one.
  ASSERT_EQ(::rename(audit.c_str(), (audit + ".1").c_str()), 0);
  append_lines(audit + ".1", 1000, 1500);  // the writer finishes the old file
  append_lines(audit, 5000, 5700);          // then writes the new one
  ASSERT_TRUE(wait_rows(2200)) << log.dump();
  EXPECT_EQ(counts(db), "2200|2200");
  EXPECT_EQ(server().sql(db, "SELECT min(seq) || '|' || max(seq) FROM quar_event"), "0|2199");
  expect_row_is_line(db, 1499, audit_line(1499));
  // Seq runs on across files: the old one ended at 1499, so the new file's first line, entry 5000,
  // gets 1500.
  expect_row_is_line(db, 1500, audit_line(5000));
  EXPECT_TRUE(log.contains("the audit file was replaced")) << log.dump();
}

// A run of zero bytes longer than any entry (what a crash can leave): one
// skipped line, never held in memory whole.
TEST_F(AuditDb, DamageLongerThanAnyEntryIsSkipped)
{
  append_lines(audit, 0, 100);
  // 70 MiB of zeros, 73,400,320 bytes, closed by one newline, so that the damage and the entry
  // after it are separate lines.
  append_raw(audit, std::string(70u << 20, '\0') + "\n");
  append_lines(audit, 100, 200);
  {
    // Nothing answers at this address, so the count comes from reading the file alone: 100
    // entries, the damaged line and 100 more make 201.
    quar_store::AuditDbConfig config;
    config.conninfo = "host=127.0.0.1 port=1 dbname=quar connect_timeout=2";
    config.audit_path = audit;
    std::string error;
    AuditDbSinkPtr away = quar_store::audit_db_sink_start(config, error);
    ASSERT_TRUE(away) << error;
    ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*away).pending == 201; }, 5000))
        << "the damage counts as one line: " << quar_store::audit_db_sink_status(*away).pending;
  }
  ::unlink(quar_store::audit_db_state_path(audit).c_str());
  AuditDbSinkPtr sink = start(audit, "host-a");
  ASSERT_TRUE(wait_rows(200, 30000)) << log.dump();
  EXPECT_EQ(counts(db), "200|200");
  // The damaged line takes seq 100, so the entries after it run from 101 to 200.
  EXPECT_EQ(server().sql(db, "SELECT min(seq) || '|' || max(seq) FROM quar_event WHERE seq > 99"), "101|200");
  EXPECT_TRUE(log.contains("bytes at offset")) << log.dump();
  EXPECT_EQ(quar_store::audit_db_sink_status(*sink).skipped, 1u);
}

// Two processes that were given one source name: the second waits until
// the first has gone, then goes on after the first one's last entry.
TEST_F(AuditDb, OneSourceNameTwiceTheSecondWaits)
{
  const std::string audit_b = dir.file("other.jsonl");
  append_lines(audit, 0, 2000, "radar-a");
  append_lines(audit_b, 0, 1000, "radar-b");
  AuditDbSinkPtr a = start(audit, "same");
  ASSERT_TRUE(wait_rows(2000)) << log.dump();
  // The second sink has a file of its own but the same source name, and its 1000 entries must stay
  // out while the first holds the name.
  AuditDbSinkPtr b = start(audit_b, "same");
  ASSERT_TRUE(log.wait_for("another process sends as source 'same'", std::chrono::milliseconds(5000))) << log.dump();
  EXPECT_EQ(count_rows(db), 2000);
  quar_store::audit_db_sink_stop(*a, 1000);
  ASSERT_TRUE(wait_rows(3000, 20000)) << log.dump();
  EXPECT_EQ(counts(db), "3000|3000");
  EXPECT_EQ(server().sql(db, "SELECT min(seq) || '|' || max(seq) FROM quar_event WHERE device = 'radar-b'"), "2000|2999");
}

// No server: the entries wait in the file; the state change is logged
// once however many retries; the lag is shown at the stop.
TEST(AuditDbUnreachable, WaitsLogsOnceAndShowsTheLagAtStop)
{
  quartest::LogCapture log;
  quartest::TempDir dir{"quar-db"};
  const std::string audit = dir.file("events.jsonl");
  append_lines(audit, 0, 250);
  AuditDbConfig config;
  config.conninfo = "host=127.0.0.1 port=1 dbname=quar user=nobody connect_timeout=2";
  config.audit_path = audit;
  std::string error;
  AuditDbSinkPtr sink = quar_store::audit_db_sink_start(config, error);
  ASSERT_TRUE(sink) << error;
  ASSERT_TRUE(log.wait_for("Audit database unreachable", std::chrono::milliseconds(3000))) << log.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // retries after 1 s and 2 s
  EXPECT_EQ(log.count("Audit database unreachable"), 1u) << log.dump();
  quar_store::AuditDbStatus st = quar_store::audit_db_sink_status(*sink);
  EXPECT_EQ(st.state, "unreachable");
  EXPECT_FALSE(st.connected);
  // The backlog is counted from the file, so it is known without ever having reached a server.
  EXPECT_EQ(st.pending, 250u);
  EXPECT_NE(st.source.find(":" + audit), std::string::npos) << st.source;  // HOST:/path
  auto started = std::chrono::steady_clock::now();
  // The stop may take up to 5 seconds to send what is left, but with no connection there is
  // nothing to wait for, and it has to return in under 2.
  quar_store::audit_db_sink_stop(*sink, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "no drain without a server";
  EXPECT_TRUE(log.contains("250 entries are not in the database yet")) << log.dump();
}

// A server that takes the connection and never answers: the stop does not
// wait for the connect's time-out.
TEST(AuditDbUnreachable, StopCutsAConnectThatGetsNoAnswer)
{
  quartest::LogCapture log;
  quartest::TempDir dir{"quar-db"};
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The address was zeroed, so the port is 0 and the system picks a free one; getsockname below
  // writes it back into addr for the connection string.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  // The kernel completes connections to a listening socket by itself, up to the backlog. As accept
  // is not called, the client connects and then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  AuditDbConfig config;
  // A connect time-out of 20 seconds is far above the 1 second allowed below, so a quick stop
  // cannot be the time-out running out.
  config.conninfo = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " dbname=quar connect_timeout=20";
  config.audit_path = dir.file("events.jsonl");
  append_lines(config.audit_path, 0, 10);
  std::string error;
  AuditDbSinkPtr sink = quar_store::audit_db_sink_start(config, error);
  ASSERT_TRUE(sink) << error;
  // Gives the sink time to be inside the connect, the wait that the stop has to break off.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  quar_store::audit_db_sink_stop(*sink, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(log.contains("10 entries are not in the database yet")) << log.dump();
  ::close(listener);
}

TEST(AuditDbStart, RefusesAPasswordAndAnUnreadableFile)
{
  quartest::TempDir dir{"quar-db"};
  AuditDbConfig config;
  config.conninfo = "dbname=quar password=s3cret";
  config.audit_path = dir.file("events.jsonl");
  // The file exists and is readable, so the refusal can come just from the connection string.
  append_raw(config.audit_path, "");
  std::string error;
  EXPECT_FALSE(quar_store::audit_db_sink_start(config, error));
  EXPECT_NE(error.find("password"), std::string::npos) << error;
  // The message may name the setting but must not repeat its value, since errors end up in logs.
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  config.conninfo = "dbname=quar";
  config.audit_path = dir.file("missing.jsonl");
  // Cleared so that the check below cannot pass or fail on the first refusal's text.
  error.clear();
  // Start does not need a reachable server, as the tests above show, so the null result here is
  // due to the missing file, and the error has to name it.
  EXPECT_FALSE(quar_store::audit_db_sink_start(config, error));
  EXPECT_NE(error.find("missing.jsonl"), std::string::npos) << error;
}

} // namespace
