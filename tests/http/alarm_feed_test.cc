// The alarm stream's feed: each line to every client as one event; a
// client that reads is parked when it has nothing and woken by the next
// line; one that leaves more than its limit unread is dropped (its stream
// ends) without holding up the others; the stop ends every stream.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http/alarm_feed.h"

namespace {

using quar_http::AlarmClient;
using quar_http::AlarmFeed;

// What the feed asked of each connection: parked (true) or woken (false) last.
std::map<void *, bool> g_parked;
void park(void *c) { g_parked[c] = true; }
void wake(void *c) { g_parked[c] = false; }

std::string read_all(AlarmFeed &feed, AlarmClient &client, ssize_t *last = nullptr)
{
  std::string out;
  char buf[7];  // small: a line comes in several reads
  for (;;) {
    const ssize_t n = feed.read(client, buf, sizeof buf);
    if (last)
      *last = n;
    if (n <= 0)
      return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(AlarmFeed, EachLineIsOneEventAndAClientThatDoesNotReadIsDroppedAlone)
{
  g_parked.clear();
  AlarmFeed feed(200, park, wake);
  int reader_handle = 0, sleeper_handle = 0;
  auto reader = std::make_shared<AlarmClient>(), sleeper = std::make_shared<AlarmClient>();
  reader->connection = &reader_handle;
  sleeper->connection = &sleeper_handle;
  feed.add(reader);
  feed.add(sleeper);

  ssize_t last = 0;
  EXPECT_EQ(read_all(feed, *reader, &last), ": alarm log lines follow\n\n");
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(g_parked[&reader_handle]) << "nothing to send: parked";

  const std::string line = R"({"alarm":"a1","change":"opened"})";
  feed.push(line + "\n");  // a line break in a line would end the event early
  EXPECT_FALSE(g_parked[&reader_handle]) << "a line wakes the parked client";
  EXPECT_EQ(read_all(feed, *reader), "data: " + line + "\n\n");

  // The sleeper never reads: past its 200 bytes it is dropped, the reader
  // keeps every line.
  std::string got;
  for (int i = 0; i < 10; ++i) {
    feed.push(line);
    got += read_all(feed, *reader);
  }
  std::string want;
  for (int i = 0; i < 10; ++i)
    want += "data: " + line + "\n\n";
  EXPECT_EQ(got, want);
  EXPECT_EQ(feed.dropped(), 1u);
  EXPECT_EQ(feed.read(*sleeper, nullptr, 0), -1) << "the dropped client's stream ends";
  feed.push(line);
  EXPECT_EQ(feed.dropped(), 1u) << "dropped once";

  feed.stop();
  EXPECT_EQ(read_all(feed, *reader, &last), "");
  EXPECT_EQ(last, -1) << "the stop ends every stream";
  feed.remove(reader);
  feed.remove(sleeper);
  EXPECT_EQ(feed.clients(), 0u);
}

} // namespace
