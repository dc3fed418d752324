// The track table: creation, renewal of identities after six hours of
// silence, lost tracks, unusual numbers and the debug messages.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_test_helpers.h"
#include "fake_clock.h"
#include "live_counts.h"
#include "log_capture.h"
#include "pathfinder.h"

namespace {

using pftest::Attributes;
using pftest::FakeClockScope;
using pftest::Sensor;

// Feeds built target reports to pathfinder_track_update under a fake clock and checks which track
// comes back, what identity it carries and who still holds it. The table is the tracks container
// of a sensor made afresh for each test. An update returns a counted reference that the test has
// to release, and the fixture's leak check at the end fails if one is left over. Time moves only
// when a test advances the clock, so the six-hour limit of 21600 seconds can be tested to the
// second.
constexpr int64_t kStart = 1766000000; // a plausible wall-clock second

// Member order matters. The guard comes first, so it saves the settings before SetUp changes them
// and restores them last. The attribute list precedes the counts, so it is not taken for a leak,
// and it outlives the sensor that points to it.
class TrackTableTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Debug output starts switched off; tests that look for messages raise the level themselves.
    option_debug = 0;
    quar_options = 0;
    sensor_ = std::make_unique<Sensor>(attrs_.get(), "1");
    ASSERT_TRUE(*sensor_);
  }
  void TearDown() override
  {
    // The sensor has to go before the comparison, because its record, table and tracks are all
    // counted allocations.
    sensor_.reset();
    EXPECT_NO_LEAKS(counts_);
  }

  // One report through the table; the reference is released at once unless kept.
  pathfinder_track *report(int64_t id, char status = 'T', bool keep = false)
  {
    nmea_RATTM_message msg = pftest::make_report(id, status);
    pathfinder_track *track = pathfinder_track_update(tracks(), &msg);
    // Once released, the returned pointer stays usable only while the table or another holder
    // keeps the track. It is null for a lost track or a failed allocation, and then there is
    // nothing to release.
    if (track && !keep)
      __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
    return track;
  }
  struct refo_container *tracks() const { return (*sensor_)->tracks; }
  size_t count() const { return quar_refo_container_count(tracks()); }

  pftest::DebugSettingsGuard debug_guard_;
  Attributes attrs_{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"}};
  quartest::LiveCounts counts_;
  std::unique_ptr<Sensor> sensor_;
};

TEST_F(TrackTableTest, FirstReportCreatesLinkedTrack)
{
  // The microseconds are nonzero so that the check on the UUID's time covers them too; last_seen
  // holds whole seconds only.
  FakeClockScope clock(kStart, 250000);
  pathfinder_track *track = report(7, 'T', true);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->track_id, 7);
  EXPECT_EQ(track->last_seen, kStart);
  ASSERT_NE(track->uuid, nullptr);
  struct timeval made = {0, 0};
  // The UUID carries its creation time, which has to match the fake clock exactly. Together with
  // the single clock reading below, this shows that last_seen and the identity come from the same
  // instant.
  EXPECT_EQ(quar_uuid_get_time(track->uuid, &made), 0);
  EXPECT_EQ(made.tv_sec, kStart);
  EXPECT_EQ(made.tv_usec, 250000);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(quar_refo_count(track), 2) << "the container's reference and the caller's";
  EXPECT_EQ(pftest::fake_clock_reads(), 1) << "one clock reading per report";
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
  // The reference is already given back when the count is read, which works because the table
  // still holds the track.
  EXPECT_EQ(quar_refo_count(report(7, 'T', false)), 1) << "the container alone holds it";
}

struct AgeingCase {
  int64_t gap; // seconds between the two reports
  bool renewed;
};

class TrackAgeingTest : public TrackTableTest, public ::testing::WithParamInterface<AgeingCase> {};

