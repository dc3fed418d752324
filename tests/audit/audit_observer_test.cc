// Audit observers: every accepted push seen on the pushing thread with all
// its parts and the line as written; none for a failed push; removal waits
// for running calls; adding and removing while many threads push.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_observer.h"
#include "live_counts.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quar_audit::PushedEntry;

// What an observer keeps of one entry.
struct Seen {
  // Tells whether the call came on the pushing thread; the test compares it with its own id.
  std::thread::id thread;
  std::string device, id, line, trackid;
  long long time_ms = 0;
  double lat = 0, lng = 0;
  bool has_lat = false, has_lng = false;
  // Each snapshot is kept as device and retry joined by a colon, so retry 2 of cam-a would read
  // "cam-a:2".
  std::vector<std::string> witnesses, snapshots;
};

// Copies every part into its own strings during the call, so the checks made after the push do not
// depend on the entry still being there.
class Recorder : public quar_audit::AuditObserver {
 public:
  void audit_pushed(const PushedEntry &e) noexcept override
  {
    Seen s;
    s.thread = std::this_thread::get_id();
    s.device = e.device();
    s.id = e.id();
    s.line = e.json_line();
    s.time_ms = e.time_ms();
    // The result is kept beside the number, because lat starts at 0 and a failed read could
    // otherwise pass for a real coordinate.
    s.has_lat = e.classifier_number("GEO-lat", &s.lat);
    s.has_lng = e.classifier_number("GEO-lng", &s.lng);
    e.classifier_value("GEO-Pathfinder-trackid", &s.trackid);
    for (size_t i = 0; i < e.witness_count(); ++i)
      s.witnesses.push_back(e.witness(i));
    for (size_t i = 0; i < e.snapshot_count(); ++i)
      s.snapshots.push_back(std::string(e.snapshot_device(i)) + ":" + std::to_string(e.snapshot_retry(i)));
    // Only the append needs the lock; the entry is gathered in a local first, so pushing threads
    // would not hold each other up while copying.
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(s));
  }
  std::mutex mutex;
  std::vector<Seen> seen;
};

// Counts calls; order of calls across observers goes to a shared trace.
class Counter : public quar_audit::AuditObserver {
 public:
  explicit Counter(std::string *trace = nullptr, char mark = 0) : trace_(trace), mark_(mark) {}
  void audit_pushed(const PushedEntry &) noexcept override
  {
    calls.fetch_add(1, std::memory_order_relaxed);
    // The shared string has no lock, so a trace may be given only where pushes come from one
    // thread at a time. Counters without a trace can be called from many threads.
    if (trace_)
      *trace_ += mark_;
  }
  std::atomic<long> calls{0};

 private:
  std::string *trace_;
  char mark_;
};

// Returns the push's own result, or -2 when no entry could be allocated, which keeps that case
// apart from the -1 of a refused push.
int push_radar_entry(const char *device, const char *id, long long sec, double lat, double lng, int track)
{
  // The fixed 250000 microseconds give every entry a fraction: second 1797951845 must come out as
  // 1797951845250 ms, so a lost fraction shows.
  quar_auditentry *e = quar_auditentry_alloc2(device, 3, 81, id, timeval{static_cast<time_t>(sec), 250000});
  if (!e)
    return -2;
  quar_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  // Six decimals are written, so a coordinate read back may differ from the double passed in by
  // rounding; the test therefore compares within 1e-6.
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lng);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", track);
  quar_auditentry_add_witness(e, "cam-a");
  quar_auditentry_add_snapshot_w_retry(e, "cam-a", 0);
  // The quotes in the name must be escaped in the JSON line, yet the observer has to get the name
  // back without escapes.
  quar_auditentry_add_witness(e, "cam-\"b\"");
  quar_auditentry_add_snapshot_w_retry(e, "cam-\"b\"", 2);
  int result = quar_auditlog_push(e);
  // Drops the reference from the allocation whether or not the push succeeded, since the push does
  // not take it over. Without this the leak check would fail.
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return result;
}

// Lines come without their newline. A file that cannot be opened gives an empty list, which the
// callers' size checks then report.
std::vector<std::string> read_lines(const std::string &path)
{
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class AuditObserverTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, and before dir_ is destroyed, so the log is
  // closed while its directory still exists. Tests may already have closed it themselves.
  void TearDown() override { quar_auditlog_close(); }
  quartest::TempDir dir_;
};

