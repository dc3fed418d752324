// The built-in "Camera" device interface, the running cameras by name, and
// the audit observer that hands snapshot requests to them.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "audit/address_cache.h"
#include "audit/audit_observer.h"
#include "cameras/track_pictures.h"
#include "cameras/camera_config.h"
#include "cameras/cameras.h"
#include "cameras/snapshot_fetch.h"
#include "cameras/ptz_commands.h"
#include "cameras/ptz_cues.h"
#include "cameras/snapshot_store.h"
#include "core/host_log.h"
#include "core/utc_time.h"
#include "quar/device.h"
#include "runtime/alarm_service.h"
#include "runtime/attribute_rules.h"
#include "runtime/device_details.h"
#include "runtime/device_status.h"

namespace quar_cameras {

namespace {

int64_t wall_now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Running cameras by device identifier. The observer looks up under the
// shared lock; a camera leaves only under the exclusive one, so no request
// is handed to a camera being destroyed.
struct Cameras {
  std::shared_mutex mutex;
  std::map<std::string, Camera *, std::less<>> by_name;
  // by_name's size, changed under the exclusive lock: with none running,
  // a push needs no lock to learn that every name is unknown.
  std::atomic<size_t> running{0};
  // Requests for names that are no camera, counted without a lock: a
  // record is made once per name (under unknown_mutex) and stays until the
  // observer is gone; threads find theirs again through a table of their
  // own, which a new generation empties.
  struct Unknown {
    const char *name;  // the map's key
    std::atomic<uint64_t> requests{0};
  };
  std::mutex unknown_mutex;
  std::map<std::string, std::unique_ptr<Unknown>, std::less<>> unknown;
  std::atomic<uint64_t> unknown_generation{0};
};

Cameras &cameras()
{
  static Cameras *instance = new Cameras;
  return *instance;
}

// The record of a name that is no declared camera, made (with one warning
// per name) on its first request.
Cameras::Unknown *unknown_record(Cameras &c, const char *name)
{
  std::lock_guard lock(c.unknown_mutex);
  if (auto known = c.unknown.find(std::string_view(name)); known != c.unknown.end())
    return known->second.get();
  auto record = std::make_unique<Cameras::Unknown>();
  auto added = c.unknown.emplace(name, std::move(record)).first;
  added->second->name = added->first.c_str();
  // A camera that is declared but does not run is named as such.
  quar_runtime::DeviceStatus declared;
  if (quar_runtime::device_status(name, declared) && declared.interface_name == "Camera") {
    const std::string &why = declared.failure_reason;
    HOST_LOG(QUAR_LOG_WARNING, "Snapshot requests for '%s' are not fetched: the camera is declared but %s%s%s\n",
             name, declared.state == quar_runtime::DeviceState::failed ? "failed to start" : "does not run",
             why.empty() ? "" : ": ", why.c_str());
  } else {
    HOST_LOG(QUAR_LOG_WARNING,
             "Snapshot requests for '%s' are not fetched: no camera of that name is declared (interface = Camera)\n",
             name);
  }
  return added->second.get();
}

// Counts a request for a name that is no declared camera; lasting: the
// name is a text kept for the process (never another name at its address).
void note_unknown(const char *name, bool lasting)
{
  Cameras &c = cameras();
  using Noted = quar_audit::AddressCache<Cameras::Unknown *, 4>;
  thread_local Noted noted;
  thread_local uint64_t noted_generation = 0;
  // Records of an earlier generation are gone: the table is emptied first.
  const uint64_t generation = c.unknown_generation.load(std::memory_order_acquire);
  if (noted_generation != generation) {
    noted = Noted();
    noted_generation = generation;
  }
  auto *slot = noted.find(name, [&](Cameras::Unknown *record) {
    return record && (lasting || std::strcmp(record->name, name) == 0);
  });
  if (!slot) {
    Cameras::Unknown *record = unknown_record(c, name);
    slot = &noted.place(name);
    slot->value = record;
    Noted::mark(*slot);
  }
  slot->value->requests.fetch_add(1, std::memory_order_relaxed);
}

class SnapshotRequests : public quar_audit::AuditObserver {
 public:
  void audit_pushed(const quar_audit::PushedEntry &entry) noexcept override
  {
    const size_t n = entry.snapshot_count();
    if (n == 0)
      return;
    try {
      Cameras &c = cameras();
      int64_t now = -1;  // read once a request is made
      const char *device = entry.device() ? entry.device() : "";
      const char *id = entry.id() ? entry.id() : "";
      const int64_t time_ms = entry.time_ms();
      // With no camera running, no lock is needed to know every name is unknown.
      const bool any_running = c.running.load(std::memory_order_acquire) > 0;
      std::shared_lock lock(c.mutex, std::defer_lock);
      if (any_running)
        lock.lock();
      for (size_t i = 0; i < n; ++i) {
        bool lasting = false;
        const char *name = entry.snapshot_device(i, &lasting);
        if (!name)
          continue;
        Camera *camera = nullptr;
        if (any_running)
          if (auto it = c.by_name.find(std::string_view(name)); it != c.by_name.end())
            camera = it->second;
        if (!camera) {
          note_unknown(name, lasting);
          continue;
        }
        if (now < 0)
          now = wall_now_ms();
        camera->enqueue(device, id, time_ms, now, entry.snapshot_retry(i));
      }
    } catch (...) {
      // Out of memory: the request is lost, the event is not.
    }
  }
};

SnapshotRequests g_observer;

// ---- the device interface ----

int camera_init(quar_category *attributes, const char *device_id, void **sensor)
{
  if (!sensor)
    return -1;
  *sensor = nullptr;
  CameraConfig config;
  std::string why;
  if (!camera_config_read(attributes, device_id, config, why)) {
    HOST_LOG(QUAR_LOG_ERROR, "Camera '%s': %s\n", device_id ? device_id : "?", why.c_str());
    return -1;
  }
  try {
    std::unique_ptr<PtzMover> mover;
    if (config.ptz.enabled()) {
      std::string mover_why;
      mover = ptz_mover_make(config, mover_why);
      if (!mover)
        HOST_LOG(QUAR_LOG_WARNING, "Camera '%s': takes pictures but is not pointed: %s\n", config.name.c_str(),
                 mover_why.c_str());
    }
    auto camera = std::make_unique<Camera>(std::move(config), std::move(mover), ptz_alarm_cues);
    Cameras &c = cameras();
    std::unique_lock lock(c.mutex);
    // Two cameras in one folder would mix their pictures: the later one
    // does not start.
    std::string clash = snapshot_folder_clash(camera->name(), "");
    for (auto it = c.by_name.begin(); clash.empty() && it != c.by_name.end(); ++it)
      clash = snapshot_folder_clash(camera->name(), it->first);
    if (!clash.empty()) {
      HOST_LOG(QUAR_LOG_ERROR, "Camera '%s': %s (%s); it does not start\n", camera->name().c_str(), clash.c_str(),
               kCameraFolderRule);
      return -1;
    }
    if (!c.by_name.emplace(camera->name(), camera.get()).second) {
      HOST_LOG(QUAR_LOG_ERROR, "Camera '%s' runs already\n", camera->name().c_str());
      return -1;
    }
    c.running.store(c.by_name.size(), std::memory_order_release);
    *sensor = camera.release();
    return 0;
  } catch (...) {
    return -1;
  }
}

int camera_loop(void *sensor, quar_tick_fn tick, void *tick_data)
{
  if (tick)
    tick(0, tick_data);
  return static_cast<Camera *>(sensor)->run();
}

void camera_stop(void *sensor) { static_cast<Camera *>(sensor)->stop(); }

void camera_destroy(void *sensor)
{
  auto *camera = static_cast<Camera *>(sensor);
  {
    Cameras &c = cameras();
    std::unique_lock lock(c.mutex);
    auto it = c.by_name.find(camera->name());
    if (it != c.by_name.end() && it->second == camera)
      c.by_name.erase(it);
    c.running.store(c.by_name.size(), std::memory_order_release);
  }
  delete camera;
}

int camera_set_option(void *, quar_option *) { return 0; }

quar_sensor_aux camera_get_aux(void *) { return quar_sensor_aux{0, 0.0}; }

quar_device_interface g_camera_interface = {
    .kind = QUAR_DEVICE_KIND_CAMERA,
    .name = "Camera",
    .reserved0 = nullptr,
    .probe = nullptr,
    .init = camera_init,
    .loop = camera_loop,
    .set_option = camera_set_option,
    .get_aux = camera_get_aux,
    .stop = camera_stop,
    .destroy = camera_destroy,
    .reserved1 = nullptr,
};

std::string when(int64_t ms)
{
  const std::string text = quar_core::utc_time_text(ms, false);
  return text.empty() ? "-" : text;
}

// The camera's rows for device show NAME.
std::vector<std::pair<std::string, std::string>> camera_details(const std::string &id)
{
  std::optional<CameraStats> s = camera_stats(id);
  if (!s)
    return {};
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Snapshots:", std::to_string(s->requests) + " requested, " + std::to_string(s->fetched) + " fetched, " +
                         std::to_string(s->coalesced) + " coalesced, " + std::to_string(s->failed) + " failed, " +
                         std::to_string(s->skipped) + " skipped, " + std::to_string(s->queued) + " queued"},
      {"Last success:", when(s->last_success_ms)},
      {"Last picture:", s->latest_file.empty() ? "-" : s->latest_file},
      {"Last failure:", s->last_failure_ms > 0 ? when(s->last_failure_ms) + ": " + s->last_failure : "-"},
  };
  if (std::optional<PtzStats> p = camera_ptz_stats(id)) {
    char text[160];
    if (p->pointed)
      std::snprintf(text, sizeof text, "pan %.3f, tilt %.3f, zoom %.3f (azimuth %.1f, tilt %.1f, field of view %.1f degrees)",
                    p->position.pan, p->position.tilt, p->position.zoom, p->aim.azimuth_deg, p->aim.tilt_deg,
                    p->aim.fov_deg);
    rows.push_back({"Points at:", p->pointed ? text : "-"});
    rows.push_back({"Follows:", p->following});
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(p->last_move_ms));
    rows.push_back({"Last move:", p->moves > 0 ? when(p->last_move_at_ms) + ", took " + text : "-"});
    rows.push_back({"Moves:", std::to_string(p->moves) + " done (" + std::to_string(p->homes) + " home), " +
                                  std::to_string(p->move_failures) + " failed" +
                                  (p->last_failure.empty() ? "" : ", the last: " + p->last_failure)});
  }
  return rows;
}