// The limit is strict: after 21600 seconds of silence the identity is kept, and after 21601 it is
// replaced. A negative gap, from a clock set back, never renews it. In both outcomes the track
// object stays the same and last_seen takes the new time.
TEST_P(TrackAgeingTest, IdentityAfterSilence)
{
  const AgeingCase &c = GetParam();
  // Level 8 is above the track messages' threshold of 7, so they can be counted.
  option_debug = 8;
  FakeClockScope clock(kStart);
  pathfinder_track *first = report(42, 'T', true);
  ASSERT_NE(first, nullptr);
  const std::string first_id = pftest::uuid_text(first->uuid);
  __refo_ref(first, -1, "", __FILE__, __LINE__, __func__);

  // Opened after the first report, so the "Creating new track" line stays out of the log.
  quartest::LogCapture log;
  pftest::fake_clock_advance(c.gap);
  // Status 'A' on a known track is handled as an ordinary report, so the ageing rule applies to it
  // as well.
  pathfinder_track *second = report(42, 'A', true);
  ASSERT_NE(second, nullptr) << "gap: " << c.gap;
  EXPECT_EQ(second, first) << "the track is kept, gap: " << c.gap;
  EXPECT_EQ(second->track_id, 42) << "gap: " << c.gap;
  EXPECT_EQ(second->last_seen, kStart + c.gap) << "gap: " << c.gap;
  // Advancing does not reset the reading counter, so this is one reading for each of the two
  // reports.
  EXPECT_EQ(pftest::fake_clock_reads(), 2) << "gap: " << c.gap;
  const std::string second_id = pftest::uuid_text(second->uuid);
  struct timeval made = {0, 0};
  quar_uuid_get_time(second->uuid, &made);
  // The message gives the time of the previous report, so it has to be written before last_seen is
  // overwritten.
  const std::string too_old = "Track: 42 is too old (" + std::to_string(kStart) + ")\n";
  if (c.renewed) {
    EXPECT_NE(second_id, first_id) << "gap: " << c.gap;
    EXPECT_EQ(made.tv_sec, kStart + c.gap) << "gap: " << c.gap;
    EXPECT_EQ(log.count(too_old), 1u) << "gap: " << c.gap << "\n" << log.dump();
  } else {
    EXPECT_EQ(second_id, first_id) << "gap: " << c.gap;
    EXPECT_EQ(made.tv_sec, kStart) << "gap: " << c.gap;
    EXPECT_EQ(log.count("is too old"), 0u) << "gap: " << c.gap << "\n" << log.dump();
  }
  EXPECT_EQ(log.count("Got existing track: 42\n"), 1u) << "gap: " << c.gap << "\n" << log.dump();
  EXPECT_EQ(count(), 1u) << "gap: " << c.gap;
  __refo_ref(second, -1, "", __FILE__, __LINE__, __func__);
}

INSTANTIATE_TEST_SUITE_P(Gaps, TrackAgeingTest,
                         ::testing::Values(AgeingCase{0, false}, AgeingCase{1, false}, AgeingCase{21599, false},
                                           AgeingCase{21600, false}, AgeingCase{21601, true},
                                           AgeingCase{86400 * 365, true}, AgeingCase{-1, false},
                                           AgeingCase{-30000, false}),
                         [](const ::testing::TestParamInfo<AgeingCase> &param_info) {
                           int64_t gap = param_info.param.gap;
                           // A minus sign is not allowed in a test name, so -30000 becomes
                           // "back_30000" and 21601 becomes "gap_21601".
                           return (gap < 0 ? "back_" : "gap_") + std::to_string(gap < 0 ? -gap : gap);
                         });

