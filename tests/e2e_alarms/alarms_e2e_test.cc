// Alarms through the real program: the simulator's targets (or a replay of
// hand-made reports) in zones drawn around them, quar with its zones file,
// the alarm log beside the audit file and the console's commands. A target
// opens one alarm after the zone's sightings and clears once it left; coming
// back after the hold opens a new one; a second target opens its own;
// acknowledging by the console, by its user; a disarmed zone opens none
// and re-arms by itself; alarms survive a reload, a rotation and a restart.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "alarm_test_util.h"

namespace {

using alarm_test::alarm_lines;
using alarm_test::changes;
using alarm_test::collection;
using alarm_test::count_change;
using alarm_test::field_zone;
using alarm_test::kAt;
using alarm_test::number;
using control_test::eventually;
using control_test::quar_x;
using control_test::Sim;
using sim_test::json_text;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;
using sim_test::wait_for_text;

// The audit events of one track identity, in order.
std::vector<const json_t *> events_of_track(const sim_test::AuditEvents &audit, const std::string &track)
{
  std::vector<const json_t *> out;
  for (const sim_test::Json &e : audit.events)
    if (json_text(e.get(), "id") == track)
      out.push_back(e.get());
  return out;
}

double event_lat(const json_t *event) { return std::atof(sim_test::classifier_value(event, "GEO-lat").c_str()); }

// The options of a run whose tracks are lost after lost_s and whose alarms
// hold hold_s.
std::vector<std::string> alarm_options(const TempDir &dir, const std::string &lost_s = "1",
                                       const std::string &hold_s = "1")
{
  return {"--zones", dir.file("zones.geojson"), "--track-lost-after", lost_s, "--alarm-hold", hold_s};
}

// A target that enters a small zone, leaves it for longer than the hold,
// comes back and leaves again: two alarms, each opened by the zone's
// min_sightings-th report inside, each cleared once the target was out for
// the hold.
TEST(Alarms, ATargetOpensOneAlarmPerVisitAfterItsSightingsAndClearsOnceItLeft)
{
  TempDir dir;
  // The gate: north of the radar, about 1 nautical mile out.
  sim_test::write_file(dir.file("zones.geojson"),
                       collection({alarm_test::rectangle("gate", "alarm", 48.150, 11.570, 48.160, 11.580,
                                                         ",\"severity\":\"critical\",\"min_sightings\":4")}));
  std::string replay = alarm_test::ragll();
  for (int i = 0; i < 6; ++i)
    replay += alarm_test::rattm(7, 1.00 + 0.01 * i, 0.0);  // inside, 1 report every 100 ms
  for (int i = 0; i < 20; ++i)
    replay += alarm_test::rattm(7, 1.00, 180.0);          // outside for 2 s: longer than the hold
  for (int i = 0; i < 6; ++i)
    replay += alarm_test::rattm(7, 1.10 + 0.01 * i, 0.0);  // back inside
  for (int i = 0; i < 60; ++i)
    replay += alarm_test::rattm(7, 1.00, 180.0);
  sim_test::write_file(dir.file("replay.nmea"), replay);
  Sim sim({"--replay", dir.file("replay.nmea"), "--interval", "100"});
  ASSERT_NE(sim.port, 0);
  QuarRun quar(dir, radar_section("radar-north", sim.port, kAt), alarm_options(dir, "5", "1"));
  const std::string log = dir.file("alarms.jsonl");  // beside the audit file

  ASSERT_TRUE(eventually([&] { return count_change(log, "cleared") >= 2; }, 20000))
      << read_file(log) << read_file(quar.log_path);
  sim.process.signal(SIGTERM);  // no second replay

  const std::vector<sim_test::Json> lines = alarm_lines(log);
  const std::vector<const json_t *> opened = changes(lines, "opened"), cleared = changes(lines, "cleared");
  ASSERT_EQ(opened.size(), 2u) << read_file(log);
  ASSERT_EQ(cleared.size(), 2u) << read_file(log);
  const std::string track = json_text(opened[0], "track");
  EXPECT_EQ(json_text(opened[1], "track"), track) << "one target";
  EXPECT_NE(json_text(opened[0], "alarm"), json_text(opened[1], "alarm")) << "a new alarm for the new visit";

  // Each opened by the 4th report inside: the 4th and the 30th of the track.
  const sim_test::AuditEvents audit = sim_test::read_audit(quar.events_path);
  const std::vector<const json_t *> events = events_of_track(audit, track);
  ASSERT_GE(events.size(), 30u);
  EXPECT_NEAR(number(opened[0], "opened_lat"), event_lat(events[3]), 1e-6);
  EXPECT_NEAR(number(opened[1], "opened_lat"), event_lat(events[29]), 1e-6);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json_text(opened[i], "zone"), "gate");
    EXPECT_EQ(json_text(opened[i], "severity"), "critical");
    EXPECT_EQ(json_text(opened[i], "state"), "active-unacknowledged");
    EXPECT_EQ(json_text(opened[i], "device"), "radar-north");
    EXPECT_EQ(json_text(opened[i], "track_number"), "7");
    EXPECT_EQ(json_text(cleared[i], "alarm"), json_text(opened[i], "alarm"));
    EXPECT_EQ(json_text(cleared[i], "state"), "cleared-unacknowledged");
    EXPECT_EQ(json_text(cleared[i], "by"), "quar");
  }
  // The first cleared before the target came back.
  size_t first_cleared = 0, second_opened = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].get() == cleared[0])
      first_cleared = i;
    if (lines[i].get() == opened[1])
      second_opened = i;
  }
  EXPECT_LT(first_cleared, second_opened);
  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
}