// The devices check of the pointing keys, each problem at its line.
std::vector<quar_runtime::DeviceProblem> camera_ptz_check(const std::vector<quar_runtime::DeviceConfig> &devices)
{
  std::vector<quar_runtime::DeviceProblem> problems;
  for (const quar_runtime::DeviceConfig &d : devices) {
    if (d.interface_name != g_camera_interface.name)
      continue;
    auto line_of = [&](const std::string &key) {
      for (size_t i = 0; i < d.attributes.size(); ++i)
        if (d.attributes[i].first == key)
          return i < d.attribute_lines.size() ? d.attribute_lines[i] : d.line;
      return d.line;
    };
    PtzConfig config;
    for (const PtzProblem &p : ptz_config_parse(
             [&](const char *key) -> const char * {
               for (const auto &[k, v] : d.attributes)
                 if (k == key)
                   return v.c_str();
               return nullptr;
             },
             config))
      if (!p.by_rules)
        problems.push_back({d.file, line_of(p.key), d.id, p.key, p.what});
  }
  return problems;
}

// The devices check of the cameras: names that would share a folder.
std::vector<quar_runtime::DeviceProblem> camera_folders_check(const std::vector<quar_runtime::DeviceConfig> &devices)
{
  std::vector<quar_runtime::DeviceProblem> problems;
  std::vector<const quar_runtime::DeviceConfig *> seen;
  for (const quar_runtime::DeviceConfig &d : devices) {
    if (d.interface_name != g_camera_interface.name)
      continue;
    std::string clash = snapshot_folder_clash(d.id, "");
    for (const quar_runtime::DeviceConfig *other : seen)
      if (clash.empty() && !(clash = snapshot_folder_clash(d.id, other->id)).empty())
        clash += " (" + other->file + ":" + std::to_string(other->line) + ")";
    if (!clash.empty())
      problems.push_back({d.file, d.line, d.id, "", clash + ", so it does not start (rename one: " + kCameraFolderRule + ")"});
    else
      seen.push_back(&d);
  }
  return problems;
}

