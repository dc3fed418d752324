// A camera that points, in the process: its mover made by the factory,
// the operator's camera commands on the console, the device show rows,
// and the witness picture taken once the move has ended with where it
// pointed in its snapshot-log line; and quar --check naming each pointing
// key's mistake at its line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cameras/camera.h"
#include "cameras/cameras.h"
#include "cameras/ptz_cues.h"
#include "cameras/snapshot_log_read.h"
#include "child_process.h"
#include "fake_camera.h"
#include "quar/category.h"
#include "quar/cli.h"
#include "quar/device.h"
#include "recording_mover.h"
#include "http/http_options.h"
#include "http/http_server.h"
#include "http_test_util.h"
#include "picture/picture.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "cameras/ptz_geometry.h"
#include "runtime/alarm_service.h"
#include "runtime/runtime.h"

namespace {

using quartest::RecordingMover;

// What a console command prints.
std::string command(const std::string &line)
{
  // The command runs against the write end of a pipe and its output is read back from the other
  // end. An empty result stands for both a pipe that could not be made and a command that printed
  // nothing.
  int fds[2];
  if (::pipe(fds) != 0)
    return "";
  // The write end is closed right after the command: while it stays open in this process the read
  // loop below never sees the end of the stream and hangs. Nothing is read until the command has
  // returned, so what it prints has to fit the pipe's buffer.
  quar_cli_command(fds[1], line.c_str());
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

// Polls a condition that another thread makes true. The condition is tried before the clock is
// looked at, so it runs at least once, and once more after the last sleep, even when the time is
// up by then.
template <typename Fn> bool wait_for(Fn done, int seconds = 30)
{
  // The steady clock keeps the limit right when the system time is set during the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

using CameraPtz = camera_test::WithFakeCamera;

TEST_F(CameraPtz, TheOperatorPointsItAndItsPictureWaitsForTheMove)
{
  const std::string snaps = dir_.file("snaps");
  std::string why;
  ASSERT_TRUE(quar_cameras::cameras_register({snaps, 0}, why)) << why;
  // The factory may run on another thread than the test, hence the atomic. The pointer owns
  // nothing: the unique_ptr handed back by the factory does, so it may be used only while the
  // camera still has its mover.
  std::atomic<RecordingMover *> mover{nullptr};
  // Set before the runtime starts, so that the camera gets the recording mover when it asks for
  // one. The lambda refers to the local mover variable and must be taken out again before the test
  // returns.
  quar_cameras::ptz_mover_factory_set([&](const quar_cameras::CameraConfig &, std::string &) {
    // The 600 comes back in the checks below: a move_ms of at least 600 in the snapshot log and
    // 0.6 seconds in the metrics.
    auto made = std::make_unique<RecordingMover>(true, 600);
    mover = made.get();
    return made;
  });
  // PAN_NORTH_DEG and GEO_POSITION decide the pan expected below, and HOME_PRESET the token of the
  // last call. MIN_INTERVAL_MS of 0 keeps the pause between fetches from delaying the picture.
  const std::string devices = dir_.write("devices.ini", "[cam-ptz]\ninterface = Camera\n"
                                                        "SNAPSHOT_URL = " + camera_->url("/snapshot.jpg") + "\n"
                                                        "MIN_INTERVAL_MS = 0\n"
                                                        "ONVIF_URL = http://127.0.0.1:9/onvif/device_service\n"
                                                        "GEO_POSITION = [48.0, 11.0]\n"
                                                        "PAN_NORTH_DEG = 90\n"
                                                        "HOME_PRESET = gate\n"
                                                        "SETTLE_MAX_MS = 10000\n");
  ASSERT_EQ(quar_auditlog_open(dir_.file("audit.jsonl").c_str()), 0);
  quar_runtime_config config = {nullptr, devices.c_str(), 0, 0};
  char error[1024] = "";
  ASSERT_EQ(quar_runtime_start(&config, error, sizeof error), 0) << error;
  // A successful start does not yet mean that the mover is there, and each later step dereferences
  // the pointer.
  ASSERT_TRUE(wait_for([&] { return mover.load() != nullptr; }));
  ASSERT_TRUE(quar_picture::picture_start({}, why)) << why;
  quar_http::HttpOptions http;
  http.listen = "127.0.0.1:" + std::to_string(http_test::free_port());
  http.open_loopback = true;
  ASSERT_TRUE(quar_http::http_server_start(http, &why)) << why;

  // Mistakes are refused and nothing moves.
  EXPECT_NE(command("camera cam-ptz goto 91 11").find("is not a latitude"), std::string::npos);
  EXPECT_NE(command("camera nowhere release").find("Not done: no camera 'nowhere' runs"), std::string::npos);
  EXPECT_NE(command("camera cam-ptz turn").find("Usage: camera"), std::string::npos);
  // No call may be recorded before the first good command, or calls()[0] below would not be the
  // goto.
  EXPECT_TRUE(mover.load()->calls().empty());

  // Due north of a camera whose pan 0 faces east: generic pan -0.5.
  EXPECT_EQ(command("camera cam-ptz goto 48.01 11.0"), "Camera cam-ptz points at 48.01, 11.0\n");
  // The reply to the command does not prove that the mover was called, so the test waits for the
  // call before it indexes the list.
  ASSERT_TRUE(mover.load()->wait_calls(1, 30));
  EXPECT_EQ(mover.load()->calls()[0].kind, "move");
  // Due north is azimuth 0; less the 90 degrees of PAN_NORTH_DEG that is -90, and -90 / 180 =
  // -0.5. The tolerance of 1e-3 is 0.18 degrees on that scale.
  EXPECT_NEAR(mover.load()->calls()[0].to.pan, -0.5, 1e-3);
  std::string shown;
  // The condition stores each output in shown, so the failure message and the three checks after
  // it look at the very text that ended the wait.
  ASSERT_TRUE(wait_for([&] { return (shown = command("device show cam-ptz")).find("1 done") != std::string::npos; }))
      << shown;
  EXPECT_NE(shown.find("(operator)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("azimuth 0.0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Last move:"), std::string::npos) << shown;

  // A witness request now: its picture comes after a round of the PTZ
  // thread, with where the camera points and its last move's time.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::optional<quar_cameras::CameraStats> before = quar_cameras::camera_stats("cam-ptz");
  ASSERT_TRUE(before);
  // The event time is cut to whole seconds, so it lies up to 999 ms before now.
  quar_auditentry *e = quar_auditentry_alloc2("radar-north", 3, 81, "track-1",
                                              timeval{static_cast<time_t>(now / 1000), 0});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(quar_auditentry_add_snapshot_w_retry(e, "cam-ptz", 0), 0);
  ASSERT_EQ(quar_auditlog_push(e), 0);
  // Gives up the test's own reference once the entry is pushed; e must not be used after this.
  __refo_ref(e, -1, "", QUAR_LOCATION);
  quar_cameras::SnapshotLogRecord record;
  // The log may be missing, empty or half written at any poll. Without a newline yet, substr takes
  // the whole text, which does not parse while it is incomplete, and the wait goes on. Only the
  // first line counts.
  ASSERT_TRUE(wait_for([&] {
    const std::string log = quartest::read_file(snaps + "/snapshots.jsonl");
    return !log.empty() && quar_cameras::snapshot_log_parse(log.substr(0, log.find('\n')), record);
  }));
  EXPECT_EQ(record.outcome, "fetched");
  EXPECT_TRUE(record.ptz);
  EXPECT_NEAR(record.pan, -0.5, 1e-3);
  EXPECT_GE(record.move_ms, 600);

  // The moves in the metrics.
  const http_test::Reply metrics = http_test::request(quar_http::http_server_url() + "metrics");
  EXPECT_NE(metrics.body.find("quar_camera_ptz_moves_total{camera=\"cam-ptz\",outcome=\"done\"} 1"),
            std::string::npos)
      << metrics.body;
  // The text is matched as a prefix without a line end, so 0.6 and 0.634 both pass while 0.59 does
  // not.
  EXPECT_NE(metrics.body.find("quar_camera_ptz_last_move_seconds{camera=\"cam-ptz\"} 0.6"), std::string::npos);

  // Released with no alarm to follow: home to its preset.
  EXPECT_EQ(command("camera cam-ptz release"), "Camera cam-ptz is released to the alarms\n");
  ASSERT_TRUE(mover.load()->wait_calls(2, 30));
  // Index 1 directly follows the goto, so taking the picture in between has added no call to the
  // mover.
  EXPECT_EQ(mover.load()->calls()[1].kind, "preset");
  EXPECT_EQ(mover.load()->calls()[1].token, "gate");
  // Finds the Follows row and compares the five characters before its line end with " home". It
  // polls because the mover's call can be recorded before the row tells of it.
  ASSERT_TRUE(wait_for([&] {
    shown = command("device show cam-ptz");
    const size_t at = shown.find("Follows:");
    return at != std::string::npos && shown.compare(shown.find('\n', at) - 5, 5, " home") == 0;
  })) << shown;

  // Everything is stopped in the reverse order of its start, with the runtime down before the
  // factory and the camera registration are taken away.
  quar_http::http_server_stop();
  quar_picture::picture_stop();
  quar_runtime_stop();
  quar_auditlog_close();
  quar_cameras::ptz_mover_factory_set(nullptr);
  quar_cameras::cameras_unregister();
}

// A track report of the radar, as the driver pushes it.
void push_report(const std::string &id, long long ms, double lat, double lon)
{
  // Milliseconds are split for timeval: 1798157703250 gives 1798157703 seconds and 250 * 1000 =
  // 250000 microseconds.
  quar_auditentry *e = quar_auditentry_alloc2("radar-north", 3, 81, id.c_str(),
                                              timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)});
  ASSERT_NE(e, nullptr);
  // The value goes in as JSON text with six decimals, so 48.07 becomes {"value":"48.070000"}.
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", 7);
  // A fatal assertion in a helper ends only the helper; the test that called it runs on and fails
  // later at its waits.
  ASSERT_EQ(quar_auditlog_push(e), 0);
  __refo_ref(e, -1, "", QUAR_LOCATION);
}

TEST_F(CameraPtz, AnAlarmInAZoneThatNamesItCuesItAndItGoesHomeAfterTheHold)
{
  const std::string snaps = dir_.file("snaps");
  std::string why;
  ASSERT_TRUE(quar_cameras::cameras_register({snaps, 0}, why)) << why;
  std::atomic<RecordingMover *> mover{nullptr};
  quar_cameras::ptz_mover_factory_set([&](const quar_cameras::CameraConfig &, std::string &) {
    auto made = std::make_unique<RecordingMover>(true, 100);
    mover = made.get();
    return made;
  });
  // Neither PAN_NORTH_DEG nor HOME_PRESET is given: the expected pan is then the plain azimuth
  // over 180, and going home shows as a preset call with an empty token.
  const std::string devices = dir_.write("devices.ini", "[cam-gate]\ninterface = Camera\n"
                                                        "SNAPSHOT_URL = " + camera_->url("/snapshot.jpg") + "\n"
                                                        "ONVIF_URL = http://127.0.0.1:9/onvif/device_service\n"
                                                        "GEO_POSITION = [48.0, 11.0]\n"
                                                        "HOME_HOLD_MS = 500\n");
  ASSERT_EQ(quar_auditlog_open(dir_.file("audit.jsonl").c_str()), 0);
  quar_runtime_config config = {nullptr, devices.c_str(), 0, 0};
  char error[1024] = "";
  ASSERT_EQ(quar_runtime_start(&config, error, sizeof error), 0) << error;
  ASSERT_TRUE(wait_for([&] { return mover.load() != nullptr; }));
  // The points are longitude first, then latitude, and the ring is closed by repeating its first
  // point. It spans 11.0 to 11.1 east and 48.05 to 48.1 north, so 48.07, 11.05 is inside and
  // 48.01, 11.05 is south of it.
  quar_zones::Zone gate;
  gate.name = "gate";
  gate.cameras = {"cam-gate"};
  gate.polygons = {{{{11.0, 48.05}, {11.1, 48.05}, {11.1, 48.1}, {11.0, 48.1}, {11.0, 48.05}}}};
  quar_runtime::AlarmServiceConfig alarms;
  alarms.zones_file = dir_.file("zones.geojson");
  alarms.hold_ms = 300;
  ASSERT_TRUE(quar_runtime::alarm_service_start(alarms, {gate}, why)) << why;

  // Three reports inside the zone, to the north-east of the camera.
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The reports are stamped one second apart, at now - 2000, now - 1000 and now, so the last is
  // not in the future.
  for (int i = 0; i < 3; ++i)
    push_report("walker", now - 2000 + i * 1000, 48.07, 11.05);
  ASSERT_TRUE(mover.load()->wait_calls(1, 30));
  const RecordingMover::Call cue = mover.load()->calls()[0];
  EXPECT_EQ(cue.kind, "move");
  // The expected direction comes from the geometry code itself, fed with the position alone. This
  // checks the way from report to mover, not the geometry.
  const quar_cameras::Aim aim = quar_cameras::ptz_aim_at(
      [] {
        quar_cameras::PtzConfig c;
        c.lat = 48.0;
        c.lon = 11.0;
        return c;
      }(),
      48.07, 11.05);
  // The target is north-east, so the azimuth is between 0 and 90 and needs no wrapping: roughly
  // 25.5 degrees, a pan near 0.14.
  EXPECT_NEAR(cue.to.pan, aim.azimuth_deg / 180, 1e-3);
  std::string shown;
  ASSERT_TRUE(wait_for([&] { return (shown = command("device show cam-gate")).find("alarm ") != std::string::npos; }))
      << shown;
  EXPECT_NE(shown.find("(track walker)"), std::string::npos) << shown;

  // The walker leaves the zone (followed until its alarm clears): after
  // the hold the camera goes home, once.
  push_report("walker", now + 1000, 48.01, 11.05);
  // Counts only the calls that go home, since the number of cue moves before them is not fixed.
  auto homes = [&] {
    size_t n = 0;
    for (const RecordingMover::Call &c : mover.load()->calls())
      n += c.kind == "preset" && c.token.empty();
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return homes() > 0; })) << command("device show cam-gate");
  // Waits twice the HOME_HOLD_MS of 500 after the first return, long enough for a wrongly repeated
  // one to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(homes(), 1u);
  EXPECT_EQ(mover.load()->calls().back().kind, "preset");

  quar_runtime::alarm_service_stop();
  quar_runtime_stop();
  quar_auditlog_close();
  quar_cameras::ptz_mover_factory_set(nullptr);
  quar_cameras::cameras_unregister();
}

TEST(CameraPtzCheck, EachPointingMistakeIsNamedAtItsLine)
{
  quartest::TempDir dir;
  const std::string head = "[cam]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/s.jpg\n";  // lines 1-3
  struct Case {
    const char *name;
    std::string lines;  // from line 4
    int status;
    std::string says;   // after "PATH:"; "" for a sound file
  } cases[] = {
      {"sound", "ONVIF_URL = http://127.0.0.1/onvif\nGEO_POSITION = [48.1, 11.5]\nPAN_RANGE_DEG = -170,170\n"
                "TILT_RANGE_DEG = -45,45\nZOOM_FOV_DEG = 0:60,0.5:20,1:3\nHEIGHT_M = 6\nHOME_PRESET = p1\n",
       0, ""},
      {"no position", "ONVIF_URL = http://127.0.0.1/onvif\n", 1,
       "4: device 'cam': key 'ONVIF_URL': given without GEO_POSITION: a camera that points needs to know where it "
       "stands\n"},
      {"a pan range backwards", "GEO_POSITION = [48.1, 11.5]\nPAN_RANGE_DEG = 10,-10\n", 1,
       "5: device 'cam': key 'PAN_RANGE_DEG': '10,-10' is not MIN,MAX (degrees -360 to 360, MIN below MAX, at most "
       "360 apart, e.g. -180,180)\n"},
      {"a zoom table that is not monotonic", "HEIGHT_M = 4\nZOOM_FOV_DEG = 0:60,0.5:70,1:3\n", 1,
       "5: device 'cam': key 'ZOOM_FOV_DEG': the field of view 70 at zoom 0.5 does not fall after 60 (pairs "
       "ZOOM:DEGREES, zoom 0-1 rising, field of view above 0 and below 180 falling, e.g. 0:60,0.5:20,1:3)\n"},
      {"a tilt range out of bounds", "TILT_RANGE_DEG = -120,0\n", 1,
       "4: device 'cam': key 'TILT_RANGE_DEG': '-120,0' is not MIN,MAX (degrees -90 to 90, MIN below MAX, e.g. "
       "-90,0 or -45,45)\n"},
  };
  for (const Case &c : cases) {
    const std::string path = dir.file("devices.ini");
    quartest::write_file(path, head + c.lines);
    sim_test::ChildProcess check({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--check", "-c", path},
                                 dir.file("check.stderr"));
    std::string out;
    // Collects the output until read_line gives nothing more; each line put back together ends in
    // a newline, as the expected texts do.
    while (auto line = check.read_line(5000))
      out += *line + "\n";
    ASSERT_TRUE(check.wait_exit(10000)) << c.name;
    EXPECT_TRUE(check.exited_with(c.status)) << c.name << ": " << out;
    // The whole output is compared, not searched, so a second message about the same file fails
    // the case and a sound file must print nothing.
    EXPECT_EQ(out, c.says.empty() ? "" : path + ":" + c.says) << c.name;
  }
}

} // namespace
