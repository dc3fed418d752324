// The alarm service in-process, against the real audit log: while its
// thread is held up, radar pushes never wait on it; what its queue cannot
// take is dropped, counted and logged once, and every report is either fed
// to the rules or counted as dropped.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "runtime/alarm_service.h"
#include "temp_dir.h"

namespace {

int push_report(const std::string &id, long long ms, double lat, double lon)
{
  quar_auditentry *e = quar_auditentry_alloc2("radar-north", 3, 81, id.c_str(),
                                              timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)});
  if (!e)
    return -2;
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", 7);
  const int result = quar_auditlog_push(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return result;
}

quar_zones::Zone square()
{
  quar_zones::Zone z;
  z.name = "gate";
  z.polygons = {{{{11.0, 48.0}, {11.1, 48.0}, {11.1, 48.1}, {11.0, 48.1}, {11.0, 48.0}}}};
  return z;
}

TEST(AlarmService, AHeldUpThreadNeverHoldsUpThePushersAndEveryReportIsFedOrCounted)
{
  quartest::TempDir dir;
  quartest::LogCapture log;
  ASSERT_EQ(quar_auditlog_open(dir.file("audit.jsonl").c_str()), 0);
  quar_runtime::AlarmServiceConfig config;
  config.zones_file = dir.file("zones.geojson");
  config.log_path = dir.file("alarms.jsonl");
  config.lost_after_ms = 600000;
  std::string why;
  ASSERT_TRUE(quar_runtime::alarm_service_start(config, {square()}, why)) << why;

  // The rules held by a command that waits.
  std::promise<void> release, holding;
  std::thread holder([&] {
    quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &, int64_t, quar_alarms::Outcome &) {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  constexpr long kReports = 70000;  // more than the queue holds
  const long long start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() - kReports;
  for (long i = 0; i < kReports; ++i)
    ASSERT_EQ(push_report("track-" + std::to_string(i % 50), start_ms + i, 48.05, 11.05), 0);
  release.set_value();
  holder.join();

  ASSERT_TRUE(log.wait_for("reports dropped, the alarm queue was full", std::chrono::milliseconds(10000)))
      << log.dump();
  const std::string line = log.matching("reports dropped")[0].message;
  const long dropped = std::atol(line.c_str() + line.find("Alarms: ") + 8);
  EXPECT_GT(dropped, 0) << line;
  EXPECT_EQ(log.count("reports dropped"), 1u) << "logged once";
  // Every report the rules did not get was counted as dropped.
  unsigned long fed = 0;
  for (int tries = 0; tries < 100; ++tries) {
    fed = 0;
    quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t now_ms, quar_alarms::Outcome &) {
      for (const quar_alarms::TrackView &t : engine.tracks(now_ms))
        fed += t.sightings;
    });
    if (static_cast<long>(fed) + dropped == kReports)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(static_cast<long>(fed) + dropped, kReports) << fed << " fed, " << dropped << " dropped";
  // The 50 tracks in the zone: one alarm each, in the alarm log.
  size_t alarms = 0;
  quar_runtime::alarm_service_act(
      [&](quar_alarms::AlarmEngine &engine, int64_t, quar_alarms::Outcome &) { alarms = engine.alarms().size(); });
  EXPECT_EQ(alarms, 50u);
  quar_runtime::alarm_service_stop();
  quar_auditlog_close();
  EXPECT_EQ(quartest::read_file(dir.file("alarms.jsonl")).empty(), false);
}

} // namespace
