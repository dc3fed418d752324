// From an alarm's opening to its camera's AbsoluteMove, with 1,000 open
// alarms over 100 pointing cameras: quar's cameras, alarm service and
// audit log in this process, the cameras' ONVIF clients talking to fake
// ONVIF cameras on loopback (tools/fake-onvif-camera; 10 cameras to each
// by default, --fakes 1 for one serving all). Each camera's
// zone first gets 7 low alarms (the camera follows the oldest), then three
// waves of one alarm per camera, each more severe than the last, so that
// each wave's alarm takes its camera: 300 timed cues. Prints the
// percentiles of the time from the push of the report that opens an alarm
// to the camera's move call (the request about to go out) and to its
// answer (the AbsoluteMove sent and acknowledged).
//
//   build/bench/bench_ptz_cue [--cameras N] [--background N] [--fakes N]
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cameras/cameras.h"
#include "cameras/onvif_mover.h"
#include "cameras/ptz_cues.h"
#include "child_process.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "runtime/alarm_service.h"
#include "runtime/runtime.h"
#include "temp_dir.h"
#include "zones/zone.h"

namespace {

int64_t wall_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double steady_us()
{
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each camera's moves: when its move was called and when it returned.
struct Moves {
  std::mutex mutex;
  std::map<std::string, std::vector<std::pair<double, double>>> by_camera;
};
Moves g_moves;

class TimedMover : public quar_cameras::PtzMover {
 public:
  TimedMover(std::string camera, std::unique_ptr<quar_cameras::PtzMover> inner)
      : camera_(std::move(camera)), inner_(std::move(inner))
  {
  }
  bool move(const quar_cameras::PtzPosition &to, std::string &why) override
  {
    const double called = steady_us();
    const bool ok = inner_->move(to, why);
    const double answered = steady_us();
    if (ok) {
      std::lock_guard lock(g_moves.mutex);
      g_moves.by_camera[camera_].emplace_back(called, answered);
    } else {
      std::fprintf(stderr, "%s: %s\n", camera_.c_str(), why.c_str());
    }
    return ok;
  }
  bool status(quar_cameras::PtzState &state, std::string &why) override { return inner_->status(state, why); }
  bool go_preset(const std::string &token, std::string &why) override { return inner_->go_preset(token, why); }

 private:
  std::string camera_;
  std::unique_ptr<quar_cameras::PtzMover> inner_;
};

void push_report(const std::string &id, double lat, double lon)
{
  const int64_t ms = wall_ms();
  quar_auditentry *e = quar_auditentry_alloc2(
      "radar-north", 3, 81, id.c_str(), timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)});
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", 7);
  quar_auditlog_push(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
}

// Camera i's zones: 0.008 by 0.005 degrees on a grid north-east of 48.0, 11.0.
void zone_corner(int i, double &lat, double &lon)
{
  lat = 48.0 + (i / 10) * 0.01;
  lon = 11.0 + (i % 10) * 0.01;
}

size_t moves_of(const std::string &camera)
{
  std::lock_guard lock(g_moves.mutex);
  return g_moves.by_camera[camera].size();
}

double percentile(std::vector<double> v, double p)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[at];
}

} // namespace

