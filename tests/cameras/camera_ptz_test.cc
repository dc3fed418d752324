// A camera that points, in the process: its mover made by the factory,
// the operator's camera commands on the console, the device show rows,
// and the witness picture taken once the move has ended with where it
// pointed in its snapshot-log line; and quar --check naming each pointing
// key's mistake at its line.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "runtime/device_details.h"

namespace {

using quartest::RecordingMover;

// What a console command prints.
std::string command(const std::string &line)
{
  int fds[2];
  if (::pipe(fds) != 0)
    return "";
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

std::string row(const std::string &name, const std::string &label)
{
  for (const auto &[l, v] : quar_program::device_details("Camera", name))
    if (l == label)
      return v;
  return "";
}

template <typename Fn> bool wait_for(Fn done, int seconds = 30)
{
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
  RecordingMover *mover = nullptr;
  quar_cameras::ptz_mover_factory_set([&](const quar_cameras::CameraConfig &, std::string &) {
    auto made = std::make_unique<RecordingMover>(true, 600);
    mover = made.get();
    return made;
  });
  const quar_device_interface *camera_interface = quar_device_interface_find("Camera");
  ASSERT_NE(camera_interface, nullptr);
  quar_category *attributes = quar_category_new("cam-ptz", "devices.ini", 1);
  auto set = [&](const char *k, const std::string &v) {
    quar_variable_append(attributes, quar_variable_new(k, v.c_str(), "devices.ini"));
  };
  set("SNAPSHOT_URL", camera_->url("/snapshot.jpg"));
  set("MIN_INTERVAL_MS", "0");
  set("ONVIF_URL", "http://127.0.0.1:9/onvif/device_service");
  set("GEO_POSITION", "[48.0, 11.0]");
  set("PAN_NORTH_DEG", "90");
  set("HOME_PRESET", "gate");
  set("SETTLE_MAX_MS", "10000");
  void *sensor = nullptr;
  ASSERT_EQ(camera_interface->init(attributes, "cam-ptz", &sensor), 0);
  quar_category_destroy(attributes);
  ASSERT_NE(mover, nullptr);
  std::thread loop([&] { camera_interface->loop(sensor, nullptr, nullptr); });

  // Mistakes are refused and nothing moves.
  EXPECT_NE(command("camera cam-ptz goto 91 11").find("is not a latitude"), std::string::npos);
  EXPECT_NE(command("camera nowhere release").find("Not done: no camera 'nowhere' runs"), std::string::npos);
  EXPECT_NE(command("camera cam-ptz turn").find("Usage: camera"), std::string::npos);
  EXPECT_TRUE(mover->calls().empty());

  // Due north of a camera whose pan 0 faces east: generic pan -0.5.
  EXPECT_EQ(command("camera cam-ptz goto 48.01 11.0"), "Camera cam-ptz points at 48.01, 11.0\n");
  ASSERT_TRUE(mover->wait_calls(1, 30));
  EXPECT_EQ(mover->calls()[0].kind, "move");
  EXPECT_NEAR(mover->calls()[0].to.pan, -0.5, 1e-3);
  ASSERT_TRUE(wait_for([&] { return row("cam-ptz", "Last move:") != "-"; }));
  EXPECT_NE(row("cam-ptz", "Follows:").find("(operator)"), std::string::npos);
  EXPECT_NE(row("cam-ptz", "Points at:").find("azimuth 0.0"), std::string::npos) << row("cam-ptz", "Points at:");
  EXPECT_NE(row("cam-ptz", "Moves:").find("1 done"), std::string::npos);

  // A witness request now: its picture comes after a round of the PTZ
  // thread, with where the camera points and its last move's time.
  auto *camera = static_cast<quar_cameras::Camera *>(sensor);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  camera->enqueue("radar-north", "track-1", now, now, 0);
  quar_cameras::SnapshotLogRecord record;
  ASSERT_TRUE(wait_for([&] {
    const std::string log = quartest::read_file(snaps + "/snapshots.jsonl");
    return !log.empty() && quar_cameras::snapshot_log_parse(log.substr(0, log.find('\n')), record);
  }));
  EXPECT_EQ(record.outcome, "fetched");
  EXPECT_TRUE(record.ptz);
  EXPECT_NEAR(record.pan, -0.5, 1e-3);
  EXPECT_GE(record.move_ms, 600);

  // Released with no alarm to follow: home to its preset.
  EXPECT_EQ(command("camera cam-ptz release"), "Camera cam-ptz is released to the alarms\n");
  ASSERT_TRUE(mover->wait_calls(2, 30));
  EXPECT_EQ(mover->calls()[1].kind, "preset");
  EXPECT_EQ(mover->calls()[1].token, "gate");
  ASSERT_TRUE(wait_for([&] { return row("cam-ptz", "Follows:") == "home"; }));

  camera_interface->stop(sensor);
  loop.join();
  camera_interface->destroy(sensor);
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
    while (auto line = check.read_line(5000))
      out += *line + "\n";
    ASSERT_TRUE(check.wait_exit(10000)) << c.name;
    EXPECT_TRUE(check.exited_with(c.status)) << c.name << ": " << out;
    EXPECT_EQ(out, c.says.empty() ? "" : path + ":" + c.says) << c.name;
  }
}

} // namespace
