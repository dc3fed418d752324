// The sink when the database changes under it: tables dropped or altered, a
// position moved by someone else, the audit file cut in place, sessions
// ended by the server, a table locked, rows already there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "sink_fixture.h"
#include "store/audit_db.h"
#include "store/event_schema.h"
#include "store/pg_session.h"

namespace {

using namespace storetest;
using quar_store::AuditDbSinkPtr;

class AuditDbRecovery : public SinkTest {};

// Tables that are missing are made again (at start and after a failure);
// tables that do not fit are refused with what is wrong.
TEST_F(AuditDbRecovery, TablesAreCheckedAtEachConnect)
{
  struct Case {
    const char *name;
    bool restart;       // broken while the sink is stopped (else while it sends)
    const char *breaks;  // the SQL that breaks the schema
    const char *log;     // what the log says then
    bool sends;          // the entries after it reach the table
    long long rows;      // rows at the end (when sent)
  } cases[] = {
      {"event dropped while sending", false, "DROP TABLE quar_event", "the table quar_event was missing; made it again",
       true, 500},
      {"event dropped while stopped", true, "DROP TABLE quar_event", "the table quar_event was missing; made it again",
       true, 500},
      // Without positions the file is sent from its start into the new tables.
      {"both dropped", true, "DROP TABLE quar_event; DROP TABLE quar_source",
       "the table quar_source was missing; made it again", true, 1500},
      {"source dropped, rows kept", true, "DROP TABLE quar_source", "quar_source is missing while quar_event holds rows",
       false, 1000},
      {"a column of another type", true, "ALTER TABLE quar_event ALTER COLUMN device TYPE varchar(40)",
       "quar_event.device is character varying(40), not text", false, 1000},
      {"the key gone", true, "ALTER TABLE quar_event DROP CONSTRAINT quar_event_pkey",
       "quar_event has no unique key on (source_id, seq, time)", false, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sql(storetest::kDropTables);
    ::unlink(audit.c_str());
    ::unlink(quar_store::audit_db_state_path(audit).c_str());
    append_lines(audit, 0, 1000);
    log.clear();
    AuditDbSinkPtr sink = start(config());
    ASSERT_TRUE(wait_rows(1000)) << log.dump();
    if (c.restart)
      quar_store::audit_db_sink_stop(*sink, 1000);
    sql(c.breaks);
    append_lines(audit, 1000, 1500);
    if (c.restart)
      sink = start(config());
    ASSERT_TRUE(log.wait_for(c.log, std::chrono::milliseconds(15000))) << log.dump();
    if (c.sends) {
      ASSERT_TRUE(wait_until([&] { return count_rows(db) == c.rows; }, 20000)) << count_rows(db) << log.dump();
      EXPECT_EQ(counts(db), std::to_string(c.rows) + "|" + std::to_string(c.rows));
      EXPECT_EQ(sql("SELECT max(seq) FROM quar_event"), "1499");
      EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE tablename = 'quar_event'"), "5") << "key and indexes";
      EXPECT_EQ(quar_store::audit_db_sink_status(*sink).state, "connected");
    } else {
      ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).state == "refused"; }, 10000));
      EXPECT_NE(quar_store::audit_db_sink_status(*sink).last_error.find(c.log), std::string::npos)
          << quar_store::audit_db_sink_status(*sink).last_error;
      EXPECT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).pending == 500; }, 5000))
          << "the entries wait in the file: " << quar_store::audit_db_sink_status(*sink).pending;
      EXPECT_EQ(log.count(c.log), 1u) << log.dump();
    }
    quar_store::audit_db_sink_stop(*sink, 0);
  }
}

// Someone else moves the source's position on while a commit of the sink
// waits for the row: the sink's older position must not overwrite it, in a
// pipelined commit and in the one-connection commit of a staged batch.
TEST_F(AuditDbRecovery, AnOlderPositionNeverOverwritesANewerOne)
{
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "pipelined");
    sql(storetest::kDropTables);
    ::unlink(audit.c_str());
    ::unlink(quar_store::audit_db_state_path(audit).c_str());
    append_lines(audit, 0, 1000);
    AuditDbSinkPtr sink = start(config());
    ASSERT_TRUE(wait_rows(1000)) << log.dump();
    if (staged)  // a row of the next batch is there already: the batch goes in staged
      sql("INSERT INTO quar_event (source_id, seq, time, device, classifiers, witnesses, snapshots)"
          " SELECT source_id, 1000, '2026-12-22 00:00:01+00', 'radar-north', '{}', '[]', '[]' FROM quar_source");
    quar_store::PgSession other(-1);
    ASSERT_TRUE(other.connect(server().conninfo(db))) << other.error();
    ASSERT_TRUE(quar_store::PgSession::ok(other.exec("BEGIN")));
    ASSERT_TRUE(quar_store::PgSession::ok(other.exec("SELECT 1 FROM quar_source FOR UPDATE")));
    append_lines(audit, 1000, 2000);
    ASSERT_TRUE(wait_until(
        [&] {
          return server().sql(db, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                  " AND query LIKE '%UPDATE quar_source%'") == "1";
        },
        20000))
        << log.dump();
    ASSERT_TRUE(quar_store::PgSession::ok(other.exec("UPDATE quar_source SET next_seq = 1500, file_offset = " +
                                                     std::to_string(offset_after(1500)))));
    ASSERT_TRUE(quar_store::PgSession::ok(other.exec("COMMIT")));
    ASSERT_TRUE(wait_until([&] { return sql("SELECT next_seq FROM quar_source") == "2000"; }, 20000)) << log.dump();
    ASSERT_TRUE(wait_until([&] { return count_rows(db) >= 1500; }, 20000)) << log.dump();
    EXPECT_EQ(sql("SELECT count(*) FROM quar_event WHERE seq BETWEEN 1001 AND 1499"), "0")
        << "entries before the newer position were sent under an older one\n"
        << log.dump();
    EXPECT_EQ(counts(db, "seq >= 1500"), "500|500");
    quar_store::audit_db_sink_stop(*sink, 0);
  }
}

