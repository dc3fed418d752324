// The snapshot log and the alarm log followed into the database beside the
// audit file: each line of either shape stored once, linked to its event;
// each alarm change once, the alarm's state following; each file with its
// own position across a rotation, a torn last line and a stop mid-batch;
// a database of the previous schema upgraded in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cameras/snapshot_log.h"
#include "sink_fixture.h"
#include "store/event_schema.h"
#include "store/pg_session.h"

namespace {

using namespace storetest;
using quar_store::AuditDbSinkPtr;

class AuditDbLogs : public SinkTest {
protected:
  quar_store::AuditDbConfig log_config(const std::string &which, const std::string &path, size_t batch_rows = 250)
  {
    quar_store::AuditDbConfig c = config("host-a", batch_rows);
    c.log = which;
    c.audit_path = path;
    return c;
  }

  // rows|distinct (source_id, seq) of a table.
  std::string table_counts(const std::string &table)
  {
    return server().sql(db, "SELECT count(*) || '|' || count(DISTINCT (source_id, seq)) FROM " + table);
  }
};

// A snapshot request of audit entry i (its device, track and time).
quar_cameras::SnapshotRequest request_of(long i)
{
  const std::string line = audit_line(i);
  quar_cameras::SnapshotRequest r;
  r.device = "radar-north";
  const size_t id = line.find("\"id\":\"") + 6;
  r.id = line.substr(id, 36);
  // audit_line(i) is 2026-12-22 plus i ms.
  r.event_ms = 1797897600000LL + i;
  r.requested_ms = r.event_ms + 5;
  return r;
}

// Alarm i's change as the alarm log writes it.
std::string alarm_change(int alarm, const char *change, const char *state, const std::string &time)
{
  return std::string("{\"time\":\"") + time + "\",\"alarm\":\"a" + std::to_string(alarm) + "\",\"change\":\"" +
         change + "\",\"state\":\"" + state +
         "\",\"zone\":\"gate\",\"severity\":\"high\",\"by\":\"alice\",\"note\":\"\",\"device\":\"radar-north\","
         "\"track\":\"t" + std::to_string(alarm) + "\",\"track_number\":\"7\",\"opened_at\":\"2026-12-22T10:00:00.000Z\","
         "\"opened_lat\":48.1,\"opened_lon\":11.5,\"last_report\":\"" + time + "\",\"lat\":48.1,\"lon\":11.5}";
}

// Every shape of snapshot-log line goes in once: a request's line of
// earlier versions (joined to its event row), a batch listing its requests,
// a batch naming its first, last and tracks, a failure, and an earlier
// version's overflow line naming no request; a torn line is skipped.
TEST_F(AuditDbLogs, SnapshotLinesOfEachShapeAreStoredOnceAndLinkedToTheirEvent)
{
  append_lines(audit, 0, 20);
  quar_cameras::SnapshotOutcome fetched;
  fetched.outcome = "fetched";
  fetched.camera = "cam-north";
  fetched.fetched_ms = request_of(3).event_ms + 40;
  fetched.file = "cam-north/2026-12-22/000000.003.jpg";
  fetched.size = 6713;
  fetched.content_type = "image/jpeg";
  fetched.tries = 1;
  const quar_cameras::SnapshotRequest r3 = request_of(3), r10 = request_of(10), r11 = request_of(11);
  auto request_json = [](const quar_cameras::SnapshotRequest &r) {
    return "{\"device\":\"" + r.device + "\",\"id\":\"" + r.id + "\",\"time\":\"2026-12-22T00:00:00.010Z\",\"time_ms\":" +
           std::to_string(r.event_ms) + ",\"requested\":\"2026-12-22T00:00:00.015Z\",\"retry\":0}";
  };
  struct Case {
    const char *name;
    std::string line;
    const char *outcome, *device;
    std::string track;
    const char *file, *failure;
    int requests;
  } cases[] = {
      {"one request (earlier versions)", quar_cameras::snapshot_log_line(r3, fetched), "fetched", "radar-north", r3.id,
       "cam-north/2026-12-22/000000.003.jpg", nullptr, 1},
      {"a batch listing its requests",
       "{\"outcome\":\"coalesced\",\"camera\":\"cam-east\",\"requests\":2,\"seq\":[5,6],\"events\":[" +
           request_json(r10) + "," + request_json(r11) +
           "],\"fetched\":\"2026-12-22T00:00:00.100Z\",\"file\":\"cam-east/x.jpg\",\"size\":9,\"tries\":1}",
       "coalesced", "radar-north", r10.id, "cam-east/x.jpg", nullptr, 2},
      {"a batch naming first, last and tracks",
       "{\"outcome\":\"fetched\",\"camera\":\"cam-east\",\"requests\":300,\"seq\":[7,306],\"first\":" +
           request_json(r10) + ",\"last\":" + request_json(r11) + ",\"tracks\":[{\"device\":\"radar-north\",\"id\":\"" +
           r10.id + "\"}],\"tracks_complete\":false,\"file\":\"cam-east/y.jpg\",\"size\":10,\"tries\":1}",
       "fetched", "radar-north", r10.id, "cam-east/y.jpg", nullptr, 300},
      {"a failure", [&] {
         quar_cameras::SnapshotOutcome failed;
         failed.camera = "cam-north";
         failed.failure = "timeout";
         failed.tries = 3;
         return quar_cameras::snapshot_log_line(r11, failed);
       }(),
       "failed", "radar-north", r11.id, nullptr, "timeout", 1},
      {"an overflow line naming no request",
       "{\"outcome\":\"coalesced\",\"camera\":\"cam\",\"requests\":7,\"note\":\"requests the camera's queue could "
       "not hold, answered together\",\"file\":\"cam/old.jpg\",\"tries\":1}",
       "coalesced", nullptr, "", "cam/old.jpg", nullptr, 7},
  };
  const std::string snapshots = dir.file("snapshots.jsonl");
  std::string text;
  for (const Case &c : cases)
    text += c.line + "\n";
  append_raw(snapshots, "{\"outcome\":\"fetch\n" + text);  // a torn line first

  AuditDbSinkPtr events = start(config());
  AuditDbSinkPtr pictures = start(log_config("snapshots", snapshots));
  ASSERT_TRUE(wait_rows(20)) << log.dump();
  ASSERT_TRUE(wait_until([&] { return table_counts("quar_snapshot") == "5|5"; }, 30000))
      << table_counts("quar_snapshot") << "\n" << log.dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string where = " FROM quar_snapshot WHERE seq = " + std::to_string(i + 1);
    EXPECT_EQ(server().sql(db, "SELECT outcome || '|' || coalesce(device, '-') || '|' || coalesce(track, '') || '|' ||"
                               " coalesce(file, '-') || '|' || coalesce(failure, '-') || '|' || requests" + where),
              std::string(c.outcome) + "|" + (c.device ? c.device : "-") + "|" + c.track + "|" +
                  (c.file ? c.file : "-") + "|" + (c.failure ? c.failure : "-") + "|" + std::to_string(c.requests));
    EXPECT_EQ(server().sql(db, "SELECT line->>'outcome'" + where), c.outcome) << "the whole line is kept";
  }
  // The request's line finds its event row by the event's identity.
  EXPECT_EQ(server().sql(db, "SELECT e.seq FROM quar_snapshot s JOIN quar_event e ON e.device = s.device AND"
                             " e.track_id = s.track_id AND e.time = s.event_time WHERE s.seq = 1"),
            "3");
  EXPECT_EQ(server().sql(db, "SELECT fetched = '2026-12-22 00:00:00.043+00' FROM quar_snapshot WHERE seq = 1"), "t");
  EXPECT_EQ(server().sql(db, "SELECT count(*) FROM quar_snapshot WHERE tracks @> '[{\"id\": \"" + r10.id + "\"}]'"),
            "3")
      << "the pictures of a track (entries 10 and 11 are one track), by the tracks they answered";
  // One source name, a position per file.
  EXPECT_EQ(server().sql(db, "SELECT string_agg(log || ':' || next_seq, ',' ORDER BY log) FROM quar_source"
                             " WHERE name = 'host-a'"),
            "events:20,snapshots:6");
  EXPECT_EQ(quar_store::audit_db_sink_status(*pictures).log, "snapshots");
  EXPECT_EQ(quar_store::audit_db_sink_status(*pictures).skipped, 1u);
}