bool g_registered = false;
int g_alarm_watch = 0;

// An alarm line was written: the pointing cameras run their rules now
// rather than at their next round (the alarm thread waits for no camera).
void wake_pointing_cameras()
{
  Cameras &c = cameras();
  std::shared_lock lock(c.mutex);
  for (const auto &[name, camera] : c.by_name)
    if (camera->ptz())
      camera->ptz()->wake();
}

} // namespace

std::string default_snapshot_folder(const std::string &audit_path)
{
  if (audit_path.empty() || audit_path == "-")
    return "snapshots";
  size_t slash = audit_path.rfind('/');
  return slash == std::string::npos ? "snapshots" : audit_path.substr(0, slash + 1) + "snapshots";
}

bool cameras_register(const CamerasConfig &config, std::string &why)
{
  if (g_registered)
    return true;
  fetch_global_init();
  snapshot_log_set_folder(config.folder);
  snapshot_floor_set(config.floor_bytes);
  quar_runtime::attribute_rules_add_builtin(kCameraAttributeRules, "the host's Camera interface");
  quar_runtime::devices_check_add(camera_folders_check);
  quar_runtime::devices_check_add(camera_ptz_check);
  if (quar_device_interface_register(&g_camera_interface) != 0) {
    why = "the device interface 'Camera' is registered already";
    return false;
  }
  quar_runtime::device_details_set("Camera", camera_details);
  quar_audit::add_audit_observer(&g_observer);
  if (!ptz_commands_register())
    HOST_LOG(QUAR_LOG_WARNING, "The camera command could not be registered\n");
  g_alarm_watch = quar_runtime::alarm_service_watch([](const std::string &) { wake_pointing_cameras(); });
  g_registered = true;
  return true;
}