TEST_F(TrackTableTest, ClockBackThenForwardMeasuresFromEarlierValue)
{
  // A clock that went back sets last_seen to the earlier value, and the
  // silence is measured from there.
  FakeClockScope clock(kStart);
  // The reference is held to the end so that the track's fields can be read between reports.
  pathfinder_track *track = report(5, 'T', true);
  ASSERT_NE(track, nullptr);
  const std::string id = pftest::uuid_text(track->uuid);
  pftest::fake_clock_advance(-100);
  report(5);
  EXPECT_EQ(track->last_seen, kStart - 100);
  pftest::fake_clock_advance(21600 + 50); // 21550 s after the first report, 21650 s after the second
  report(5);
  EXPECT_NE(pftest::uuid_text(track->uuid), id);
  // kStart - 100 + 21650 is kStart + 21550. Measured from the first report that is under 21600 and
  // would keep the identity; measured from the second it is 21650 and renews it.
  EXPECT_EQ(track->last_seen, kStart + 21550);
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
}

TEST_F(TrackTableTest, LostKnownTrackIsDroppedWithoutClock)
{
  option_debug = 8;
  FakeClockScope clock(kStart);
  pathfinder_track *track = report(11, 'T', true);
  ASSERT_NE(track, nullptr);
  const std::string first_id = pftest::uuid_text(track->uuid);
  // Released before the loss, so the table holds the last reference and dropping the track frees
  // it.
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
  quartest::LogCapture log;
  long reads = pftest::fake_clock_reads();
  EXPECT_EQ(report(11, 'L'), nullptr);
  EXPECT_EQ(pftest::fake_clock_reads(), reads) << "the lost path reads no clock";
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(log.count("Track lost: 11\n"), 1u) << log.dump();
  EXPECT_EQ(log.count("Got existing track"), 0u) << log.dump();

  // The number comes back: a new track with a new identity.
  pathfinder_track *again = report(11, 'T', true);
  ASSERT_NE(again, nullptr);
  // The clock has not moved, so both identities were made at the same fake second and still have
  // to differ.
  EXPECT_NE(pftest::uuid_text(again->uuid), first_id);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(log.count("Creating new track: 11\n"), 1u) << log.dump();
  __refo_ref(again, -1, "", __FILE__, __LINE__, __func__);
}

TEST_F(TrackTableTest, LostKeptByCallerDiesWithLastReference)
{
  // A track dropped as lost while another holder keeps a reference lives on
  // until that reference goes; the table no longer finds it.
  FakeClockScope clock(kStart);
  pathfinder_track *held = report(12, 'T', true);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(report(12, 'L'), nullptr);
  EXPECT_EQ(count(), 0u);
  // The loss released only the table's reference. The one left is the test's own, which keeps the
  // track and its UUID readable until the release below.
  EXPECT_EQ(quar_refo_count(held), 1);
  EXPECT_NE(held->uuid, nullptr);
  __refo_ref(held, -1, "", __FILE__, __LINE__, __func__);
}

TEST_F(TrackTableTest, LostUnknownNumberCreatesTrack)
{
  option_debug = 8;
  FakeClockScope clock(kStart);
  quartest::LogCapture log;
  // A loss is honoured only for a number the table already knows. For an unknown one the status is
  // ignored and the report creates a track like any other, with no "Track lost" message.
  pathfinder_track *track = report(13, 'L', true);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->track_id, 13);
  EXPECT_EQ(track->last_seen, kStart);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(log.count("Creating new track: 13\n"), 1u) << log.dump();
  EXPECT_EQ(log.count("Track lost"), 0u) << log.dump();
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
  // Lost once it is known.
  EXPECT_EQ(report(13, 'L'), nullptr);
  // The second report with the same status finds the track and removes it.
  EXPECT_EQ(count(), 0u);
}