TEST_F(AuditObserverTest, SeesEveryPushWithItsPartsAndTheLineAsWritten)
{
  // Taken before the log is opened, so that whatever opening and pushing create is counted against
  // this starting point.
  quartest::LiveCounts counts;
  const std::string path = dir_.file("audit.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  Recorder recorder;
  quar_audit::add_audit_observer(&recorder);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(push_radar_entry("radar-\xe2\x82\xac", ("id-" + std::to_string(i)).c_str(), 1797951845 + i,
                               48.1 + i * 0.001, -11.5 - i * 0.001, i + 1),
              0);
  quar_audit::remove_audit_observer(&recorder);
  // Observers have run by the time a push returns, but the file may lag behind, so it is read only
  // after a flush.
  quar_auditlog_flush();
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 50u);
  ASSERT_EQ(recorder.seen.size(), 50u);
  for (size_t i = 0; i < lines.size(); ++i) {
    // One thread makes all the pushes, so call order and line order are the same and one index
    // serves both.
    const Seen &s = recorder.seen[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.line, lines[i]);
    EXPECT_EQ(s.device, "radar-\xe2\x82\xac");
    EXPECT_EQ(s.id, "id-" + std::to_string(i));
    EXPECT_EQ(s.time_ms, (1797951845LL + static_cast<long long>(i)) * 1000 + 250);
    ASSERT_TRUE(s.has_lat);
    ASSERT_TRUE(s.has_lng);
    EXPECT_NEAR(s.lat, 48.1 + i * 0.001, 1e-6);
    EXPECT_NEAR(s.lng, -11.5 - i * 0.001, 1e-6);
    EXPECT_EQ(s.trackid, std::to_string(i + 1));
    EXPECT_EQ(s.witnesses, (std::vector<std::string>{"cam-a", "cam-\"b\""}));
    EXPECT_EQ(s.snapshots, (std::vector<std::string>{"cam-a:0", "cam-\"b\":2"}));
  }
  // Closed here rather than left to TearDown, which would come after the leak check.
  quar_auditlog_close();
  EXPECT_NO_LEAKS(counts);
}

TEST_F(AuditObserverTest, SeesPushesWithoutDestinationButNotFailedOnes)
{
  ASSERT_EQ(quar_auditlog_open(nullptr), 0);  // nowhere: pushes are accepted
  Counter counter;
  quar_audit::add_audit_observer(&counter);
  quar_audit::add_audit_observer(&counter);  // twice is once
  EXPECT_EQ(push_radar_entry("r", "a", 1, 1, 1, 1), 0);
  EXPECT_EQ(counter.calls.load(), 1);
  quar_auditlog_close();
  // The counter is still registered, so its unchanged count shows that the refused push itself
  // made no call.
  EXPECT_EQ(push_radar_entry("r", "b", 1, 1, 1, 1), -1);
  EXPECT_EQ(quar_auditlog_push(nullptr), -1);
  EXPECT_EQ(counter.calls.load(), 1);
  quar_audit::remove_audit_observer(&counter);
  quar_audit::remove_audit_observer(&counter);  // not there: nothing happens
  // Also shows that the double add left no second registration behind, as one removal was enough.
  EXPECT_FALSE(quar_audit::audit_observed());
}

TEST_F(AuditObserverTest, ObserversRunInTheOrderAdded)
{
  ASSERT_EQ(quar_auditlog_open(nullptr), 0);
  std::string trace;
  Counter a(&trace, 'a'), b(&trace, 'b'), c(&trace, 'c');
  // Added in an order unlike that of declaration or marks. The first push gives "bac", the second,
  // without a, gives "bc", and the third finds nobody: "bacbc".
  quar_audit::add_audit_observer(&b);
  quar_audit::add_audit_observer(&a);
  quar_audit::add_audit_observer(&c);
  push_radar_entry("r", "x", 1, 1, 1, 1);
  quar_audit::remove_audit_observer(&a);
  push_radar_entry("r", "y", 1, 1, 1, 1);
  quar_audit::remove_audit_observer(&b);
  quar_audit::remove_audit_observer(&c);
  push_radar_entry("r", "z", 1, 1, 1, 1);
  EXPECT_EQ(trace, "bacbc");
}

// An observer that holds its call until released.
class Holder : public quar_audit::AuditObserver {
 public:
  void audit_pushed(const PushedEntry &) noexcept override
  {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test thread take it to see inside and to set
    // release.
    changed.wait(lock, [&] { return release; });
    inside = false;
    returned = true;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false, returned = false;
};

TEST_F(AuditObserverTest, RemovalWaitsForARunningCall)
{
  ASSERT_EQ(quar_auditlog_open(nullptr), 0);
  Holder holder;
  quar_audit::add_audit_observer(&holder);
  // Observers run on the pushing thread, so a push from the test thread would block the test
  // itself in the holder.
  std::thread pusher([] { push_radar_entry("r", "held", 1, 1, 1, 1); });
  {
    std::unique_lock<std::mutex> lock(holder.mutex);
    // Removal must not start before the call is under way, or it would have nothing to wait for.
    // The predicate also covers a call that got inside before this wait began.
    ASSERT_TRUE(holder.changed.wait_for(lock, 5s, [&] { return holder.inside; }));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    quar_audit::remove_audit_observer(&holder);
    removed = true;
  });
  // Gives a removal that fails to wait the time to return. If the remover starts late the check
  // merely passes, so a slow machine cannot make it fail wrongly.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(removed.load()) << "removal returned while the observer was still being called";
  {
    // The lock ends with this block, before the joins: the holder needs the mutex to leave its
    // wait, and both threads depend on it leaving.
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.release = true;
    holder.changed.notify_all();
  }
  remover.join();
  pusher.join();
  EXPECT_TRUE(removed.load());
  std::lock_guard<std::mutex> lock(holder.mutex);
  EXPECT_TRUE(holder.returned);
}