// copytruncate: the file copied beside itself, then cut to nothing while
// the writer goes on. What the copy holds after the sent position and what
// the file holds from its start reach the database, each once.
TEST_F(AuditDbRecovery, CopyTruncateWhileFollowingSendsEveryLineOnce)
{
  AuditDbSinkPtr sink = start(config("host-a", 2000));
  std::mutex cutting;
  std::atomic<bool> writing{true};
  std::atomic<long> next{0};
  std::thread writer([&] {
    while (writing) {
      {
        std::lock_guard lock(cutting);
        const long from = next;
        append_lines(audit, from, from + 500);
        next = from + 500;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(wait_rows(3000)) << log.dump();
  {
    // The writer is paused for the copy and the cut only: lines written
    // between the two would be in neither file, which is copytruncate's own
    // loss, not the sink's.
    std::lock_guard lock(cutting);
    append_lines(audit, next, next + 20000);  // the sink is behind at the cut
    next = next + 20000;
    std::ifstream in(audit, std::ios::binary);
    std::ofstream out(audit + ".1", std::ios::binary);
    out << in.rdbuf();
    out.close();
    ASSERT_EQ(::truncate(audit.c_str(), 0), 0);
    // The file grows past the sent position again before the sink looks.
    append_lines(audit, next, next + 30000);
    next = next + 30000;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  writing = false;
  writer.join();
  const long total = next;
  ASSERT_TRUE(wait_until([&] { return count_rows(db) >= total; }, 40000)) << count_rows(db) << " of " << total
                                                                          << log.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counts(db), std::to_string(total) + "|" + std::to_string(total));
  EXPECT_EQ(sql("SELECT count(DISTINCT classifiers) FROM quar_event"), std::to_string(total))
      << "every line once";
  EXPECT_EQ(quar_store::audit_db_sink_status(*sink).skipped, 0u) << "no line read half from one content, half from the other";
  EXPECT_TRUE(log.contains("copied to")) << log.dump();
}

// A session the server ends (an operator, a pooler) is a lost connection,
// not a refusal; a refusal's line names the row number, not the row.
TEST_F(AuditDbRecovery, EndedSessionsAreLostAndRefusalsQuoteNoRowText)
{
  append_lines(audit, 0, 1000);
  AuditDbSinkPtr sink = start(config());
  ASSERT_TRUE(wait_rows(1000)) << log.dump();

  quar_store::PgSession locker(-1);
  ASSERT_TRUE(locker.connect(server().conninfo(db)));
  ASSERT_TRUE(quar_store::PgSession::ok(locker.exec("BEGIN")));
  ASSERT_TRUE(quar_store::PgSession::ok(locker.exec("LOCK TABLE quar_event IN ACCESS EXCLUSIVE MODE")));
  append_lines(audit, 1000, 2000);
  ASSERT_TRUE(wait_until(
      [&] {
        return std::atoi(server().sql(db, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'").c_str()) >= 1;
      },
      20000));
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
      " AND pid <> pg_backend_pid() AND pid <> " + std::to_string(PQbackendPID(locker.raw())));
  ASSERT_TRUE(log.wait_for("Audit database unreachable", std::chrono::milliseconds(10000))) << log.dump();
  EXPECT_FALSE(log.contains("refused")) << log.dump();
  ASSERT_TRUE(quar_store::PgSession::ok(locker.exec("ROLLBACK")));
  ASSERT_TRUE(wait_rows(2000)) << log.dump();

  sql("ALTER TABLE quar_event ADD CONSTRAINT no_bad_device CHECK (device <> 'radar-bad-7x')");
  append_lines(audit, 2000, 2010, "radar-bad-7x");
  ASSERT_TRUE(log.wait_for("refused the entries from 2000 on", std::chrono::milliseconds(10000))) << log.dump();
  const std::string line = log.matching("refused the entries").at(0).message;
  EXPECT_NE(line.find("violates check constraint \"no_bad_device\""), std::string::npos) << line;
  EXPECT_NE(line.find("COPY quar_event, line 1"), std::string::npos) << line;
  EXPECT_EQ(line.find("radar-bad-7x"), std::string::npos) << "the row's text is not logged: " << line;
  EXPECT_EQ(line.find("cam-north"), std::string::npos) << line;
  sql("ALTER TABLE quar_event DROP CONSTRAINT no_bad_device");
  ASSERT_TRUE(wait_rows(2010)) << log.dump();
}

// A table locked against writes for a while: the lag and the wait go on growing in the
// status, one line says so, one line when commits come again.
TEST_F(AuditDbRecovery, ALockedTableShowsTheGrowingLagAndIsLoggedOnce)
{
  append_lines(audit, 0, 1000);
  quar_store::AuditDbConfig c = config();
  c.stall_log_ms = 1500;
  AuditDbSinkPtr sink = start(c);
  ASSERT_TRUE(wait_rows(1000)) << log.dump();
  quar_store::PgSession locker(-1);
  ASSERT_TRUE(locker.connect(server().conninfo(db)));
  ASSERT_TRUE(quar_store::PgSession::ok(locker.exec("BEGIN")));
  ASSERT_TRUE(quar_store::PgSession::ok(locker.exec("LOCK TABLE quar_event IN SHARE MODE")));
  const uint64_t committed = quar_store::audit_db_sink_status(*sink).committed;
  append_lines(audit, 1000, 2000);
  ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).pending == 1000; }, 10000));
  append_lines(audit, 2000, 5000);
  ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).pending == 4000; }, 10000))
      << "the pending count grows while a batch waits: " << quar_store::audit_db_sink_status(*sink).pending;
  ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).waiting_ms >= 3000; }, 15000))
      << quar_store::audit_db_sink_status(*sink).waiting_ms;
  quar_store::AuditDbStatus st = quar_store::audit_db_sink_status(*sink);
  EXPECT_EQ(st.committed, committed);
  EXPECT_GT(st.last_commit_ms, 0);
  EXPECT_EQ(log.count("a batch has waited"), 1u) << log.dump();
  EXPECT_EQ(count_rows(db), 1000);
  ASSERT_TRUE(quar_store::PgSession::ok(locker.exec("ROLLBACK")));
  ASSERT_TRUE(wait_rows(5000)) << log.dump();
  EXPECT_TRUE(log.wait_for("committing again", std::chrono::milliseconds(5000))) << log.dump();
  EXPECT_EQ(log.count("a batch has waited"), 1u) << log.dump();
  ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).waiting_ms == 0; }, 5000));
}