TEST_F(TrackTableTest, UnusualNumbersAreKeys)
{
  // The values cover zero, negative numbers, both ends of the 64-bit range and groups whose
  // members differ by multiples of 256, such as 0, 256 and -256. A lookup that relied on the
  // bucket, or cut the number to 32 bits, would confuse some of them; 1 << 40, for example, would
  // become 0.
  const int64_t numbers[] = {0,
                             -1,
                             1,
                             255,
                             256,
                             -256,
                             std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min() + 256,
                             int64_t{1} << 40};
  FakeClockScope clock(kStart);
  std::vector<pathfinder_track *> made;
  for (int64_t n : numbers) {
    // All the references are held during the lookups, so no address can be freed and reused, and
    // equal pointers really mean the same track.
    pathfinder_track *track = report(n, 'T', true);
    ASSERT_NE(track, nullptr) << "number: " << n;
    EXPECT_EQ(track->track_id, n) << "number: " << n;
    made.push_back(track);
  }
  EXPECT_EQ(count(), std::size(numbers));
  // Each number finds its own track again, including the ones that share a
  // bucket (256 apart).
  for (size_t i = 0; i < std::size(numbers); i++) {
    pathfinder_track *found = report(numbers[i], 'T', true);
    EXPECT_EQ(found, made[i]) << "number: " << numbers[i];
    // Gives back the reference from this lookup only; the one kept in made is released after the
    // loop.
    __refo_ref(found, -1, "", __FILE__, __LINE__, __func__);
  }
  EXPECT_EQ(count(), std::size(numbers));
  for (pathfinder_track *track : made)
    __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
  // Lost one by one, each leaving the others.
  for (size_t i = 0; i < std::size(numbers); i++) {
    EXPECT_EQ(report(numbers[i], 'L'), nullptr) << "number: " << numbers[i];
    // With ten numbers the count goes from 9 after the first loss down to 0, so a removal that
    // took a bucket neighbour along would show at once.
    EXPECT_EQ(count(), std::size(numbers) - i - 1) << "number: " << numbers[i];
  }
}

TEST_F(TrackTableTest, HashAndCompareCallbacks)
{
  // These tracks live on the stack and are passed straight to the callbacks, never to the
  // container, so they need no reference counting.
  pathfinder_track track = {nullptr, -77, 0};
  pathfinder_track other = {nullptr, -77, 0};
  pathfinder_track third = {nullptr, 78, 0};
  struct Case {
    const void *arg;
    int flags;
    int cmp;
  };
  EXPECT_EQ(pathfinder_tracks_hash(&track, 0), -77);
  // With the search-key flag the argument is the track number itself, cast to a pointer, and must
  // not be dereferenced. Without it the argument is a track.
  EXPECT_EQ(pathfinder_tracks_hash(reinterpret_cast<void *>(intptr_t{-77}), QUAR_REFO_SEARCH_KEY), -77);
  EXPECT_EQ(pathfinder_tracks_hash(reinterpret_cast<void *>(std::numeric_limits<intptr_t>::max()), 0x40),
            std::numeric_limits<int64_t>::max());
  // A match returns 3 and anything else 0. The key 77 against track -77 shows that the sign
  // counts, and the last row shows that an additional flag bit does not disturb the key
  // comparison.
  const Case cases[] = {
      {&other, 0, 3},
      {&third, 0, 0},
      {reinterpret_cast<void *>(intptr_t{-77}), QUAR_REFO_SEARCH_KEY, 3},
      {reinterpret_cast<void *>(intptr_t{77}), QUAR_REFO_SEARCH_KEY, 0},
      {reinterpret_cast<void *>(intptr_t{-77}), QUAR_REFO_SEARCH_KEY | 0x1, 3},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pathfinder_tracks_cmp(&track, const_cast<void *>(c.arg), c.flags), c.cmp)
        << "arg " << c.arg << " flags " << c.flags;
}