// The alarm log: every change once (zone and crossing lines too), the
// alarm's state and its times of acknowledgement and clearing following
// from them, across a rotation (a new file at the path), a torn last line
// completed later, and a sink stopped mid-batch and started again.
TEST_F(AuditDbLogs, AlarmChangesGoInOnceAcrossRotationTornLineAndStop)
{
  const std::string alarms = dir.file("alarms.jsonl");
  std::vector<std::string> lines;
  for (int a = 0; a < 400; ++a) {
    lines.push_back(alarm_change(a, "opened", "active-unacknowledged", "2026-12-22T10:00:00.000Z"));
    if (a % 2 == 0)
      lines.push_back(alarm_change(a, "acknowledged", "active-acknowledged", "2026-12-22T10:00:30.500Z"));
    if (a % 4 == 0)
      lines.push_back(alarm_change(a, "cleared", "closed", "2026-12-22T10:01:00.000Z"));
  }
  lines.push_back("{\"time\":\"2026-12-22T10:02:00.000Z\",\"zone\":\"gate\",\"armed\":false,\"until\":null,\"by\":\"bob\"}");
  lines.push_back("{\"time\":\"2026-12-22T10:02:01.000Z\",\"zone\":\"road\",\"crossing\":\"entered\","
                  "\"device\":\"radar-north\",\"track\":\"t9\",\"track_number\":\"9\",\"lat\":48.1,\"lon\":11.5}");
  const size_t half = lines.size() / 2;
  std::string first, second;
  for (size_t i = 0; i < lines.size(); ++i)
    (i < half ? first : second) += lines[i] + "\n";
  append_raw(alarms, first);

  AuditDbSinkPtr events = start(config());
  AuditDbSinkPtr sink = start(log_config("alarms", alarms, 40));
  // Stopped at once in the middle of the first file.
  ASSERT_TRUE(wait_until([&] { return std::atoll(table_counts("quar_alarm_change").c_str()) >= 80; }, 30000))
      << log.dump();
  quar_store::audit_db_sink_stop(*sink, 0);
  sink = start(log_config("alarms", alarms, 40));
  ASSERT_TRUE(wait_until([&] { return table_counts("quar_alarm_change") == std::to_string(half) + "|" +
                                          std::to_string(half); }, 30000))
      << table_counts("quar_alarm_change") << "\n" << log.dump();

  // Rotated: the old file renamed away, a new one at the path; its last
  // line torn at first, then completed.
  ASSERT_EQ(::rename(alarms.c_str(), (alarms + ".1").c_str()), 0);
  const size_t cut = second.size() - 30;
  append_raw(alarms, second.substr(0, cut));
  ASSERT_TRUE(wait_until([&] { return log.contains("the audit file was replaced"); }, 30000)) << log.dump();
  ASSERT_TRUE(wait_until([&] { return table_counts("quar_alarm_change") == std::to_string(lines.size() - 1) + "|" +
                                          std::to_string(lines.size() - 1); }, 30000))
      << table_counts("quar_alarm_change") << "\n" << log.dump();
  append_raw(alarms, second.substr(cut));
  const std::string all = std::to_string(lines.size()) + "|" + std::to_string(lines.size());
  ASSERT_TRUE(wait_until([&] { return table_counts("quar_alarm_change") == all; }, 30000))
      << table_counts("quar_alarm_change") << "\n" << log.dump();
  EXPECT_EQ(server().sql(db, "SELECT string_agg(kind || ':' || n, ',' ORDER BY kind) FROM (SELECT kind, count(*) AS n"
                             " FROM quar_alarm_change GROUP BY kind) AS k"),
            "alarm:" + std::to_string(lines.size() - 2) + ",crossing:1,zone:1");
  // One row per alarm, in the state of its last change.
  EXPECT_EQ(server().sql(db, "SELECT string_agg(state || ':' || n, ',' ORDER BY state) FROM (SELECT state, count(*)"
                             " AS n FROM quar_alarm GROUP BY state) AS s"),
            "active-acknowledged:100,active-unacknowledged:200,closed:100");
  EXPECT_EQ(server().sql(db, "SELECT count(*) FROM quar_alarm WHERE (acknowledged_at IS NOT NULL) <> (alarm ~ '[02468]$')"
                             " OR acknowledged_at - opened_at <> interval '30.5 s'"
                             " AND acknowledged_at IS NOT NULL"),
            "0");
  EXPECT_EQ(server().sql(db, "SELECT changes FROM quar_alarm WHERE alarm = 'a0'"), "3");
  EXPECT_EQ(server().sql(db, "SELECT actor FROM quar_alarm_change WHERE kind = 'zone'"), "bob");
}