void cameras_unregister()
{
  if (!g_registered)
    return;
  ptz_commands_unregister();
  quar_runtime::alarm_service_unwatch(g_alarm_watch);
  g_alarm_watch = 0;
  quar_audit::remove_audit_observer(&g_observer);
  quar_runtime::device_details_set("Camera", nullptr);
  quar_device_interface_unregister(&g_camera_interface);
  snapshot_log_close();
  track_pictures_clear();
  {
    Cameras &c = cameras();
    // No observer call runs any more: the records can go, and the threads'
    // tables of them with the generation.
    std::lock_guard lock(c.unknown_mutex);
    for (const auto &[name, record] : c.unknown)
      HOST_LOG(QUAR_LOG_NOTICE, "%llu snapshot requests for '%s' were not fetched: no camera of that name ran\n",
               static_cast<unsigned long long>(record->requests.load(std::memory_order_relaxed)), name.c_str());
    c.unknown_generation.fetch_add(1, std::memory_order_acq_rel);
    c.unknown.clear();
  }
  g_registered = false;
}

std::optional<CameraStats> camera_stats(const std::string &name)
{
  Cameras &c = cameras();
  std::shared_lock lock(c.mutex);
  auto it = c.by_name.find(name);
  if (it == c.by_name.end())
    return std::nullopt;
  return it->second->stats();
}

std::optional<PtzStats> camera_ptz_stats(const std::string &name)
{
  Cameras &c = cameras();
  std::shared_lock lock(c.mutex);
  auto it = c.by_name.find(name);
  if (it == c.by_name.end() || !it->second->ptz())
    return std::nullopt;
  return it->second->ptz()->stats();
}

bool camera_ptz_command(const std::string &name, const std::function<void(PtzWorker &)> &fn, std::string &why)
{
  Cameras &c = cameras();
  std::shared_lock lock(c.mutex);
  auto it = c.by_name.find(name);
  if (it == c.by_name.end()) {
    why = "no camera '" + name + "' runs";
    return false;
  }
  if (!it->second->ptz()) {
    why = it->second->config().ptz.enabled() ? "camera '" + name + "' has no PTZ client to move it"
                                             : "camera '" + name + "' does not point (no ONVIF_URL)";
    return false;
  }
  // A queued command: never a wait on the camera.
  fn(*it->second->ptz());
  return true;
}

std::vector<std::string> pointing_cameras()
{
  Cameras &c = cameras();
  std::shared_lock lock(c.mutex);
  std::vector<std::string> names;
  for (const auto &[name, camera] : c.by_name)
    if (camera->ptz())
      names.push_back(name);
  return names;
}

std::string camera_latest_picture(const std::string &name)
{
  std::optional<CameraStats> s = camera_stats(name);
  if (!s || s->latest_file.empty())
    return "";
  return snapshot_log_folder() + "/" + s->latest_file;
}

std::vector<std::pair<std::string, uint64_t>> unknown_witnesses()
{
  Cameras &c = cameras();
  std::lock_guard lock(c.unknown_mutex);
  std::vector<std::pair<std::string, uint64_t>> counts;
  for (const auto &[name, record] : c.unknown)
    counts.emplace_back(name, record->requests.load(std::memory_order_relaxed));
  return counts;
}

} // namespace quar_cameras
