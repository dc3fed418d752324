// The cues of pointing cameras from the alarm service in the process: a
// camera learns the open alarms of the zones that name it (only those),
// with its track's last report and motion, and the operator's track by
// identity or number.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cameras/ptz_cues.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "runtime/alarm_service.h"
#include "temp_dir.h"

namespace {

int push_report(const std::string &id, int number, long long ms, double lat, double lon)
{
  quar_auditentry *e = quar_auditentry_alloc2("radar-north", 3, 81, id.c_str(),
                                              timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)});
  if (!e)
    return -2;
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", number);
  const int result = quar_auditlog_push(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return result;
}

quar_zones::Zone zone(const char *name, double lon0, quar_zones::Severity severity, std::vector<std::string> cameras)
{
  quar_zones::Zone z;
  z.name = name;
  z.severity = severity;
  z.cameras = std::move(cameras);
  z.polygons = {{{{lon0, 48.0}, {lon0 + 0.1, 48.0}, {lon0 + 0.1, 48.1}, {lon0, 48.1}, {lon0, 48.0}}}};
  return z;
}

TEST(PtzAlarmCues, ACameraLearnsTheOpenAlarmsOfTheZonesThatNameIt)
{
  quartest::TempDir dir;
  ASSERT_EQ(quar_auditlog_open(dir.file("audit.jsonl").c_str()), 0);
  quar_runtime::AlarmServiceConfig config;
  config.zones_file = dir.file("zones.geojson");
  config.lost_after_ms = 600000;
  std::string why;
  ASSERT_TRUE(quar_runtime::alarm_service_start(
      config,
      {zone("gate", 11.0, quar_zones::Severity::high, {"cam-gate", "cam-both"}),
       zone("yard", 12.0, quar_zones::Severity::low, {"cam-yard", "cam-both"})},
      why))
      << why;
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // A walker heading north through the gate zone, one report a second;
  // another track in the yard.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(push_report("walker", 7, now - 5000 + i * 1000, 48.05 + i * 0.00001, 11.05), 0);
    ASSERT_EQ(push_report("other", 9, now - 5000 + i * 1000, 48.05, 12.05), 0);
  }
  std::vector<quar_cameras::CueAlarm> alarms;
  std::optional<quar_cameras::TargetFix> fix;
  for (int tries = 0; tries < 300 && alarms.size() < 2; ++tries) {
    alarms.clear();
    quar_cameras::ptz_alarm_cues("cam-both", "", now, alarms, fix);
    if (alarms.size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(alarms.size(), 2u);
  // The alarm opens at the walker's first report: its last one may still
  // be on the alarm thread's way.
  for (int tries = 0; tries < 300; ++tries) {
    alarms.clear();
    quar_cameras::ptz_alarm_cues("cam-gate", "", now, alarms, fix);
    if (alarms.size() == 1 && alarms[0].fix.ms == now - 1000)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].track_id, "walker");
  EXPECT_EQ(alarms[0].severity, static_cast<int>(quar_zones::Severity::high));
  EXPECT_FALSE(alarms[0].acknowledged);
  EXPECT_NEAR(alarms[0].fix.lat, 48.05004, 1e-6);
  EXPECT_EQ(alarms[0].fix.ms, now - 1000);
  ASSERT_TRUE(alarms[0].fix.has_motion);
  EXPECT_NEAR(alarms[0].fix.course_deg, 0, 1);
  EXPECT_NEAR(alarms[0].fix.speed_mps, 1.11, 0.05);
  // A camera no zone names learns nothing; the operator's track by its number.
  alarms.clear();
  quar_cameras::ptz_alarm_cues("cam-none", "", now, alarms, fix);
  EXPECT_TRUE(alarms.empty());
  quar_cameras::ptz_alarm_cues("cam-none", "9", now, alarms, fix);
  EXPECT_TRUE(alarms.empty());
  ASSERT_TRUE(fix);
  EXPECT_NEAR(fix->lon, 12.05, 1e-6);
  // Acknowledged, it is still followed, as such.
  quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t now_ms, quar_alarms::Outcome &out) {
    std::string ack_why;
    for (const quar_alarms::Alarm &a : engine.alarms())
      if (a.zone == "gate")
        engine.acknowledge(a.id, "op", "", now_ms, out, ack_why);
  });
  alarms.clear();
  fix.reset();
  quar_cameras::ptz_alarm_cues("cam-gate", "", now, alarms, fix);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_TRUE(alarms[0].acknowledged);
  quar_runtime::alarm_service_stop();
  quar_auditlog_close();
}

} // namespace
