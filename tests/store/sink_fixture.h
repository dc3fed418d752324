// A database of the test's own on the shared server, an audit file, the log,
// and sinks started on them.
#ifndef QUAR_TESTS_STORE_SINK_FIXTURE_H
#define QUAR_TESTS_STORE_SINK_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "store/audit_db.h"
#include "store_test_util.h"
#include "temp_dir.h"

namespace storetest {

class SinkTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(quartest::PgServer::available()) << "PostgreSQL 15 is not installed (scripts/deps.sh)";
    db = test_database();
    ASSERT_TRUE(server().create_database(db)) << db;
    audit = dir.file("events.jsonl");
    append_raw(audit, "");
  }

  quar_store::AuditDbConfig config(const std::string &source = "host-a", size_t batch_rows = 250)
  {
    quar_store::AuditDbConfig c;
    c.conninfo = server().conninfo(db);
    c.audit_path = audit;
    c.source = source;
    c.batch_rows = batch_rows;
    return c;
  }

  quar_store::AuditDbSinkPtr start(const quar_store::AuditDbConfig &c)
  {
    std::string error;
    quar_store::AuditDbSinkPtr sink = quar_store::audit_db_sink_start(c, error);
    EXPECT_TRUE(sink) << error;
    return sink;
  }

  bool wait_rows(long long n, int timeout_ms = 30000)
  {
    return wait_until([&] { return count_rows(db) >= n; }, timeout_ms);
  }

  std::string sql(const std::string &statements)
  {
    bool ok = false;
    std::string out = server().sql(db, statements, &ok);
    EXPECT_TRUE(ok) << statements << "\n" << out;
    return out;
  }

  quartest::LogCapture log;
  quartest::TempDir dir{"quar-db"};
  std::string db, audit;
};

// The byte offset after line n of a file written by append_lines from 0.
inline uint64_t offset_after(long n)
{
  uint64_t at = 0;
  for (long i = 0; i < n; ++i)
    at += audit_line(i).size() + 1;
  return at;
}

} // namespace storetest

#endif // QUAR_TESTS_STORE_SINK_FIXTURE_H