TEST_F(TrackTableTest, TwoTablesKeepTheirOwnTracks)
{
  FakeClockScope clock(kStart);
  // A local sensor on the same attribute list. It is destroyed when the test body ends, before
  // TearDown compares the counts.
  Sensor other(attrs_.get(), "2");
  ASSERT_TRUE(other);
  pathfinder_track *mine = report(5, 'T', true);
  nmea_RATTM_message msg = pftest::make_report(5);
  pathfinder_track *theirs = pathfinder_track_update(other->tracks, &msg);
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  // Number and fake time are the same in both tables, so only the identities themselves can tell
  // the two tracks apart.
  EXPECT_NE(pftest::uuid_text(mine->uuid), pftest::uuid_text(theirs->uuid));
  __refo_ref(theirs, -1, "", __FILE__, __LINE__, __func__);
  // Losing it in one table leaves the other.
  msg.status = 'L';
  EXPECT_EQ(pathfinder_track_update(other->tracks, &msg), nullptr);
  EXPECT_EQ(quar_refo_container_count(other->tracks), 0u);
  // The count comes from the fixture's own table, whose track 5 has to survive the loss in the
  // other one.
  EXPECT_EQ(count(), 1u);
  __refo_ref(mine, -1, "", __FILE__, __LINE__, __func__);
}

TEST_F(TrackTableTest, FailedAllocationSkipsReport)
{
  FakeClockScope clock(kStart);
  quartest::LogCapture log;
  // A limit of 0 makes the very next allocation fail, which is that of the track itself. The table
  // must be left without a half-made entry.
  quar_memory_fail_after(0);
  pathfinder_track *track = report(21, 'T', true);
  quar_memory_fail_after(-1);
  EXPECT_EQ(track, nullptr);
  EXPECT_EQ(count(), 0u);
  // The log is searched for the one warning instead of being compared whole, so other lines do not
  // fail the test.
  bool logged = false;
  for (const auto &line : log.lines())
    if (line.level == 4 && line.file == "mod_sensor_pathfinder.cc" &&
        line.message == "Failed to allocate track 21, report skipped\n")
      logged = true;
  EXPECT_TRUE(logged) << log.dump();
  // The next report of the number is handled normally.
  track = report(21, 'T', true);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(count(), 1u);
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
}

TEST_F(TrackTableTest, FailedIdentityIsStoredAsNone)
{
  // The track is allocated but its UUID is not: the track lives without an
  // identity, and the next renewal gives it one.
  FakeClockScope clock(kStart);
  quartest::LogCapture log;
  // One allocation is allowed, so the track is made and its UUID is the one that fails.
  quar_memory_fail_after(1);
  pathfinder_track *track = report(22, 'T', true);
  quar_memory_fail_after(-1);
  ASSERT_NE(track, nullptr) << log.dump();
  // Code that reads a track's identity has to expect null: a track can be in the table without
  // one.
  EXPECT_EQ(track->uuid, nullptr);
  EXPECT_EQ(count(), 1u);
  // One second past the limit, so the next report takes the renewal path, which has to cope with
  // there being no old identity to free.
  pftest::fake_clock_advance(21601);
  report(22);
  EXPECT_NE(track->uuid, nullptr);
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
}

TEST_F(TrackTableTest, FailedIdentityAtRenewalLeavesNoneAndTheNextRenewalMakesOne)
{
  // The old identity is freed before the new one is made; when that fails the
  // track keeps no identity (never the freed one) and lives on.
  FakeClockScope clock(kStart);
  quartest::LogCapture log;
  pathfinder_track *track = report(23, 'T', true);
  ASSERT_NE(track, nullptr);
  ASSERT_NE(track->uuid, nullptr);
  // Taken while the track and its UUID are both alive, so a drop of exactly one later means that
  // the UUID went and the track stayed.
  const long live_before = quar_memory_live_count();
  pftest::fake_clock_advance(21601);
  // The track already exists, so the first allocation of this report is the new UUID, and it
  // fails.
  quar_memory_fail_after(0);
  EXPECT_EQ(report(23), track);
  quar_memory_fail_after(-1);
  EXPECT_EQ(track->uuid, nullptr);
  // The time is updated even though no identity could be made, so the six hours start again from
  // this report.
  EXPECT_EQ(track->last_seen, kStart + 21601);
  EXPECT_EQ(quar_memory_live_count(), live_before - 1) << "the old identity is freed";
  EXPECT_EQ(count(), 1u);
  // Reports within six hours leave it without one; the next renewal makes one.
  pftest::fake_clock_advance(100);
  // Only 100 seconds have passed since the last report, so there is no renewal and the missing
  // identity is not made up early.
  report(23);
  EXPECT_EQ(track->uuid, nullptr);
  // Has to exceed the limit counted from the report just made, not from the failed renewal.
  pftest::fake_clock_advance(21601);
  report(23);
  EXPECT_NE(track->uuid, nullptr);
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
}