// A database of the previous schema (positions keyed by name alone) is
// upgraded in place: the stored position becomes the audit file's, so its
// entries go on after it, and the other logs get positions of their own.
TEST_F(AuditDbLogs, APreviousSchemaIsUpgradedInPlaceAndItsPositionKept)
{
  {
    quar_store::PgSession session(-1);
    ASSERT_TRUE(session.connect(server().conninfo(db)));
    std::string error;
    ASSERT_TRUE(quar_store::schema_migrate(session, error, 3)) << error;
    ASSERT_TRUE(quar_store::schema_ensure_partition(session, 20809, error)) << error;
  }
  // That version's sink had stored entries 0-99 of another file, then lost it.
  sql("INSERT INTO quar_source (name, next_seq) VALUES ('host-a', 100);"
      "INSERT INTO quar_event (source_id, seq, time, device, classifiers, witnesses, snapshots)"
      " SELECT 1, s, '2026-12-22 10:00:00+00', 'radar-old', '{}', '[]', '[]' FROM generate_series(0, 99) AS s;");
  append_lines(audit, 0, 50);
  const std::string snapshots = dir.file("snapshots.jsonl");
  quar_cameras::SnapshotOutcome failed;
  failed.camera = "cam-north";
  failed.failure = "timeout";
  append_raw(snapshots, quar_cameras::snapshot_log_line(request_of(1), failed) + "\n");

  AuditDbSinkPtr events = start(config());
  AuditDbSinkPtr pictures = start(log_config("snapshots", snapshots));
  ASSERT_TRUE(wait_rows(150)) << log.dump();
  ASSERT_TRUE(wait_until([&] { return table_counts("quar_snapshot") == "1|1"; }, 30000)) << log.dump();
  EXPECT_EQ(server().sql(db, "SELECT string_agg(version::text, ',' ORDER BY version) FROM quar_schema"), "1,2,3,4");
  EXPECT_EQ(counts(db), "150|150");
  EXPECT_EQ(server().sql(db, "SELECT min(seq) || '-' || max(seq) FROM quar_event WHERE device = 'radar-north'"),
            "100-149")
      << "the audit file's entries follow the position stored before the upgrade";
  EXPECT_EQ(server().sql(db, "SELECT string_agg((source_id = 1) || ':' || log || ':' || next_seq, ',' ORDER BY log)"
                             " FROM quar_source WHERE name = 'host-a'"),
            "true:events:150,false:snapshots:1");
}

} // namespace