// Two targets: two alarms, each its own; acknowledged by the console's
// user with a note; lost, the acknowledged one closes and the other stays
// listed until acknowledged.
TEST(Alarms, TwoTargetsOpenTwoAlarmsThatTheConsoleAcknowledges)
{
  TempDir dir;
  sim_test::write_file(dir.file("zones.geojson"), collection({field_zone(",\"min_sightings\":5")}));
  Sim sim({"--targets", "2", "--interval", "100", "--seed", "3"});
  ASSERT_NE(sim.port, 0);
  QuarRun quar(dir, radar_section("radar-north", sim.port, kAt), alarm_options(dir));
  const std::string log = dir.file("alarms.jsonl");
  ASSERT_TRUE(eventually([&] { return count_change(log, "opened") >= 2; }, 15000))
      << read_file(log) << read_file(quar.log_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // no third while they stay inside

  const std::vector<sim_test::Json> lines = alarm_lines(log);
  const std::vector<const json_t *> opened = changes(lines, "opened");
  ASSERT_EQ(opened.size(), 2u) << read_file(log);
  EXPECT_NE(json_text(opened[0], "track"), json_text(opened[1], "track"));
  const sim_test::AuditEvents audit = sim_test::read_audit(quar.events_path);
  for (const json_t *o : opened) {
    const std::vector<const json_t *> events = events_of_track(audit, json_text(o, "track"));
    ASSERT_GE(events.size(), 5u);
    EXPECT_NEAR(number(o, "opened_lat"), event_lat(events[4]), 1e-6) << "opened by its 5th report";
  }
  const std::string first = json_text(opened[0], "alarm"), second = json_text(opened[1], "alarm");

  quartest::ProcessResult list = quar_x(quar.control_path, {"alarm list"});
  EXPECT_EQ(list.status, 0) << list.err;
  for (const json_t *o : opened) {
    const std::vector<std::string> row = alarm_test::row_of(list.out, json_text(o, "alarm"));
    ASSERT_GE(row.size(), 6u) << list.out;
    EXPECT_EQ(std::vector<std::string>(row.begin() + 1, row.begin() + 6),
              (std::vector<std::string>{"field", "high", "active-unacknowledged", json_text(o, "track_number"),
                                        "radar-north"}))
        << list.out;
  }
  EXPECT_NE(list.out.find("2 open, 0 closed shown"), std::string::npos) << list.out;

  const std::string user = alarm_test::user_name();
  struct Ack {
    std::string command;
    int status;
    std::string out;
  } acks[] = {
      {"alarm ack " + first + " seen on the gate camera", 0,
       "Alarm " + first + " acknowledged by " + user + ": active-acknowledged\n"},
      {"alarm ack " + first, 1, "Not acknowledged: alarm " + first + " is already acknowledged\n"},
      {"alarm ack 01a2d7d8-0000-7000-8000-000000000000", 1,
       "Not acknowledged: no alarm 01a2d7d8-0000-7000-8000-000000000000\n"},
  };
  for (const Ack &a : acks) {
    SCOPED_TRACE(a.command);
    quartest::ProcessResult r = quar_x(quar.control_path, {a.command});
    EXPECT_EQ(r.status, a.status) << r.out << r.err;
    EXPECT_EQ(r.out, a.out);
  }
  ASSERT_TRUE(eventually([&] { return count_change(log, "acknowledged", first) == 1; }, 2000));
  const std::vector<sim_test::Json> acked = alarm_lines(log);
  for (const json_t *line : changes(acked, "acknowledged")) {
    EXPECT_EQ(json_text(line, "by"), user);
    EXPECT_EQ(json_text(line, "note"), "seen on the gate camera");
  }

  // The radar goes away: both tracks are lost, both alarms clear.
  sim.process.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return count_change(log, "cleared", second) == 1; }, 10000)) << read_file(log);
  EXPECT_EQ(alarm_test::count_state(log, "cleared-unacknowledged", second), 1u) << read_file(log);
  ASSERT_TRUE(eventually([&] { return alarm_test::count_state(log, "closed", first) == 1; }, 2000)) << read_file(log);
  list = quar_x(quar.control_path, {"alarm list"});
  EXPECT_EQ(alarm_test::row_of(list.out, second).at(3), "cleared-unacknowledged") << list.out;
  EXPECT_EQ(alarm_test::row_of(list.out, first).at(3), "closed") << list.out;

  quartest::ProcessResult ack = quar_x(quar.control_path, {"alarm ack " + second});
  EXPECT_EQ(ack.status, 0) << ack.out;
  EXPECT_EQ(ack.out, "Alarm " + second + " acknowledged by " + user + ": closed\n");
  EXPECT_NE(quar_x(quar.control_path, {"alarm list"}).out.find("0 open, 2 closed shown"), std::string::npos);
  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
}