// ---- debug messages ---------------------------------------------------------

struct DebugCase {
  const char *name;
  int core_level;
  unsigned int options;
  const char *module_name; // per-module level set on this name, or null
  int module_level;
  bool shown;
};

class TrackDebugTest : public TrackTableTest, public ::testing::WithParamInterface<DebugCase> {};

// Three reports bring out all four messages: the first creates the track, the second finds it and
// renews its identity after 21601 seconds, and the third loses it. Level 7 is not enough for
// threshold 7; 8 is.
TEST_P(TrackDebugTest, FourMessagesAtThreshold7)
{
  const DebugCase &c = GetParam();
  option_debug = c.core_level;
  quar_options = c.options;
  // A null name leaves the module levels unset, so those rows depend on the core level alone.
  if (c.module_name)
    quar_debug_set_by_module(c.module_name, c.module_level);
  FakeClockScope clock(kStart);
  quartest::LogCapture log;
  report(9);                                 // creating
  pftest::fake_clock_advance(21601);
  report(9);                                 // existing, too old
  EXPECT_EQ(report(9, 'L'), nullptr);        // lost
  std::vector<std::string> expected;
  if (c.shown)
    expected = {"Creating new track: 9\n", "Got existing track: 9\n",
                "Track: 9 is too old (" + std::to_string(kStart) + ")\n", "Track lost: 9\n"};
  std::vector<std::string> messages;
  for (const auto &line : log.lines()) {
    messages.push_back(line.message);
    EXPECT_EQ(line.level, 0) << "case: " << c.name << "\n" << line;
    EXPECT_EQ(line.file, "mod_sensor_pathfinder.cc") << "case: " << c.name;
    // The lines name pathfinder_sensor_loop as their function although the test calls
    // pathfinder_track_update directly, so the name is part of what must be kept.
    EXPECT_EQ(line.function, "pathfinder_sensor_loop") << "case: " << c.name;
  }
  // Comparing the whole list fixes the order as well, with "Got existing track" before "is too
  // old". When the messages are off, expected stays empty and any line at all fails the case.
  EXPECT_EQ(messages, expected) << "case: " << c.name << "\n" << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, TrackDebugTest,
    ::testing::Values(DebugCase{"core_8", 8, 0, nullptr, 0, true}, DebugCase{"core_7", 7, 0, nullptr, 0, false},
                      DebugCase{"core_0", 0, 0, nullptr, 0, false},
                      DebugCase{"module_8", 0, 0x800000u, "mod_sensor_pathfinder", 8, true},
                      DebugCase{"module_7", 0, 0x800000u, "mod_sensor_pathfinder", 7, false},
                      DebugCase{"file_8", 0, 0x800000u, "mod_sensor_pathfinder.cc", 8, true},
                      DebugCase{"file_7", 7, 0x800000u, "mod_sensor_pathfinder.cc", 7, false},
                      DebugCase{"module_8_without_option", 0, 0, "mod_sensor_pathfinder", 8, false},
                      DebugCase{"file_8_without_option", 7, 0, "mod_sensor_pathfinder.cc", 8, false},
                      DebugCase{"other_module_9", 0, 0x800000u, "mod_other", 9, false},
                      DebugCase{"path_not_base_name", 0, 0x800000u, "modules/sensors/mod_sensor_pathfinder.cc", 9,
                                false}),
    [](const ::testing::TestParamInfo<DebugCase> &param_info) { return std::string(param_info.param.name); });

} // namespace
