// The source's lock after a connection that vanished without a word: a
// session of ours the server still holds is ended (in the same run and
// after a restart); a session of another process is left alone and named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cut_relay.h"
#include "sink_fixture.h"
#include "store/audit_db.h"
#include "store/event_schema.h"
#include "store/pg_session.h"

namespace {

using namespace storetest;
using quar_store::AuditDbSinkPtr;

class AuditDbSessions : public SinkTest {};

// The relay cuts the client's side of every connection and keeps the
// server's side open and silent, so the server keeps the sessions (and the
// source's lock) as it does when the path drops every packet.
TEST_F(AuditDbSessions, OwnSessionsLeftOnTheServerAreEnded)
{
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same run");
    sql(storetest::kDropTables);
    ::unlink(audit.c_str());
    ::unlink(quar_store::audit_db_state_path(audit).c_str());
    log.clear();
    CutRelay relay(server().port());
    ASSERT_GT(relay.port(), 0);
    quar_store::AuditDbConfig c = config();
    c.conninfo = "host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=" + db + " user=postgres";
    append_lines(audit, 0, 1000);
    AuditDbSinkPtr sink = start(c);
    ASSERT_TRUE(wait_rows(1000)) << log.dump();
    relay.cut();
    const std::string ghosts =
        sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'quar'");
    EXPECT_EQ(ghosts, std::to_string(c.lanes + 1)) << "the server still holds every session";
    if (restart) {
      quar_store::audit_db_sink_stop(*sink, 0);
      sink = start(c);
    }
    append_lines(audit, 1000, 2000);
    ASSERT_TRUE(wait_rows(2000, 30000)) << log.dump();
    EXPECT_EQ(counts(db), "2000|2000");
    EXPECT_TRUE(log.contains("ended server session")) << log.dump();
    EXPECT_FALSE(log.contains("another process")) << log.dump();
    EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'quar'"),
              std::to_string(c.lanes + 1))
        << "only the sessions in use are left";
    quar_store::audit_db_sink_stop(*sink, 1000);
  }
}

// Another process holds the source: it is not ended; the refusal names it.
TEST_F(AuditDbSessions, AnotherLiveHolderIsNamedAndLeftAlone)
{
  append_lines(audit, 0, 500);
  AuditDbSinkPtr sink = start(config());
  ASSERT_TRUE(wait_rows(500)) << log.dump();
  quar_store::audit_db_sink_stop(*sink, 1000);
  const std::string source_id = sql("SELECT source_id FROM quar_source WHERE name = 'host-a'");
  quar_store::PgSession other(-1);
  ASSERT_TRUE(other.connect(server().conninfo(db) + " application_name=intruder"));
  ASSERT_TRUE(quar_store::PgSession::ok(
      other.exec("SELECT pg_advisory_lock(" + std::to_string(quar_store::kLockClass) + ", " + source_id + ")")));
  append_lines(audit, 500, 800);
  sink = start(config());
  ASSERT_TRUE(log.wait_for("another process sends as source 'host-a'", std::chrono::milliseconds(10000))) << log.dump();
  const std::string line = log.matching("another process sends").at(0).message;
  EXPECT_NE(line.find("server session " + std::to_string(other.backend().pid)), std::string::npos) << line;
  EXPECT_NE(line.find("application 'intruder'"), std::string::npos) << line;
  EXPECT_NE(line.find("client the local socket"), std::string::npos) << line;
  EXPECT_NE(line.find("connected since 20"), std::string::npos) << line;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(quar_store::PgSession::ok(other.exec("SELECT 1"))) << "the other process's session is left alone";
  EXPECT_FALSE(log.contains("ended server session")) << log.dump();
  EXPECT_EQ(count_rows(db), 500);
  other.close();
  ASSERT_TRUE(wait_rows(800, 40000)) << log.dump();
}

} // namespace
