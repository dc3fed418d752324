// The cueing rules of a pointing camera (which alarm wins, the re-aim
// interval, home after the hold, the operator's control and its time-out),
// and its PTZ thread driving a recording mover: a camera that never
// answers holds up no other camera, and a witness picture waits for the
// move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cameras/ptz_controller.h"
#include "cameras/ptz_worker.h"
#include "recording_mover.h"

namespace {

using quartest::RecordingMover;
using quar_cameras::CueAction;
using quar_cameras::CueAlarm;
using quar_cameras::PtzConfig;
using quar_cameras::PtzController;
using quar_cameras::TargetFix;
using Kind = CueAction::Kind;

PtzConfig config()
{
  PtzConfig c;
  c.onvif_url = "http://127.0.0.1/onvif";
  c.has_position = true;
  c.lat = 48.0;
  c.lon = 11.0;
  c.height_m = 10;
  c.cue_interval_ms = 1000;
  c.home_hold_ms = 5000;
  c.manual_timeout_ms = 60000;
  c.settle_max_ms = 2000;
  return c;
}

CueAlarm alarm(const char *id, int severity, bool acked, int64_t opened, double lat, double lon, int64_t fix_ms = 0)
{
  CueAlarm a;
  a.alarm_id = id;
  a.track_id = std::string("track-") + id;
  a.severity = severity;
  a.acknowledged = acked;
  a.opened_ms = opened;
  a.fix = TargetFix{lat, lon, fix_ms, false, 0, 0};
  return a;
}

TEST(PtzCueing, TheHighestSeverityThenUnacknowledgedThenOldestAlarmWins)
{
  struct Case {
    const char *name;
    std::vector<CueAlarm> alarms;
    const char *winner;
  } cases[] = {
      {"one alarm", {alarm("a", 1, false, 100, 48.01, 11)}, "a"},
      {"higher severity wins over older",
       {alarm("old", 1, false, 100, 48.01, 11), alarm("severe", 3, false, 900, 47.99, 11)}, "severe"},
      {"unacknowledged wins over older acknowledged",
       {alarm("acked", 2, true, 100, 48.01, 11), alarm("fresh", 2, false, 900, 47.99, 11)}, "fresh"},
      {"the oldest of equals", {alarm("young", 2, false, 900, 48.01, 11), alarm("old", 2, false, 100, 47.99, 11)}, "old"},
      {"severity over acknowledgement",
       {alarm("low-unacked", 1, false, 100, 48.01, 11), alarm("high-acked", 2, true, 900, 47.99, 11)}, "high-acked"},
  };
  for (const Case &c : cases) {
    PtzController controller(config());
    const CueAction action = controller.step(10000, c.alarms, std::nullopt);
    ASSERT_EQ(action.kind, Kind::move) << c.name;
    EXPECT_NE(controller.following().find(std::string("alarm ") + c.winner + " "), std::string::npos)
        << c.name << ": " << controller.following();
    // It points at the winner's place.
    const CueAlarm *winner = nullptr;
    for (const CueAlarm &a : c.alarms)
      if (a.alarm_id == c.winner)
        winner = &a;
    EXPECT_DOUBLE_EQ(action.lat, winner->fix.lat) << c.name;
  }
}

TEST(PtzCueing, ReaimsAtMostEveryIntervalAndOnlyWhenTheTargetMoved)
{
  PtzController controller(config());
  std::vector<CueAlarm> alarms{alarm("a", 1, false, 0, 48.01, 11.0, 1000)};
  EXPECT_EQ(controller.step(1000, alarms, std::nullopt).kind, Kind::move);
  // Not moved: no re-aim, however long.
  EXPECT_EQ(controller.step(5000, alarms, std::nullopt).kind, Kind::none);
  // Moved, but within the interval of the last aim.
  alarms[0].fix = TargetFix{48.011, 11.0, 5500, false, 0, 0};
  EXPECT_EQ(controller.step(5500, alarms, std::nullopt).kind, Kind::move);  // 4.5 s after the last aim
  alarms[0].fix = TargetFix{48.012, 11.0, 5800, false, 0, 0};
  EXPECT_EQ(controller.step(5800, alarms, std::nullopt).kind, Kind::none);
  EXPECT_EQ(controller.step(6400, alarms, std::nullopt).kind, Kind::none);
  const CueAction again = controller.step(6500, alarms, std::nullopt);
  ASSERT_EQ(again.kind, Kind::move);
  EXPECT_DOUBLE_EQ(again.lat, 48.012);
  // A new winner is aimed at at once, whatever the interval.
  alarms.push_back(alarm("b", 3, false, 6000, 47.99, 11.0, 6600));
  const CueAction switched = controller.step(6600, alarms, std::nullopt);
  ASSERT_EQ(switched.kind, Kind::move);
  EXPECT_DOUBLE_EQ(switched.lat, 47.99);
}

TEST(PtzCueing, AimsAheadOfAMovingTargetByTheMeasuredMoveTime)
{
  PtzController controller(config());
  controller.moved(2000);
  std::vector<CueAlarm> alarms{alarm("a", 1, false, 0, 48.01, 11.0, 10000)};
  alarms[0].fix.has_motion = true;
  alarms[0].fix.speed_mps = 10;
  alarms[0].fix.course_deg = 0;
  // Reported 1 s ago, 2 s to move: 30 m further north.
  const CueAction action = controller.step(11000, alarms, std::nullopt);
  ASSERT_EQ(action.kind, Kind::move);
  EXPECT_NEAR((action.lat - 48.01) * 111200, 30, 0.5);
  EXPECT_NEAR(action.lon, 11.0, 1e-9);
}

TEST(PtzCueing, GoesHomeOnceTheHoldIsOverAfterTheAlarmClears)
{
  PtzController controller(config());
  // Nothing to follow from the start: it stays where it is.
  EXPECT_EQ(controller.step(0, {}, std::nullopt).kind, Kind::none);
  EXPECT_EQ(controller.step(100000, {}, std::nullopt).kind, Kind::none);
  std::vector<CueAlarm> alarms{alarm("a", 1, false, 0, 48.01, 11.0, 100000)};
  EXPECT_EQ(controller.step(100000, alarms, std::nullopt).kind, Kind::move);
  EXPECT_EQ(controller.step(101000, alarms, std::nullopt).kind, Kind::none);
  // Cleared at 101 s: home 5 s later, once.
  EXPECT_EQ(controller.step(101100, {}, std::nullopt).kind, Kind::none);
  EXPECT_EQ(controller.step(105900, {}, std::nullopt).kind, Kind::none);
  EXPECT_EQ(controller.step(106100, {}, std::nullopt).kind, Kind::home);
  EXPECT_EQ(controller.following(), "home");
  EXPECT_EQ(controller.step(120000, {}, std::nullopt).kind, Kind::none);
  // An alarm back within the hold keeps it from going home.
  EXPECT_EQ(controller.step(130000, alarms, std::nullopt).kind, Kind::move);
  EXPECT_EQ(controller.step(133000, {}, std::nullopt).kind, Kind::none);
  EXPECT_EQ(controller.step(134000, alarms, std::nullopt).kind, Kind::move);  // back: aimed at again
  EXPECT_EQ(controller.step(138000, {}, std::nullopt).kind, Kind::none);     // 4 s after it was last seen
  EXPECT_EQ(controller.step(139000, {}, std::nullopt).kind, Kind::home);
}

TEST(PtzCueing, TheOperatorWinsUntilReleasedOrTimedOut)
{
  PtzController controller(config());
  std::vector<CueAlarm> alarms{alarm("a", 3, false, 0, 48.01, 11.0, 1000)};
  EXPECT_EQ(controller.step(1000, alarms, std::nullopt).kind, Kind::move);
  controller.manual_point(47.5, 11.5, 2000);
  const CueAction point = controller.step(2000, alarms, std::nullopt);
  ASSERT_EQ(point.kind, Kind::move);
  EXPECT_DOUBLE_EQ(point.lat, 47.5);
  EXPECT_NE(controller.following().find("(operator)"), std::string::npos);
  // The alarm goes on, moves even: the camera stays on the operator's point.
  alarms[0].fix = TargetFix{48.02, 11.0, 5000, false, 0, 0};
  EXPECT_EQ(controller.step(5000, alarms, std::nullopt).kind, Kind::none);
  // Released: back to the alarm at once.
  controller.release(6000);
  const CueAction back = controller.step(6000, alarms, std::nullopt);
  ASSERT_EQ(back.kind, Kind::move);
  EXPECT_DOUBLE_EQ(back.lat, 48.02);

  // A followed track, re-aimed as it moves; the time-out ends it.
  controller.manual_track("T7", 10000);
  EXPECT_EQ(controller.manual_track_id(), "T7");
  EXPECT_EQ(controller.step(10000, alarms, TargetFix{47.9, 11.0, 10000, false, 0, 0}).kind, Kind::move);
  EXPECT_EQ(controller.step(10500, alarms, TargetFix{47.91, 11.0, 10500, false, 0, 0}).kind, Kind::none);
  EXPECT_EQ(controller.step(11000, alarms, TargetFix{47.92, 11.0, 11000, false, 0, 0}).kind, Kind::move);
  // Not reported: it stays where it is.
  EXPECT_EQ(controller.step(20000, alarms, std::nullopt).kind, Kind::none);
  EXPECT_EQ(controller.following(), "track T7 (operator)");
  EXPECT_EQ(controller.step(69999, alarms, std::nullopt).kind, Kind::none);
  const CueAction timed_out = controller.step(70000, alarms, std::nullopt);
  ASSERT_EQ(timed_out.kind, Kind::move);
  EXPECT_DOUBLE_EQ(timed_out.lat, 48.02);
  EXPECT_EQ(controller.manual_track_id(), "");

  // Released with nothing to follow: home at once.
  controller.manual_point(47.5, 11.5, 80000);
  EXPECT_EQ(controller.step(80000, {}, std::nullopt).kind, Kind::move);
  controller.release(81000);
  EXPECT_EQ(controller.step(81000, {}, std::nullopt).kind, Kind::home);
}

// ---- the PTZ thread with a recording mover ----

// Both cameras are named by one open alarm.
quar_cameras::CueSource one_alarm(const std::atomic<bool> &open)
{
  return [&open](const std::string &, const std::string &, int64_t, std::vector<CueAlarm> &alarms,
                 std::optional<TargetFix> &) {
    if (open)
      alarms.push_back(alarm("a", 2, false, 0, 48.01, 11.0, 0));
  };
}

TEST(PtzThread, ACameraThatNeverAnswersDelaysNoOtherCamera)
{
  std::atomic<bool> open{true};
  auto stuck_mover = std::make_unique<RecordingMover>(false, 0);
  auto good_mover = std::make_unique<RecordingMover>(true, 300);
  RecordingMover *stuck = stuck_mover.get(), *good = good_mover.get();
  quar_cameras::PtzWorker stuck_camera("stuck", config(), std::move(stuck_mover), one_alarm(open));
  quar_cameras::PtzWorker good_camera("good", config(), std::move(good_mover), one_alarm(open));
  stuck_camera.start();
  good_camera.start();
  ASSERT_TRUE(stuck->wait_calls(1, 30));  // the stuck camera's thread is held in its move
  ASSERT_TRUE(good->wait_calls(1, 30));
  // The operator's command to the stuck camera returns at once; the good
  // camera follows an operator's point while the other stays held.
  const auto before = std::chrono::steady_clock::now();
  stuck_camera.point(47.0, 11.0);
  good_camera.point(47.5, 11.0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  ASSERT_TRUE(good->wait_calls(2, 30));
  EXPECT_EQ(good->calls()[1].kind, "move");
  // Its moves are measured: 300 ms to idle, at least.
  for (int i = 0; i < 300 && good_camera.stats().moves < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const quar_cameras::PtzStats s = good_camera.stats();
  EXPECT_EQ(s.moves, 2u);
  EXPECT_GE(s.last_move_ms, 300);
  EXPECT_LT(s.last_move_ms, 10000);
  EXPECT_NE(s.following.find("(operator)"), std::string::npos) << s.following;
  EXPECT_EQ(stuck->calls().size(), 1u);
  EXPECT_EQ(stuck_camera.stats().moves, 0u);
  stuck->release();
  stuck_camera.stop();
  EXPECT_EQ(stuck_camera.stats().move_failures, 1u);
  good_camera.stop();
}

TEST(PtzThread, AWitnessPictureWaitsForTheMoveAndHomeFollowsTheHold)
{
  std::atomic<bool> open{false};
  PtzConfig c = config();
  c.home_hold_ms = 500;
  c.home_preset = "entrance";
  auto mover = std::make_unique<RecordingMover>(true, 800);
  RecordingMover *m = mover.get();
  quar_cameras::PtzWorker camera("cam", c, std::move(mover), one_alarm(open));
  camera.start();
  // The alarm opens as the picture is asked for: the picture waits until
  // the move that it cues is over.
  open = true;
  const auto asked = std::chrono::steady_clock::now();
  const quar_cameras::PtzShot shot = camera.settled(10000);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(shot.known);
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  EXPECT_GE(shot.move_ms, 800);
  ASSERT_GE(m->calls().size(), 1u);
  EXPECT_EQ(m->calls()[0].kind, "move");
  EXPECT_DOUBLE_EQ(shot.position.pan, m->calls()[0].to.pan);
  // Cleared: home to its preset once the hold is over.
  open = false;
  ASSERT_TRUE(m->wait_calls(2, 30));
  EXPECT_EQ(m->calls()[1].kind, "preset");
  EXPECT_EQ(m->calls()[1].token, "entrance");
  camera.stop();
  EXPECT_EQ(camera.stats().homes, 1u);
}

} // namespace
