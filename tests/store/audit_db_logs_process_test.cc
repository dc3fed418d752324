// quar following its snapshot log and alarm log into the database: a
// scenario's targets standing in a zone (an alarm each) and a fake camera
// answering every event; both logs rotated (rename and SIGHUP), then quar
// killed mid-batch and started again: every line of every file once.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "child_process.h"
#include "quar_run.h"
#include "store/alarm_row.h"
#include "store/snapshot_line.h"
#include "store_test_util.h"

namespace {

using namespace storetest;

// The lines of the files that make rows (a line torn by the kill makes none).
long long snapshot_rows_in(const std::vector<std::string> &paths)
{
  long long n = 0;
  for (const std::string &path : paths)
    for (const std::string &line : quartest::split_lines(quartest::read_file(path))) {
      // The store's own parser decides what counts, so the expected number follows the same rule
      // as the rows. The record is declared inside the loop, so no line inherits fields from the
      // one before.
      quar_store::SnapshotLogRecord r;
      n += quar_store::snapshot_line_parse(line, r) ? 1 : 0;
    }
  return n;
}

// The same count for the alarm log. It asks the converter that builds a row's text whether the
// line yields one; the text itself is thrown away and only the result is added up.
long long alarm_rows_in(const std::vector<std::string> &paths)
{
  long long n = 0;
  for (const std::string &path : paths)
    for (const std::string &line : quartest::split_lines(quartest::read_file(path))) {
      std::string row;
      n += quar_store::alarm_append_copy_row(row, 1, 0, line.data(), line.size()) ? 1 : 0;
    }
  return n;
}

// A failed query gives -1, which neither reaches a minimum nor equals a count of lines, so the
// polls below simply go on until the query works.
long long rows_of(const std::string &db, const std::string &table)
{
  bool ok = false;
  const std::string text = server().sql(db, "SELECT count(*) FROM " + table, &ok);
  return ok ? std::atoll(text.c_str()) : -1;
}

TEST(AuditDbLogsProcess, SnapshotsAndAlarmsOnceAcrossRotationAndAKill)
{
  const std::string db = test_database();
  ASSERT_TRUE(server().create_database(db));
  quartest::TempDir dir;
  // Targets standing in a zone of one sighting: an alarm each at its first report.
  std::string targets;
  // The offsets keep all twelve inside the zone below: the last, i = 11, stands at 48.1389,
  // 11.5752, within 48.1374 to 48.1396 and 11.5725 to 11.5770.
  for (int i = 0; i < 12; ++i) {
    char t[120];
    std::snprintf(t, sizeof(t), "%s{\"name\": \"t%d\", \"waypoints\": [[%.4f, %.4f]]}", i ? "," : "", i,
                  48.1378 + 0.0001 * i, 11.5730 + 0.0002 * i);
    targets += t;
  }
  quartest::write_file(dir.file("scene.json"), "{\"radar\": {\"position\": [48.137, 11.575]}, \"interval_ms\": 100,"
                                               " \"targets\": [" + targets + "]}");
  // GeoJSON puts longitude first, the reverse of the scenario's waypoints, and its ring ends on
  // the point it began with.
  quartest::write_file(dir.file("zones.geojson"),
                       R"({"type": "FeatureCollection", "features": [{"type": "Feature",
                           "properties": {"name": "field", "kind": "alarm", "min_sightings": 1},
                           "geometry": {"type": "Polygon", "coordinates": [[[11.5725, 48.1374], [11.5770, 48.1374],
                             [11.5770, 48.1396], [11.5725, 48.1396], [11.5725, 48.1374]]]}}]})");
  // Port 0 lets the system pick a free port, so the line read next is the only way to learn which
  // one to put in the device configuration.
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir.file("scene.json")});
  auto listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  auto camera = std::make_unique<sim_test::ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", FAKE_CAMERA, "--listen", "127.0.0.1:0", "--counts",
                               dir.file("camera-counts")},
      dir.file("camera.stderr"));
  auto camera_line = camera->read_line(10000);
  ASSERT_TRUE(camera_line) << quartest::read_file(dir.file("camera.stderr"));
  const std::string devices =
      sim_test::radar_section("radar-field", sim_test::listening_port(*listening),
                              "GEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = [\"cam-a\"]\n") +
      "[cam-a]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1:" +
      std::to_string(sim_test::listening_port(*camera_line)) + "/snapshot.jpg\nMIN_INTERVAL_MS = 0\n\n";
  const std::string snaps = dir.file("snaps"), snapshots = snaps + "/snapshots.jsonl",
                    alarms = dir.file("alarms.jsonl");
  // Both runs get these same arguments. The second continues the first one's work only because the
  // source name, the database and the log paths are unchanged.
  const std::vector<std::string> args{"--audit-db", server().conninfo(db), "--audit-db-source", "field-host",
                                      "-s", snaps, "--zones", dir.file("zones.geojson")};
  {
    sim_test::QuarRun first(dir, devices, args);
    // Rows from both logs must be stored before the rotation, so that it happens while each file
    // is already being followed.
    ASSERT_TRUE(wait_until([&] { return rows_of(db, "quar_snapshot") >= 5 && rows_of(db, "quar_alarm_change") >= 1; },
                           30000))
        << quartest::read_file(first.log_path);
    // Both logs rotated: renamed away, reopened by their paths.
    ASSERT_EQ(::rename(snapshots.c_str(), (snapshots + ".1").c_str()), 0);
    ASSERT_EQ(::rename(alarms.c_str(), (alarms + ".1").c_str()), 0);
    // The signal comes after both renames: sent earlier, it could make quar reopen the old file,
    // which the rename would then carry away with quar still writing to it.
    first.process.signal(SIGHUP);
    // Lines at the original paths show that the logs were reopened, so the kill comes with an old
    // and a new file of each.
    ASSERT_TRUE(sim_test::wait_for_lines(snapshots, 3, 20000)) << quartest::read_file(first.log_path);
    ASSERT_TRUE(sim_test::wait_for_lines(alarms, 1, 20000)) << quartest::read_file(first.log_path);
    // Killed while the lines go on.
    first.process.signal(SIGKILL);
    // SIGKILL can't be caught, so nothing is flushed or finished on the way out. The exit is
    // awaited so that two instances never share the directory.
    ASSERT_TRUE(first.process.wait_exit(5000));
  }
  {
    sim_test::QuarRun second(dir, devices, args);
    ASSERT_TRUE(sim_test::wait_for_text(second.log_path, "Audit database (snapshots log): connected", 15000))
        << quartest::read_file(second.log_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The radar stops; the database catches up with the files.
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait_exit(5000));
    // Camera answers may still be written after the radar has gone. The counts below are a fixed
    // target only once the file stops growing.
    sim_test::wait_until_quiet(snapshots, 1500, 30000);
    const std::vector<std::string> snapshot_files{snapshots + ".1", snapshots},
        alarm_files{alarms + ".1", alarms};
    // Rows are compared with the lines of the renamed and the current file together. A missing
    // line leaves the table short and a repeated one makes it too long, and either way the wait
    // runs out.
    ASSERT_TRUE(wait_until([&] { return rows_of(db, "quar_snapshot") == snapshot_rows_in(snapshot_files) &&
                                        rows_of(db, "quar_alarm_change") == alarm_rows_in(alarm_files); },
                           45000))
        << rows_of(db, "quar_snapshot") << " snapshot rows for " << snapshot_rows_in(snapshot_files) << " lines, "
        << rows_of(db, "quar_alarm_change") << " alarm rows for " << alarm_rows_in(alarm_files) << " lines\n"
        << quartest::read_file(second.log_path);
    // The status has a line per followed file, each caught up.
    std::string status;
    EXPECT_TRUE(wait_until(
        [&] {
          sim_test::ChildProcess ask({QUAR_BINARY, "--control", second.control_path, "-x", "status"},
                                     dir.file("status.stderr"));
          // Each attempt starts empty, so the three lines must come from one answer; the last one
          // stays for the failure message.
          status.clear();
          while (auto line = ask.read_line(5000))
            status += *line + "\n";
          ask.wait_exit(5000);
          return status.find("\nDatabase: connected, 0 entries pending") != std::string::npos &&
                 status.find("\nDatabase, snapshots log: connected, 0 lines pending") != std::string::npos &&
                 status.find("\nDatabase, alarms log: connected, 0 lines pending") != std::string::npos;
        },
        20000))
        << status;
    long long elapsed = 0;
    ASSERT_TRUE(second.terminate(15000, elapsed));
  }
  camera.reset();
  // Without lines in the current file, the comparison above would have covered the renamed one
  // alone.
  EXPECT_GT(snapshot_rows_in({snapshots}), 0);
  // Equal totals could hide one line lost and another doubled, so the pairs of source and sequence
  // number must also be distinct.
  for (const char *table : {"quar_snapshot", "quar_alarm_change"})
    EXPECT_EQ(server().sql(db, std::string("SELECT count(*) = count(DISTINCT (source_id, seq)) FROM ") + table), "t")
        << table;
  EXPECT_EQ(server().sql(db, "SELECT count(*) FROM quar_snapshot WHERE camera <> 'cam-a' OR device <> 'radar-field'"),
            "0");
  // Each alarm once in quar_alarm, open, in the zone.
  EXPECT_EQ(server().sql(db, "SELECT count(*) = count(DISTINCT alarm) AND bool_and(zone = 'field') FROM quar_alarm"),
            "t");
  // The three logs share one source name but have a row each; the sort by log fixes the order of
  // the joined text.
  EXPECT_EQ(server().sql(db, "SELECT string_agg(log, ',' ORDER BY log) FROM quar_source WHERE name = 'field-host'"),
            "alarms,events,snapshots");
}

} // namespace
