// The read loop's line dump when its buffer cannot grow, and an event whose
// push the host refuses.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loop_fixture.h"

namespace {

using pftest::LoopTest;

// Every turn allows one allocation on the loop's thread (the dump's buffer)
// and fails the ones after it (the buffer growing).
int tick_with_one_allocation(int, void *)
{
  quar_memory_fail_after(1);
  return 0;
}

TEST_F(LoopTest, LineDumpWhoseBufferCannotGrowIsSkippedNotCut)
{
  // The long line's dump needs more than the 128 bytes the buffer starts
  // with; the short line's fits.
  const std::string long_line = "$RAXXX," + std::string(60, 'A') + "\r\n";
  start_peer_lines({long_line, "$G\r\n"});
  make_sensor();
  sensor()->debug.store(1);
  std::thread loop([&] {
    pathfinder_sensor_loop(sensor(), tick_with_one_allocation, nullptr);
    quar_memory_fail_after(-1);
  });
  loop.join();
  std::vector<std::string> dumps;
  for (const auto &line : log_.lines())
    if (line.level == -1)
      dumps.push_back(line.message);
  EXPECT_EQ(dumps, (std::vector<std::string>{"[000000a1] Got to TCP: '$G\r\n' 0x24 0x47 0x0d 0x0a '\n"}))
      << log_.dump();
  // The lines themselves are still handled.
  const std::vector<std::string> warnings = driver_messages(4);
  ASSERT_EQ(warnings.size(), 2u) << log_.dump();
  EXPECT_EQ(warnings[0], "Could not validate NMEA msg: $G\r\n\n");
  EXPECT_EQ(warnings[1].rfind("Failed to read from socket: ", 0), 0u) << warnings[1];
}

TEST_F(LoopTest, RefusedPushStillReleasesTheEntry)
{
  // A closed audit log refuses every push; the module's reference to the
  // entry is released all the same (the fixture's leak check at the end),
  // and the next event after the log reopens goes through.
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}, {"ASSOCIATED_DEVICES", "[\"cam-a\", \"cam-b\"]"}});
  const unsigned long pushed = quar_auditlog_pushed_count();
  quar_auditlog_close();
  nmea_RATTM_message report = pftest::make_report(5);
  pathfinder_track *track = pathfinder_track_update(sensor()->tracks, &report);
  ASSERT_NE(track, nullptr);
  const long objects = quar_memory_live_count();
  pathfinder_create_event(sensor(), track, &report);
  EXPECT_EQ(quar_memory_live_count(), objects) << "the refused entry was not released";
  EXPECT_EQ(quar_auditlog_pushed_count(), pushed);
  EXPECT_EQ(audit_.size(), 0u);
  quar_auditlog_open(nullptr);
  pathfinder_create_event(sensor(), track, &report);
  EXPECT_EQ(audit_.size(), 1u);
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
}

} // namespace