// A zone disarmed from the console for a time opens no alarm for targets
// inside it; when the time runs out it re-arms by itself and they do.
TEST(Alarms, ADisarmedZoneOpensNoneAndReArmsAfterItsTime)
{
  TempDir dir;
  sim_test::write_file(dir.file("zones.geojson"), collection({field_zone(",\"min_sightings\":2")}));
  const int port = alarm_test::unused_port();
  ASSERT_NE(port, 0);
  QuarRun quar(dir, radar_section("radar-north", port, kAt), alarm_options(dir));
  const std::string log = dir.file("alarms.jsonl");
  ASSERT_TRUE(wait_for_text(quar.log_path, "Device 'radar-north' started", 10000)) << read_file(quar.log_path);
  const std::string user = alarm_test::user_name();

  quartest::ProcessResult arm = quar_x(quar.control_path, {"zone arm field off 8", "zone list"});
  ASSERT_EQ(arm.status, 0) << arm.out << arm.err;
  EXPECT_EQ(arm.out.rfind("Zone field disarmed by " + user + " until ", 0), 0u) << arm.out;
  EXPECT_NE(arm.out.find("\nfield  alarm  no     off      "), std::string::npos) << arm.out;

  Sim sim({"--targets", "2", "--interval", "100"}, port);
  ASSERT_TRUE(eventually([&] { return sim_test::count_lines(quar.events_path) >= 10; }, 10000))
      << read_file(quar.log_path);
  // Reports inside, while disarmed: none.
  EXPECT_FALSE(wait_for_text(log, "\"armed\":true", 0));
  EXPECT_EQ(count_change(log, "opened"), 0u) << read_file(log);

  ASSERT_TRUE(wait_for_text(log, "\"armed\":true", 12000)) << read_file(log);
  ASSERT_TRUE(eventually([&] { return count_change(log, "opened") >= 2; }, 5000)) << read_file(log);
  const std::vector<sim_test::Json> lines = alarm_lines(log);
  ASSERT_GE(lines.size(), 4u);
  // The operator's setting first; its end by the rules; alarms only for
  // reports after it ended, though reports came before.
  const json_t *setting = lines[0].get();
  EXPECT_EQ(json_text(setting, "zone"), "field");
  EXPECT_TRUE(json_is_false(json_object_get(setting, "armed"))) << read_file(log);
  EXPECT_EQ(json_text(setting, "by"), user);
  const std::string until = json_text(setting, "until");
  size_t rearmed = 0;
  for (const sim_test::Json &line : lines)
    if (json_is_true(json_object_get(line.get(), "armed"))) {
      ++rearmed;
      EXPECT_EQ(json_text(line.get(), "by"), "quar");
    }
  EXPECT_EQ(rearmed, 1u) << read_file(log);
  for (const json_t *o : changes(lines, "opened"))
    EXPECT_GE(json_text(o, "opened_at"), until) << read_file(log);
  size_t before = 0;
  for (const sim_test::Json &e : sim_test::read_audit(quar.events_path).events)
    before += json_text(e.get(), "time") < until;
  EXPECT_GE(before, 10u) << "reports inside while it was disarmed";
  EXPECT_NE(quar_x(quar.control_path, {"zone list"}).out.find("\nfield  alarm  yes    -        -      2"),
            std::string::npos);

  // Refused settings.
  struct Refused {
    std::string command;
    std::string out;
  } refused[] = {
      {"zone arm nowhere on", "Not changed: no zone 'nowhere'\n"},
      {"zone arm field off soon", "'soon' is not a number of seconds (0: until changed)\n"},
  };
  for (const Refused &r : refused) {
    quartest::ProcessResult got = quar_x(quar.control_path, {r.command});
    EXPECT_EQ(got.status, 1) << r.command;
    EXPECT_EQ(got.out, r.out);
  }
  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
}

