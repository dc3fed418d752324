// The HTTP feed with its queue full: the radar's pushes never wait, the
// entries that found no room are counted, and every event stream client,
// which would miss them, is dropped with a log line.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audit/audit_internal.h"
#include "http/event_feed.h"
#include "log_capture.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quar_http::EventFeed;
using quar_http::StreamClient;

int push_entry(int n)
{
  quar_auditentry *e = quar_auditentry_alloc2("radar-a", 3, 81, ("id-" + std::to_string(n)).c_str(),
                                             timeval{static_cast<time_t>(1797951845 + n), 0});
  if (!e)
    return -2;
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.1);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", 11.5);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", n);
  const int result = quar_auditlog_push(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return result;
}

bool has_data(StreamClient &c)
{
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.buffer.find("data: ") != std::string::npos;
}

// The bytes one queued entry of push_entry counts for (identities of one digit).
size_t entry_bytes()
{
  quar_auditentry *e = quar_auditentry_alloc2("radar-a", 3, 81, "id-1", timeval{1797951846, 0});
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.1);
  quar_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", 11.5);
  quar_auditentry_add_classifier2(e, "GEO-Pathfinder-trackid", "{\"value\":\"%d\"}", 1);
  const size_t bytes = quar_audit::audit_entry_bytes(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return bytes;
}

// The queue full by its count of entries, or by their bytes: the same.
class HttpEventFeedFull : public ::testing::TestWithParam<bool> {};

TEST_P(HttpEventFeedFull, NeverHoldsThePusherAndDropsEveryStreamClient)
{
  quartest::LogCapture log;
  quartest::TempDir dir;
  ASSERT_EQ(quar_auditlog_open(dir.file("audit.jsonl").c_str()), 0);
  constexpr size_t kQueue = 8;
  constexpr int kPushes = 50;
  const bool by_bytes = GetParam();
  // By bytes: room for eight entries of identities "id-1" to "id-8" and not a ninth.
  auto feed = by_bytes ? std::make_unique<EventFeed>(SIZE_MAX, 1u << 20, kQueue * entry_bytes() + entry_bytes() / 2)
                       : std::make_unique<EventFeed>(kQueue, 1u << 20);
  ASSERT_TRUE(feed->start());
  auto reader = std::make_shared<StreamClient>(), stalled = std::make_shared<StreamClient>();
  reader->number = 1;
  stalled->number = 2;
  feed->add_client(reader);
  feed->add_client(stalled);

  // The feed's thread is held up in the middle of handing out an entry: it
  // gave it to the first client and waits for the second.
  std::unique_lock<std::mutex> hold(stalled->mutex);
  ASSERT_EQ(push_entry(0), 0);
  for (auto until = std::chrono::steady_clock::now() + 10s; !has_data(*reader);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first entry never reached the first client";
    std::this_thread::sleep_for(5ms);
  }
  // Meanwhile the radar pushes far more than the queue holds: every push
  // returns while the feed is still held.
  auto pushing = std::async(std::launch::async, [] {
    int failed = 0;
    for (int i = 1; i <= kPushes; ++i)
      failed += push_entry(i) != 0;
    return failed;
  });
  const bool pushed = pushing.wait_for(20s) == std::future_status::ready;
  hold.unlock();
  ASSERT_TRUE(pushed) << "a push waited for the HTTP feed";
  EXPECT_EQ(pushing.get(), 0);

  // Once it goes on, the entries that found no room are counted and every
  // client is dropped, with a line that says why.
  ASSERT_TRUE(log.wait_for("Dropped 2 event stream client(s): the event feed was full", 10000ms)) << log.dump();
  const quar_http::FeedCounts counts = feed->counts();
  EXPECT_EQ(counts.lost, static_cast<uint64_t>(kPushes) - kQueue);
  EXPECT_EQ(counts.queued, 1 + kQueue);
  EXPECT_EQ(counts.clients, 0u);
  EXPECT_EQ(counts.clients_dropped, 2u);
  char buf[256];
  EXPECT_EQ(EventFeed::read_client(*reader, buf, sizeof buf, nullptr), -1) << "a dropped stream goes on";
  EXPECT_EQ(EventFeed::read_client(*stalled, buf, sizeof buf, nullptr), -1) << "a dropped stream goes on";

  // A client that comes after is served the entries that follow.
  auto later = std::make_shared<StreamClient>();
  feed->add_client(later);
  ASSERT_EQ(push_entry(kPushes + 1), 0);
  for (auto until = std::chrono::steady_clock::now() + 10s; !has_data(*later);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "a later client got nothing";
    std::this_thread::sleep_for(5ms);
  }
  feed->stop();
  quar_auditlog_close();
}

INSTANTIATE_TEST_SUITE_P(HttpEventFeed, HttpEventFeedFull, ::testing::Values(false, true),
                         [](const auto &param_info) { return param_info.param ? "ByBytes" : "ByEntries"; });

} // namespace