int main(int argc, char **argv)
{
  int cameras = 100, background = 7, fakes = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cameras"))
      cameras = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--background"))
      background = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--fakes"))
      fakes = std::max(1, std::atoi(argv[i + 1]));
  }
  quartest::TempDir dir;
  const std::string pw = dir.file("pw");
  quartest::write_file(pw, "right-password\n");
  ::chmod(pw.c_str(), 0600);
  // The fake cameras: camera i talks to fake i % fakes.
  std::vector<std::unique_ptr<sim_test::ChildProcess>> fake;
  std::vector<std::string> bases;
  for (int f = 0; f < fakes; ++f) {
    fake.push_back(std::make_unique<sim_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", FAKE_ONVIF_CAMERA, "--listen", "127.0.0.1:0", "--password-file",
                                 pw, "--move-time", "0"},
        dir.file("fake.stderr")));
    int port = 0;
    if (auto line = fake.back()->read_line(15000))
      port = sim_test::listening_port(*line);
    if (port <= 0) {
      std::fprintf(stderr, "a fake ONVIF camera did not start\n");
      return 1;
    }
    bases.push_back("http://127.0.0.1:" + std::to_string(port));
  }

  std::string devices, why;
  std::vector<quar_zones::Zone> zones;
  for (int i = 0; i < cameras; ++i) {
    const std::string name = "cam-" + std::to_string(i);
    const std::string &base = bases[static_cast<size_t>(i % fakes)];
    double lat, lon;
    zone_corner(i, lat, lon);
    char position[64];
    std::snprintf(position, sizeof position, "[%.6f, %.6f]", lat - 0.002, lon - 0.002);
    devices += "[" + name + "]\ninterface = Camera\nSNAPSHOT_URL = " + base + "/snapshot.jpg\nONVIF_URL = " + base +
               "/onvif/device_service\nUSERNAME = operator\nPASSWORD_FILE = " + pw + "\nGEO_POSITION = " + position +
               "\nTIMEOUT_MS = 5000\n\n";
    // Four zones side by side, one of each severity, all naming the camera.
    for (int s = 0; s < 4; ++s) {
      quar_zones::Zone z;
      z.name = "zone-" + std::to_string(i) + "-" + std::to_string(s);
      z.cameras = {name};
      z.min_sightings = 1;
      z.severity = static_cast<quar_zones::Severity>(s);
      const double w = lon + s * 0.002;
      z.polygons = {{{{w, lat}, {w + 0.0019, lat}, {w + 0.0019, lat + 0.005}, {w, lat + 0.005}, {w, lat}}}};
      zones.push_back(std::move(z));
    }
  }
  quartest::write_file(dir.file("devices.ini"), devices);
  if (!quar_cameras::cameras_register({dir.file("snaps"), 0}, why)) {
    std::fprintf(stderr, "cameras: %s\n", why.c_str());
    return 1;
  }
  quar_cameras::ptz_mover_factory_set([](const quar_cameras::CameraConfig &camera, std::string &made_why)
                                          -> std::unique_ptr<quar_cameras::PtzMover> {
    auto inner = quar_cameras::onvif_mover_make(camera, made_why);
    if (!inner)
      return nullptr;
    return std::make_unique<TimedMover>(camera.name, std::move(inner));
  });
  if (quar_auditlog_open(dir.file("audit.jsonl").c_str()) != 0)
    return 1;
  const std::string devices_path = dir.file("devices.ini");
  quar_runtime_config config = {nullptr, devices_path.c_str(), 0, 0};
  char error[1024] = "";
  if (quar_runtime_start(&config, error, sizeof error) != 0) {
    std::fprintf(stderr, "start: %s\n", error);
    return 1;
  }
  quar_runtime::AlarmServiceConfig alarms;
  alarms.zones_file = dir.file("zones.geojson");
  alarms.lost_after_ms = 600000;
  alarms.hold_ms = 600000;
  if (!quar_runtime::alarm_service_start(alarms, zones, why)) {
    std::fprintf(stderr, "alarms: %s\n", why.c_str());
    return 1;
  }

  // The background: low alarms, the first of each camera connecting it.
  // The k-th target of camera's zone of severity s.
  auto place = [&](int camera, int s, int k, double &lat, double &lon) {
    zone_corner(camera, lat, lon);
    lat += 0.0004 + 0.0004 * (k % 10);
    lon += s * 0.002 + 0.0003 + 0.0003 * (k / 10);
  };
  for (int k = 0; k < background; ++k)
    for (int i = 0; i < cameras; ++i) {
      double lat, lon;
      place(i, 0, k, lat, lon);
      push_report("bg-" + std::to_string(i) + "-" + std::to_string(k), lat, lon);
    }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < cameras; ++i)
    while (moves_of("cam-" + std::to_string(i)) < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // The waves: one alarm per camera in its zone of the next severity,
  // which wins over the camera's others.
  std::vector<double> to_call, to_answer;
  int wave_number = 0;
  for (int s = 1; s < 4; ++s) {
    std::vector<size_t> before(cameras);
    for (int i = 0; i < cameras; ++i)
      before[i] = moves_of("cam-" + std::to_string(i));
    std::vector<double> pushed(cameras);
    for (int i = 0; i < cameras; ++i) {
      double lat, lon;
      place(i, s, 0, lat, lon);
      pushed[i] = steady_us();
      push_report("wave-" + std::to_string(wave_number) + "-" + std::to_string(i), lat, lon);
    }
    const auto wave_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < cameras; ++i) {
      const std::string name = "cam-" + std::to_string(i);
      while (moves_of(name) <= before[i] && std::chrono::steady_clock::now() < wave_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(g_moves.mutex);
      const auto &m = g_moves.by_camera[name];
      if (m.size() > before[i]) {
        to_call.push_back((m[before[i]].first - pushed[i]) / 1000.0);
        to_answer.push_back((m[before[i]].second - pushed[i]) / 1000.0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ++wave_number;
  }
  std::printf("%d cameras, %d open alarms at the end, %zu cues of %d timed\n", cameras,
              cameras * (background + wave_number), to_call.size(), cameras * wave_number);
  std::printf("opening to move call (ms):    p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", percentile(to_call, 50),
              percentile(to_call, 90), percentile(to_call, 99), percentile(to_call, 100));
  std::printf("opening to move answered (ms): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", percentile(to_answer, 50),
              percentile(to_answer, 90), percentile(to_answer, 99), percentile(to_answer, 100));

  quar_runtime::alarm_service_stop();
  quar_runtime_stop();
  quar_auditlog_close();
  quar_cameras::ptz_mover_factory_set(nullptr);
  quar_cameras::cameras_unregister();
  for (auto &f : fake) {
    f->signal(SIGTERM);
    f->wait_exit(5000);
  }
  return to_call.size() == static_cast<size_t>(cameras * wave_number) ? 0 : 1;
}