// Rows already there (a database restored from an older copy): "sent"
// counts the rows that went in, not the entries read.
TEST_F(AuditDbRecovery, SentCountsOnlyRowsThatWereNotThere)
{
  append_lines(audit, 0, 3000);
  AuditDbSinkPtr sink = start(config());
  ASSERT_TRUE(wait_rows(3000)) << log.dump();
  quar_store::audit_db_sink_stop(*sink, 1000);
  sql("UPDATE quar_source SET next_seq = 0, file_offset = 0");
  ::unlink(quar_store::audit_db_state_path(audit).c_str());
  append_lines(audit, 3000, 3500);
  sink = start(config());
  ASSERT_TRUE(wait_rows(3500)) << log.dump();
  ASSERT_TRUE(wait_until([&] { return quar_store::audit_db_sink_status(*sink).pending == 0; }, 10000));
  EXPECT_EQ(counts(db), "3500|3500");
  EXPECT_EQ(quar_store::audit_db_sink_status(*sink).committed, 500u);
}

// The server's side of every session: keepalives and a user time-out that
// drop a session whose client vanished; what the conninfo sets stays.
TEST_F(AuditDbRecovery, SessionsCarryServerKeepalivesTheConninfoOverrides)
{
  const std::string tcp = "host=127.0.0.1 port=" + std::to_string(server().port()) + " dbname=" + db + " user=postgres";
  struct Case {
    std::string conninfo;
    const char *idle, *interval, *count, *user_timeout;
  } cases[] = {
      {tcp, "10", "5", "3", "30000"},
      {tcp + " options='-c tcp_keepalives_idle=7 -c tcp_user_timeout=0'", "7", "5", "3", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conninfo);
    quar_store::PgSession session(-1);
    ASSERT_TRUE(session.connect(c.conninfo)) << session.error();
    quar_store::PgResult r = session.exec(
        "SELECT current_setting('tcp_keepalives_idle') || '|' || current_setting('tcp_keepalives_interval') || '|' ||"
        " current_setting('tcp_keepalives_count') || '|' || current_setting('tcp_user_timeout')");
    ASSERT_TRUE(quar_store::PgSession::ok(r)) << session.error();
    EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 0)),
              std::string(c.idle) + "|" + c.interval + "|" + c.count + "|" + c.user_timeout);
    EXPECT_GT(session.backend().pid, 0);
  }
}

} // namespace
