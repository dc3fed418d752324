// The track picture's feed: pushed entries reach the picture on its own
// thread, with or without anything serving it; a full queue never holds the
// pusher back, and what it leaves out is counted and logged.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/utc_time.h"
#include "log_capture.h"
#include "picture/picture.h"
#include "picture/picture_feed.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quar_picture::PictureFeed;
using quar_picture::TrackPicture;

// Pushes one entry with a position for track id-n, stamped with the wall clock in whole seconds.
// Returns the audit log's own result, 0 on success, or -2 when no entry could be allocated.
int push_entry(int n)
{
  quar_auditentry *e =
      quar_auditentry_alloc2("radar-a", 3, 81, ("id-" + std::to_string(n)).c_str(),
                             timeval{static_cast<time_t>(quar_core::wall_clock_ms() / 1000), 0});
  if (!e)
    return -2;
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.1);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", 11.5);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", n);
  const int result = quar_auditlog_push(e);
  // Gives up this function's own reference whatever the push returned; without it each call would
  // leak an entry.
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return result;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 10000ms)
{
  // done is asked first and again after each sleep, so a condition already true costs no wait. The
  // limit runs on steady_clock, which a change of the wall clock doesn't move.
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(PictureFeed, TheProcessPictureRunsWithoutAnyServerAndStops)
{
  quartest::TempDir dir;
  ASSERT_EQ(quar_auditlog_open(dir.file("audit.jsonl").c_str()), 0);
  EXPECT_FALSE(quar_picture::current_picture()) << "none before the start";
  std::string why;
  ASSERT_TRUE(quar_picture::picture_start({5, 60000, 64}, why)) << why;
  EXPECT_FALSE(quar_picture::picture_start({5, 60000, 64}, why)) << "one picture a process";
  auto picture = quar_picture::current_picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->trail_length(), 5u);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(push_entry(i), 0);
  ASSERT_TRUE(wait_until([&] { return picture->size() == 3; })) << picture->size() << " tracks";
  EXPECT_TRUE(picture->track("id-1", quar_core::wall_clock_ms()));
  EXPECT_EQ(quar_picture::picture_feed_counts().taken, 3u);
  quar_picture::picture_stop();
  EXPECT_FALSE(quar_picture::current_picture());
  // The push still succeeds: the audit log works on without a picture.
  ASSERT_EQ(push_entry(9), 0);
  EXPECT_EQ(picture->size(), 3u) << "a stopped picture takes nothing, and its readers keep what it has";
  quar_auditlog_close();
}

TEST(PictureFeed, AFullQueueNeverHoldsThePusherAndIsCountedAndLogged)
{
  quartest::LogCapture log;
  quartest::TempDir dir;
  ASSERT_EQ(quar_auditlog_open(dir.file("audit.jsonl").c_str()), 0);
  constexpr size_t kQueue = 8;
  constexpr int kPushes = 50;
  auto picture = std::make_shared<TrackPicture>(20, 60000);
  auto feed = std::make_unique<PictureFeed>(picture, kQueue);
  ASSERT_TRUE(feed->start());
  // The reader below needs a track to visit. On an empty picture its callback would not run,
  // inside would never be set and the test would hang.
  ASSERT_EQ(push_entry(0), 0);
  ASSERT_TRUE(wait_until([&] { return picture->size() == 1; }));

  // A reader holds the picture: the feed's thread waits for it in the
  // middle of the next entry.
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread reader([&] {
    bool first = true;
    picture->for_each_track(quar_core::wall_clock_ms(), [&](const quar_picture::Track &) {
      // A promise can be set only once and a second set_value throws, so the flag keeps further
      // tracks from setting it again.
      if (first) {
        first = false;
        inside.set_value();
        released.wait();
      }
    });
  });
  inside.get_future().wait();
  ASSERT_EQ(push_entry(1), 0);
  // Entry 1 must have left the queue before the burst, so that all 8 places are free. Were it
  // still queued, 43 entries would be left out instead of 42.
  ASSERT_TRUE(wait_until([&] { return feed->counts().queue_depth == 0; })) << "the thread took the entry";
  // Meanwhile the radar pushes far more than the queue holds: every push
  // returns while the picture is held.
  auto pushing = std::async(std::launch::async, [] {
    int failed = 0;
    for (int i = 2; i < 2 + kPushes; ++i)
      failed += push_entry(i) != 0;
    return failed;
  });
  // The pushes run on a thread of their own, so a blocked one shows here as a timeout. The reader
  // is released and joined before the ASSERT, because leaving the test with a joinable thread
  // would end the process in std::terminate.
  const bool pushed = pushing.wait_for(20s) == std::future_status::ready;
  release.set_value();
  reader.join();
  ASSERT_TRUE(pushed) << "a push waited for the track picture";
  EXPECT_EQ(pushing.get(), 0);

  // Of the 50 pushes, ids 2 to 51, 8 fit in the queue and 42 are left out; with entries 0 and 1
  // that makes 10 taken. The 42 is spelled out in this text, so it has to change along with kQueue
  // or kPushes.
  ASSERT_TRUE(log.wait_for("The track picture's queue was full: 42 entries left out of it", 10000ms)) << log.dump();
  ASSERT_TRUE(wait_until([&] { return feed->counts().taken == 2 + kQueue; })) << feed->counts().taken;
  const auto counts = feed->counts();
  EXPECT_EQ(counts.lost, static_cast<uint64_t>(kPushes) - kQueue);
  EXPECT_EQ(counts.queue_depth, 0u);
  EXPECT_EQ(picture->size(), 2 + kQueue);
  // The feed goes on with what follows.
  ASSERT_EQ(push_entry(100), 0);
  ASSERT_TRUE(wait_until([&] { return picture->track("id-100", quar_core::wall_clock_ms()).has_value(); }));
  feed->stop();
  quar_auditlog_close();
}

} // namespace