TEST_F(AuditObserverTest, AddAndRemoveWhileManyThreadsPush)
{
  const std::string path = dir_.file("audit.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  Counter steady;  // there the whole time: sees every push
  quar_audit::add_audit_observer(&steady);
  constexpr int kThreads = 4, kPushes = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([t] {
      const std::string device = "radar-" + std::to_string(t);
      for (int i = 0; i < kPushes; ++i)
        push_radar_entry(device.c_str(), "id", 1, 1, 1, i);
    });
  // A plain long is enough: only the churn thread changes it, and it is read after that thread is
  // joined.
  long churned = 0;
  std::thread churn([&] {
    while (!done.load()) {
      Counter passing;
      quar_audit::add_audit_observer(&passing);
      std::this_thread::yield();
      quar_audit::remove_audit_observer(&passing);  // then it goes out of scope: no call may follow
      // Read after the removal, when no call can be running any more, so the count is final.
      churned += passing.calls.load();
    }
  });
  // The pushers are joined before done is set, so observers keep coming and going for as long as
  // anyone pushes.
  for (auto &p : pushers)
    p.join();
  done = true;
  churn.join();
  quar_audit::remove_audit_observer(&steady);
  quar_auditlog_flush();
  EXPECT_EQ(steady.calls.load(), kThreads * kPushes);
  // A push reaches at most one passing observer once, so 4 * 2000 = 8000 is the ceiling. There is
  // no lower bound, as a passing observer may see no push at all.
  EXPECT_LE(churned, kThreads * kPushes);
  EXPECT_EQ(read_lines(path).size(), static_cast<size_t>(kThreads * kPushes));
}

// The "value" member as observers read it from a classifier's text.
TEST(AuditObserverValue, ReadsTheValueMemberOfAnObject)
{
  // Only a member of the outermost object counts: "inner" and the 2 inside the array are passed
  // over for "outer". Keys and strings are compared and returned unescaped, while an object or
  // array as value counts as not found.
  struct Case {
    const char *text;
    bool found;
    const char *value;
  } cases[] = {
      {"{\"value\":\"48.148436\"}", true, "48.148436"},
      {" { \"value\" :\t\"sensor\" } ", true, "sensor"},
      {"{\"value\":12.5}", true, "12.5"},
      {"{\"value\":-3e2,\"x\":1}", true, "-3e2"},
      {"{\"value\":true}", true, "true"},
      {"{\"value\":null}", true, "null"},
      {"{\"inited_at\":\"1\",\"value\":\"target\"}", true, "target"},
      {"{\"a\":{\"value\":\"inner\"},\"b\":[\"value\",{\"value\":2}],\"value\":\"outer\"}", true, "outer"},
      {"{\"k\\\"value\":\"no\",\"value\":\"yes\"}", true, "yes"},
      {"{\"value\":\"a\\\"b\\\\c\\u00e9\\ud83d\\ude00\"}", true, "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
      {"{\"val\\u0075e\":\"escaped key\"}", true, "escaped key"},
      {"{\"value\":\"\"}", true, ""},
      {"{\"value\":{\"x\":1}}", false, ""},
      {"{\"value\":[1]}", false, ""},
      {"{\"text\":\"\"}", false, ""},
      {"{}", false, ""},
      {"\"value\"", false, ""},
      {"[\"value\",1]", false, ""},
      {"", false, ""},
      {"{\"value\":\"unterminated}", false, ""},
      {"{\"value\"", false, ""},
  };
  for (const Case &c : cases) {
    std::string value;
    EXPECT_EQ(quar_audit::json_object_value_member(c.text, &value), c.found) << c.text;
    // The text is checked only on success; the empty value in the refused rows is a filler.
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(AuditObserverValue, NumbersAreWholeAndFinite)
{
  // The whole text must be one number, so blanks at either end and a trailing x are refused, as is
  // 1e400, which is too large for a double.
  struct Case {
    const char *text;
    bool ok;
    double value;
  } cases[] = {
      {"48.148436", true, 48.148436}, {"-11.5", true, -11.5}, {"0", true, 0}, {"1e2", true, 100},
      {"180.15", true, 180.15},       {"", false, 0},        {" 1", false, 0}, {"1 ", false, 0},
      {"+1", false, 0},               {"1x", false, 0},      {"nan", false, 0}, {"inf", false, 0},
      {"1e400", false, 0},            {"0x10", false, 0},
  };
  for (const Case &c : cases) {
    // No row expects -999, so a success that leaves the result unwritten is caught.
    double v = -999;
    EXPECT_EQ(quar_audit::parse_finite_number(c.text, &v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
}

} // namespace