// An operator's action is recorded with the console peer's user, not the
// user quar runs as: quar runs as root with the group nogroup, the console
// attaches as nobody (a member of that group).
TEST(Alarms, ActionsAreRecordedWithTheConsolePeersUser)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  sim_test::write_file(dir.file("zones.geojson"), collection({field_zone()}));
  sim_test::write_file(dir.file("devices.ini"), radar_section("radar-north", alarm_test::unused_port(), kAt));
  sim_test::ChildProcess quar({"/usr/bin/setpriv", "--regid=65534", "--clear-groups", QUAR_BINARY, "-M",
                               QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a", dir.file("events.jsonl"), "-l",
                               dir.file("quar.log"), "--control", dir.file("control"), "--zones",
                               dir.file("zones.geojson")},
                              dir.file("quar.stderr"), false);
  ASSERT_TRUE(wait_for_text(dir.file("quar.log"), "Control socket at", 10000)) << read_file(dir.file("quar.log"));
  quartest::ProcessSpec how;
  how.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUAR_BINARY, "--control",
              dir.file("control"), "-x", "zone arm field off 60"};
  quartest::ProcessResult r = quartest::run_process(how);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Zone field disarmed by nobody until ", 0), 0u) << r.out;
  ASSERT_TRUE(wait_for_text(dir.file("alarms.jsonl"), "\"by\":\"nobody\"", 2000)) << read_file(dir.file("alarms.jsonl"));
  quar.signal(SIGTERM);
  EXPECT_TRUE(quar.wait_exit(5000));
}

