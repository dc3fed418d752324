// Pointing cameras through the real program: the simulated radar's targets
// raise alarms in zones that name the camera, quar points the fake ONVIF
// camera at them (checked against PostGIS's ST_Azimuth), follows a moving
// one, picks between alarms, obeys the operator and goes home; a refused
// password or clock is reported once and not retried in a loop, and a
// camera that never answers holds up no one.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alarm_test_util.h"
#include "cameras/ptz_config.h"
#include "cameras/ptz_geometry.h"
#include "child_process.h"
#include "fake_onvif_camera.h"
#include "pg_server.h"
#include "quar_run.h"

namespace {

using quartest::TempDir;
using sim_test::ChildProcess;
using sim_test::QuarRun;

// One line of the fake camera's request log.
struct Logged {
  long long ms = 0;
  std::string operation, result, preset;
  bool has_position = false, moving = false;
  double pan = 0, tilt = 0, zoom = 0;
};

long long iso_ms(const std::string &iso)
{
  struct tm tm {};
  int ms = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

std::vector<Logged> camera_log(const std::string &path, const std::string &operation = "")
{
  std::vector<Logged> out;
  for (const std::string &line : quartest::split_lines(quartest::read_file(path))) {
    json_error_t error;
    json_t *j = json_loads(line.c_str(), 0, &error);
    if (!j)
      continue;
    Logged l;
    l.ms = iso_ms(json_string_value(json_object_get(j, "time")) ?: "");
    l.operation = json_string_value(json_object_get(j, "operation")) ?: "";
    l.result = json_string_value(json_object_get(j, "result")) ?: "";
    l.preset = json_string_value(json_object_get(j, "preset")) ?: "";
    l.moving = json_is_true(json_object_get(j, "moving"));
    if (json_t *p = json_object_get(j, "position")) {
      l.has_position = true;
      l.pan = json_number_value(json_object_get(p, "pan"));
      l.tilt = json_number_value(json_object_get(p, "tilt"));
      l.zoom = json_number_value(json_object_get(p, "zoom"));
    }
    json_decref(j);
    if (operation.empty() || l.operation == operation)
      out.push_back(l);
  }
  return out;
}

template <typename Fn> bool wait_for(Fn done, int timeout_ms)
{
  const long long deadline = sim_test::now_ms() + timeout_ms;
  while (!done()) {
    if (sim_test::now_ms() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// What an attached console prints for one command.
std::string console(const QuarRun &quar, const std::string &command)
{
  ChildProcess run({QUAR_BINARY, "--control", quar.control_path, "-x", command});
  std::string out;
  while (auto line = run.read_line(10000))
    out += *line + "\n";
  run.wait_exit(10000);
  return out;
}

size_t count_text(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

double angle_between(double a, double b)
{
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

std::string coordinate(double v)
{
  char text[40];
  std::snprintf(text, sizeof text, "%.7f", v);
  return text;
}

std::string at(double lat, double lon) { return "[" + coordinate(lat) + ", " + coordinate(lon) + "]"; }

// The camera of these tests, and its mapping as quar reads it.
constexpr double kCamLat = 48.1362, kCamLon = 11.5738;

quar_cameras::PtzConfig cam_mapping()
{
  quar_cameras::PtzConfig c;
  c.has_position = true;
  c.lat = kCamLat;
  c.lon = kCamLon;
  c.height_m = 6;
  c.pan_north_deg = 120;
  return c;
}

// A fake ONVIF camera of its own folder (its log is the folder's).
struct Cam {
  TempDir dir;
  std::unique_ptr<onvif_test::FakeOnvifCamera> fake;
  Cam(const std::string &password_file, const std::vector<std::string> &extra)
  {
    fake = std::make_unique<onvif_test::FakeOnvifCamera>(dir, password_file, extra);
  }
  std::vector<Logged> log(const std::string &operation = "") const { return camera_log(fake->log_path(), operation); }
};

class PtzWire : public ::testing::Test {
 protected:
  void SetUp() override
  {
    pw_ = dir_.file("pw");
    quartest::write_file(pw_, "right-password\n");
    ::chmod(pw_.c_str(), 0600);
  }
  // The radar's section, its snapshots going to cameras.
  std::string radar(int port, const std::string &cameras) const
  {
    return sim_test::radar_section("radar-north", port,
                                   alarm_test::kAt +
                                       (cameras.empty() ? "" : "ASSOCIATED_DEVICES = [" + cameras + "]\n"));
  }
  std::string camera(const std::string &name, const Cam &cam, const std::string &extra = "",
                     const std::string &password_file = "") const
  {
    return "[" + name + "]\ninterface = Camera\nSNAPSHOT_URL = " + cam.fake->url("/snapshot.jpg") +
           "\nONVIF_URL = " + cam.fake->url() + "\nUSERNAME = operator\nPASSWORD_FILE = " +
           (password_file.empty() ? pw_ : password_file) + "\nGEO_POSITION = " + at(kCamLat, kCamLon) +
           "\nHEIGHT_M = 6\nPAN_NORTH_DEG = 120\nMIN_INTERVAL_MS = 0\n" + extra + "\n";
  }
  // A scenario of targets (their JSON), played in real time.
  std::unique_ptr<ChildProcess> simulate(const std::string &targets, int &port)
  {
    quartest::write_file(dir_.file("scenario.json"), "{\"radar\": {\"position\": [48.137, 11.575]}, \"targets\": [" +
                                                         targets + "]}\n");
    auto sim = std::make_unique<ChildProcess>(std::vector<std::string>{
        SIM_BINARY, "--listen", "127.0.0.1:0", "--scenario", dir_.file("scenario.json"), "--interval", "250",
        "--duration", "120"});
    port = 0;
    if (auto first = sim->read_line(10000))
      port = sim_test::listening_port(*first);
    return sim;
  }
  std::string zones(const std::vector<std::string> &features)
  {
    const std::string path = dir_.file("zones.geojson");
    quartest::write_file(path, alarm_test::collection(features));
    return path;
  }
  TempDir dir_;
  std::string pw_;
};

// The azimuths from the camera to each place, by PostGIS on geography.
std::vector<double> postgis_azimuths(const std::vector<std::pair<double, double>> &places, std::string &error)
{
  quartest::PgServer pg;
  if (!pg.start(error) || !pg.create_database("oracle", true)) {
    error += " (PostgreSQL with PostGIS did not start)";
    return {};
  }
  std::string sql;
  char row[256];
  for (const auto &[lat, lon] : places) {
    std::snprintf(row, sizeof row,
                  "SELECT degrees(ST_Azimuth(ST_MakePoint(%.10f, %.10f)::geography, "
                  "ST_MakePoint(%.10f, %.10f)::geography));\n",
                  kCamLon, kCamLat, lon, lat);
    sql += row;
  }
  bool ok = false;
  const std::string out = pg.sql("oracle", sql, &ok);
  if (!ok) {
    error = out;
    return {};
  }
  std::istringstream in(out);
  std::vector<double> theirs;
  for (std::string line; std::getline(in, line);)
    theirs.push_back(std::stod(line));
  return theirs;
}

double azimuth_of(const Logged &move)
{
  return quar_cameras::ptz_aim_of(cam_mapping(), {move.pan, move.tilt, move.zoom}).azimuth_deg;
}

TEST_F(PtzWire, AnAlarmPointsTheCameraAtItsTargetThePictureWaitsAndTheOperatorAndHomeWork)
{
  if (!quartest::PgServer::available())
    GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/deps.sh)";
  Cam cam(pw_, {"--move-time", "1.0", "--preset", "gate=0.25,0,0"});
  ASSERT_GT(cam.fake->port(), 0) << cam.fake->stderr_text();
  const double lat = 48.1391, lon = 11.5790;  // north-east of the camera, standing
  int port = 0;
  auto sim = simulate("{\"name\": \"walker\", \"waypoints\": [" + at(lat, lon) + "]}", port);
  ASSERT_GT(port, 0);
  const std::string zone = zones({alarm_test::field_zone(",\"cameras\":[\"cam-gate\"]")});
  QuarRun quar(dir_, radar(port, "\"cam-gate\"") + camera("cam-gate", cam, "HOME_PRESET = gate\nHOME_HOLD_MS = 1000\n"),
               {"--zones", zone, "--alarm-log", dir_.file("alarms.jsonl"), "--alarm-hold", "1", "--track-lost-after", "2", "-s",
                dir_.file("snaps")});

  ASSERT_TRUE(wait_for([&] { return !cam.log("AbsoluteMove").empty(); }, 30000))
      << quartest::read_file(quar.log_path);
  const Logged move = cam.log("AbsoluteMove").front();
  EXPECT_EQ(move.result, "ok");
  ASSERT_TRUE(move.has_position);

  // The move, converted back with the camera's mapping, points at the
  // target as PostGIS sees it from the camera (and the operator's goto
  // below, due south, too).
  const double south_lat = 48.1300, south_lon = kCamLon;
  std::string error;
  const std::vector<double> theirs = postgis_azimuths({{lat, lon}, {south_lat, south_lon}}, error);
  ASSERT_EQ(theirs.size(), 2u) << error;
  EXPECT_LE(angle_between(azimuth_of(move), theirs[0]), 0.5)
      << "pan " << move.pan << " points to " << azimuth_of(move) << ", PostGIS " << theirs[0];

  // The witness picture is taken once the camera says its move ended: the
  // first picture begun well after the move follows an idle status.
  ASSERT_TRUE(wait_for(
      [&] {
        for (const Logged &l : cam.log("Snapshot"))
          if (l.ms > move.ms + 150)
            return true;
        return false;
      },
      30000));
  bool idle_seen = false, ordered = false;
  for (const Logged &l : cam.log()) {
    if (l.ms < move.ms)
      continue;
    if (l.operation == "GetStatus" && !l.moving && l.ms >= move.ms)
      idle_seen = true;
    if (l.operation == "Snapshot" && l.ms > move.ms + 150) {
      ordered = idle_seen;
      EXPECT_GE(l.ms, move.ms + 900) << "a picture while the camera moved";
      break;
    }
  }
  EXPECT_TRUE(ordered) << "the picture came before the camera said it was idle";
  std::string shown = console(quar, "device show cam-gate");
  EXPECT_NE(shown.find("(track "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Points at:"), std::string::npos) << shown;

  // The operator's goto wins over the alarm; released, the camera goes
  // back to the alarm's target.
  // A target reported again where it stood is not aimed at again.
  const size_t before = cam.log("AbsoluteMove").size();
  EXPECT_EQ(before, 1u);
  EXPECT_NE(console(quar, "camera cam-gate goto " + coordinate(south_lat) + " " + coordinate(south_lon))
                .find("points at"),
            std::string::npos);
  ASSERT_TRUE(wait_for([&] { return cam.log("AbsoluteMove").size() > before; }, 20000));
  EXPECT_LE(angle_between(azimuth_of(cam.log("AbsoluteMove")[before]), theirs[1]), 0.5);
  EXPECT_NE(console(quar, "camera cam-gate release").find("released"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return cam.log("AbsoluteMove").size() > before + 1; }, 20000));
  EXPECT_LE(angle_between(azimuth_of(cam.log("AbsoluteMove")[before + 1]), theirs[0]), 0.5);

  // The radar goes: the alarm clears, and after the hold the camera goes
  // to its home preset, once.
  sim->signal(SIGTERM);
  sim->wait_exit(5000);
  ASSERT_TRUE(wait_for([&] { return !cam.log("GotoPreset").empty(); }, 30000)) << console(quar, "device show cam-gate");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto presets = cam.log("GotoPreset");
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].preset, "gate");
  EXPECT_EQ(presets[0].result, "ok");

  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  const std::string log = quartest::read_file(quar.log_path);
  EXPECT_NE(log.find("Camera 'cam-gate': connected to its ONVIF PTZ service (profile profile_ptz"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("right-password"), std::string::npos);
}

TEST_F(PtzWire, AMovingTargetIsFollowedAndTheWorseAlarmWinsThenTheOldestUnacknowledged)
{
  Cam cam(pw_, {"--move-time", "0.2"});
  ASSERT_GT(cam.fake->port(), 0) << cam.fake->stderr_text();
  // A runner in the low zone from the start, heading east; an intruder and
  // a second intruder standing in the high zone, appearing later.
  const double in_lat = 48.1330, in_lon = 11.5700, second_lat = 48.1335, second_lon = 11.5780;
  const std::string targets =
      "{\"name\": \"runner\", \"speed_mps\": 6, \"waypoints\": [" + at(48.1400, 11.5760) + ", " +
      at(48.1400, 11.5860) + "]},\n"
      "{\"name\": \"intruder\", \"appear_s\": 6, \"waypoints\": [" + at(in_lat, in_lon) + "]},\n"
      "{\"name\": \"second\", \"appear_s\": 9, \"waypoints\": [" + at(second_lat, second_lon) + "]}";
  int port = 0;
  auto sim = simulate(targets, port);
  ASSERT_GT(port, 0);
  const std::string zone = zones(
      {alarm_test::rectangle("north", "alarm", 48.1380, 11.5700, 48.1450, 11.5900,
                             ",\"severity\":\"low\",\"cameras\":[\"cam-gate\"]"),
       alarm_test::rectangle("south", "alarm", 48.1300, 11.5650, 48.1350, 11.5850,
                             ",\"severity\":\"high\",\"min_sightings\":1,\"cameras\":[\"cam-gate\"]")});
  constexpr long kInterval = 700;
  QuarRun quar(dir_, radar(port, "") + camera("cam-gate", cam, "CUE_INTERVAL_MS = " + std::to_string(kInterval) + "\n"),
               {"--zones", zone, "--alarm-log", dir_.file("alarms.jsonl")});

  // Followed: the moves turn with the runner, never closer together than
  // the cue interval (the log's times are the camera's, to a few ms).
  ASSERT_TRUE(wait_for([&] { return cam.log("AbsoluteMove").size() >= 4; }, 30000))
      << quartest::read_file(quar.log_path);
  {
    const auto moves = cam.log("AbsoluteMove");
    for (size_t i = 1; i < moves.size(); ++i)
      EXPECT_GE(moves[i].ms - moves[i - 1].ms, kInterval - 30) << "move " << i;
    EXPECT_GT(std::fabs(moves[3].pan - moves[0].pan), 0.002) << "the camera did not turn with the runner";
  }

  // The intruder's high alarm wins over the older low one; the second
  // intruder, as severe but younger, does not take it over.
  const auto points_at = [&](double lat, double lon) {
    const auto moves = cam.log("AbsoluteMove");
    const quar_cameras::Aim aim = quar_cameras::ptz_aim_at(cam_mapping(), lat, lon);
    return !moves.empty() && angle_between(azimuth_of(moves.back()), aim.azimuth_deg) < 0.5;
  };
  ASSERT_TRUE(wait_for([&] { return points_at(in_lat, in_lon); }, 30000)) << console(quar, "device show cam-gate");
  std::string intruder_alarm;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto &a : alarm_test::alarm_lines(dir_.file("alarms.jsonl")))
          if (sim_test::json_text(a.get(), "zone") == "south" && sim_test::json_text(a.get(), "change") == "opened") {
            if (intruder_alarm.empty())
              intruder_alarm = sim_test::json_text(a.get(), "alarm");
            else
              return true;  // the second's too
          }
        return false;
      },
      30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(points_at(in_lat, in_lon)) << "the younger alarm of the same severity took the camera";

  // Acknowledged, the intruder's alarm yields to the unacknowledged one.
  EXPECT_NE(console(quar, "alarm ack " + intruder_alarm + " seen").find(intruder_alarm), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return points_at(second_lat, second_lon); }, 20000)) << console(quar, "device show cam-gate");

  long long elapsed = 0;
  sim->signal(SIGTERM);
  sim->wait_exit(5000);
  ASSERT_TRUE(quar.terminate(15000, elapsed));
}

TEST_F(PtzWire, RefusedCamerasAreReportedOnceAndAHangingOneHoldsUpNoOne)
{
  const std::string other_pw = dir_.file("other-pw");
  quartest::write_file(other_pw, "not-the-password\n");
  ::chmod(other_pw.c_str(), 0600);
  Cam good(pw_, {"--move-time", "0.2"});
  Cam badpw(pw_, {});                          // quar is given another password
  Cam skewed(pw_, {"--misreport", "3600"});    // tells a time an hour off its own
  Cam hang(pw_, {});
  for (const Cam *c : {&good, &badpw, &skewed, &hang})
    ASSERT_GT(c->fake->port(), 0) << c->fake->stderr_text();
  // A runner, so that each camera is asked to re-aim every interval.
  int port = 0;
  auto sim = simulate("{\"name\": \"runner\", \"speed_mps\": 6, \"waypoints\": [" + at(48.1400, 11.5760) + ", " +
                          at(48.1400, 11.5960) + "]}",
                      port);
  ASSERT_GT(port, 0);
  const std::string names = "\"cam-good\",\"cam-badpw\",\"cam-skewed\",\"cam-hang\"";
  const std::string zone = zones({alarm_test::field_zone(",\"cameras\":[" + names + "]")});
  const std::string cue = "CUE_INTERVAL_MS = 300\n";
  std::string devices = radar(port, "") + camera("cam-good", good, cue) + camera("cam-badpw", badpw, cue, other_pw) +
                        camera("cam-skewed", skewed, cue) + camera("cam-hang", hang, cue + "TIMEOUT_MS = 1500\n");
  // The hanging camera's device service takes requests and never answers.
  const std::string hang_url = hang.fake->url("/hang/device_service");
  devices.replace(devices.find(hang.fake->url() + "\n"), hang.fake->url().size(), hang_url);
  QuarRun quar(dir_, devices, {"--zones", zone, "--alarm-log", dir_.file("alarms.jsonl")});

  // The good camera is pointed at once and keeps following.
  ASSERT_TRUE(wait_for([&] { return !alarm_test::alarm_lines(dir_.file("alarms.jsonl")).empty(); }, 30000))
      << quartest::read_file(quar.log_path);
  const long long opened = sim_test::now_ms();
  ASSERT_TRUE(wait_for([&] { return !good.log("AbsoluteMove").empty(); }, 10000));
  EXPECT_LT(sim_test::now_ms() - opened, 1400) << "the good camera waited for the hanging one";
  const size_t events_before = sim_test::count_lines(quar.events_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  // The radar's events and the good camera's moves went on meanwhile.
  EXPECT_GE(sim_test::count_lines(quar.events_path), events_before + 12) << "the audit log stalled";
  EXPECT_GE(good.log("AbsoluteMove").size(), 8u);

  // Each refusal: one line in the log, the cause in device show, and not
  // tried again within the hold-off (one connection try each).
  const std::string log = quartest::read_file(quar.log_path);
  EXPECT_EQ(count_text(log, "cam-badpw: a move failed: GetServices: the camera refused the credentials"), 1u) << log;
  EXPECT_EQ(count_text(log, "cam-skewed: a move failed:"), 1u) << log;
  EXPECT_NE(log.find("set the camera's clock (NTP)"), std::string::npos) << log;
  EXPECT_EQ(badpw.log("GetServices").size(), 1u);
  EXPECT_LE(skewed.log("GetServices").size(), 2u);  // the request and its one try with the clock learned again
  EXPECT_TRUE(badpw.log("AbsoluteMove").empty());
  EXPECT_EQ(count_text(log, "cam-hang: a move failed:"), 1u) << log;
  EXPECT_NE(console(quar, "device show cam-badpw").find("refused the credentials"), std::string::npos);
  EXPECT_NE(console(quar, "device show cam-skewed").find("still refused"), std::string::npos);
  EXPECT_NE(console(quar, "device show cam-hang").find("no answer from"), std::string::npos);
  for (const std::string &text : {log, quartest::read_file(quar.events_path)}) {
    EXPECT_EQ(text.find("right-password"), std::string::npos);
    EXPECT_EQ(text.find("not-the-password"), std::string::npos);
  }

  long long elapsed = 0;
  sim->signal(SIGTERM);
  sim->wait_exit(5000);
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  EXPECT_LT(elapsed, 10000);
}

} // namespace