// An open alarm stays the one alarm across a reload (also one refused for
// a zones file with an error, and one whose zones file vanished), is
// carried into a rotated alarm log, and is restored at a restart: listed
// once, and cleared when its track is not seen again.
TEST(Alarms, SurviveAReloadARotationAndARestart)
{
  TempDir dir;
  const std::string zones = dir.file("zones.geojson"), log = dir.file("alarms.jsonl");
  const std::string sound = collection({field_zone(",\"min_sightings\":3")});
  sim_test::write_file(zones, sound);
  Sim sim({"--targets", "1", "--interval", "100"});
  ASSERT_NE(sim.port, 0);
  const std::string devices = radar_section("radar-north", sim.port, kAt);
  std::string id;
  {
    QuarRun quar(dir, devices, alarm_options(dir, "1", "1"));
    ASSERT_TRUE(eventually([&] { return count_change(log, "opened") == 1; }, 15000)) << read_file(quar.log_path);
    id = json_text(changes(alarm_lines(log), "opened")[0], "alarm");

    quartest::ProcessResult reload = quar_x(quar.control_path, {"core reload"});
    EXPECT_EQ(reload.status, 0) << reload.out;
    EXPECT_EQ(reload.out, "Reloaded: added -; removed -; changed -; unchanged radar-north; zones 1\n");

    struct Step {
      const char *name;
      std::string zones;  // "" : the file removed
      int status;
      std::string said;
    } steps[] = {
        {"an unknown kind", collection({alarm_test::rectangle("field", "alarms", 47.9, 11.3, 48.4, 11.9)}), 1,
         "reload refused, the running devices and the zones in force stay: " + zones + ": 1 error\n" + zones +
             ": feature 1 'field': "},
        {"the file vanished", "", 0, zones + ": cannot be read (No such file or directory); the zones in force stay"},
    };
    for (const Step &s : steps) {
      SCOPED_TRACE(s.name);
      if (s.zones.empty())
        ::unlink(zones.c_str());
      else
        sim_test::write_file(zones, s.zones);
      quartest::ProcessResult r = quar_x(quar.control_path, {"core reload"});
      EXPECT_EQ(r.status, s.status) << r.out;
      EXPECT_NE(r.out.find(s.said), std::string::npos) << r.out;
      quartest::ProcessResult z = quar_x(quar.control_path, {"zone list"});
      EXPECT_NE(z.out.find("\nfield  alarm  yes    -        -      1\n1 zones\n"), std::string::npos) << z.out;
    }
    // SIGHUP with an error: refused as well, and logged.
    sim_test::write_file(zones, collection({alarm_test::rectangle("field", "alarm", 47.9, 11.3, 48.4, 11.9,
                                                                  ",\"severity\":\"dire\"")}));
    quar.process.signal(SIGHUP);
    EXPECT_TRUE(wait_for_text(quar.log_path, "Reload refused, the running devices and the zones in force stay: " + zones,
                              5000))
        << read_file(quar.log_path);
    sim_test::write_file(zones, sound);

    // The target went on all along: still its one alarm.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count_change(log, "opened"), 1u) << read_file(log);
    EXPECT_EQ(count_change(log, "cleared"), 0u) << read_file(log);

    // Rotation: the new file gets the open alarm again.
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    quar.process.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_text(log, "\"change\":\"carried\"", 5000)) << read_file(quar.log_path);
    EXPECT_EQ(count_change(log, "carried", id), 1u);

    long long elapsed = 0;
    EXPECT_TRUE(quar.terminate(5000, elapsed));
    EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
  }

  // A restart: restored from the (new) alarm log, listed once; its track's
  // identity does not come back, so it clears after the hold.
  QuarRun again(dir, devices, alarm_options(dir, "1", "1"));
  ASSERT_TRUE(wait_for_text(again.log_path, "Alarms: 1 open alarms restored from " + log, 10000))
      << read_file(again.log_path);
  quartest::ProcessResult list = quar_x(again.control_path, {"alarm list"});
  size_t listed = 0;
  for (size_t at = list.out.find(id); at != std::string::npos; at = list.out.find(id, at + 1))
    ++listed;
  EXPECT_EQ(listed, 1u) << list.out;
  ASSERT_TRUE(eventually([&] { return count_change(log, "cleared", id) == 1; }, 10000)) << read_file(log);
  EXPECT_EQ(count_change(log + ".1", "opened", id) + count_change(log, "opened", id), 1u);
  EXPECT_EQ(count_change(log, "opened"), 1u) << "the target, under its new identity, opened one new alarm\n"
                                             << read_file(log);
  long long elapsed = 0;
  EXPECT_TRUE(again.terminate(5000, elapsed));
  EXPECT_TRUE(again.process.exited_with(0)) << read_file(again.log_path);
}

} // namespace
