// The read loop's start, its turns, its ends, and the data dumps.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loop_fixture.h"

namespace {

using pftest::LoopRun;
using pftest::LoopTest;
using pftest::rattm;
using pftest::nmea_sentence;

// Three ticks prove that the loop has connected and is idling on the silent peer before the stop
// is sent. The time measured runs from the stop to the moment LoopRun records the result. Its
// bound of 200 ms is twice the 100 ms wait, because a wait may have just begun when the flag is
// set.
TEST_F(LoopTest, StopWhileSilentEndsWithinOneWait)
{
  start_peer({}, quar_test::PeerEnd::hold);
  make_sensor();
  LoopRun run(sensor());
  ASSERT_TRUE(run.wait_ticks(3, 2000)) << "ticks: " << run.ticks() << "\n" << log_.dump();
  auto start = std::chrono::steady_clock::now();
  pathfinder_sensor_stop(sensor());
  ASSERT_TRUE(run.wait_done(2000));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // wait_done has already seen the loop return, so a timeout of 0 cannot trigger a second stop;
  // finish only joins the thread. The sensor's fields below are read after that join.
  EXPECT_EQ(run.finish(0), 0);
  EXPECT_LT(elapsed.count(), 200) << "stop noticed after " << elapsed.count() << " ms";
  EXPECT_TRUE(driver_messages(4).empty()) << log_.dump();
  EXPECT_EQ(sensor()->fd, -1);
  EXPECT_EQ(sensor()->stop.load(), 1) << "the loop never clears stop";
  EXPECT_TRUE(peer_->wait_client_closed(0, 2000)) << "the stream was not closed";
}

// The first tick is awaited so that connecting is not counted. With 100 ms per turn, 550 ms hold
// five or six ticks; the lower bound of 1 tolerates a slow machine, and the upper bound of 7
// catches a loop that turns without waiting. Neither silence nor a requested stop may log
// anything.
TEST_F(LoopTest, SilentRadarTicksAboutTenTimesASecond)
{
  start_peer({}, quar_test::PeerEnd::hold);
  make_sensor();
  LoopRun run(sensor());
  ASSERT_TRUE(run.wait_ticks(1, 2000));
  int first = run.ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  int during = run.ticks() - first;
  EXPECT_EQ(run.stop_and_join(), 0);
  // One wait of 100 ms per turn: at most about six turns in 550 ms.
  EXPECT_GE(during, 1) << "ticks in 550 ms: " << during;
  EXPECT_LE(during, 7) << "ticks in 550 ms: " << during;
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();
}

TEST_F(LoopTest, StopBeforeStartConnectsThenReturns)
{
  start_peer({{rattm(1), 0}}, quar_test::PeerEnd::hold);
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  // The flag must be set before LoopRun is built, because its constructor starts the thread at
  // once. The peer has a report scripted, so zero ticks and zero entries show that the loop looks
  // at stop before its first tick and before it handles a line.
  pathfinder_sensor_stop(sensor());
  LoopRun run(sensor());
  EXPECT_EQ(run.finish(3000), 0);
  EXPECT_FALSE(run.timed_out());
  EXPECT_EQ(run.ticks(), 0);
  EXPECT_TRUE(peer_->wait_accepted(1, 2000)) << "the loop connects even when stopped";
  EXPECT_TRUE(peer_->wait_client_closed(0, 2000));
  EXPECT_EQ(audit_.size(), 0u);
  EXPECT_EQ(track_count(), 0u);
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();
}

TEST_F(LoopTest, OptionsAndStopFromOtherThreadsWhileLinesFlow)
{
  // The debug flag is switched from another thread while reports arrive,
  // and the loop is stopped from a third one: every report before the stop
  // makes its event, dumps appear only as whole lines, and nothing races.
  std::vector<quar_test::PeerChunk> chunks;
  for (int i = 0; i < 60; i++)
    chunks.push_back({rattm(i % 7), 2});
  start_peer(chunks, quar_test::PeerEnd::hold);
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  LoopRun run(sensor());
  std::atomic<bool> done{false};
  // Flips the debug flag, option 1, about every 3 ms until done is set, which happens only after
  // the loop has been joined. So the flag also changes while the loop is stopping, and the sensor
  // must outlive this thread.
  std::thread toggler([&] {
    int value = 0;
    while (!done.load()) {
      value = !value;
      struct quar_option option = {1, &value};
      pathfinder_sensor_set_option(sensor(), &option);
      (void)pathfinder_sensor_get_aux(sensor());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  // EXPECT rather than ASSERT matters while toggler runs: an early return would destroy a joinable
  // std::thread, and that calls std::terminate.
  EXPECT_TRUE(audit_.wait_for(60, 5000)) << "events: " << audit_.size();
  std::thread stopper([&] { pathfinder_sensor_stop(sensor()); });
  stopper.join();
  EXPECT_EQ(run.finish(2000), 0);
  EXPECT_FALSE(run.timed_out());
  done.store(true);
  toggler.join();
  EXPECT_EQ(audit_.size(), 60u);
  for (const auto &line : log_.lines())
    if (line.level == -1) {
      EXPECT_EQ(line.message.rfind("[000000a1] ", 0), 0u) << line.message;
      EXPECT_EQ(line.message.back(), '\n') << line.message;
    }
}

struct EndCase {
  const char *name;
  quar_test::PeerEnd end;
};

class LoopPeerEndTest : public LoopTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LoopPeerEndTest, ReadFailureReturnsZeroWithErrorText)
{
  start_peer({{rattm(1), 0}}, GetParam().end);
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  EXPECT_EQ(run_to_end(), 0);
  EXPECT_EQ(audit_.size(), 1u) << "the line before the end is handled";
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u) << log_.dump();
  const auto &line = lines[0];
  EXPECT_EQ(line.level, 4);
  EXPECT_EQ(line.file, "mod_sensor_pathfinder.cc");
  EXPECT_EQ(line.function, "pathfinder_sensor_loop");
  const std::string prefix = "Failed to read from socket: ";
  ASSERT_EQ(line.message.rfind(prefix, 0), 0u) << line.message;
  const std::string reason = line.message.substr(prefix.size());
  // Success is the text for errno 0. A read that meets an orderly close sets no error, so the loop
  // has to supply some other reason for that case. The next check refuses an empty reason too,
  // since the line feed alone has size 1.
  EXPECT_NE(reason, "Success\n") << line.message;
  EXPECT_GT(reason.size(), 1u) << line.message;
  EXPECT_EQ(reason.back(), '\n') << line.message;
  EXPECT_EQ(sensor()->fd, -1);
}

INSTANTIATE_TEST_SUITE_P(Ends, LoopPeerEndTest,
                         ::testing::Values(EndCase{"orderly_close", quar_test::PeerEnd::close},
                                           EndCase{"reset", quar_test::PeerEnd::reset}),
                         [](const ::testing::TestParamInfo<EndCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(LoopTest, RefusedConnectionLogsOnlyConnectMessage)
{
  const uint16_t port = quar_test::unused_loopback_port();
  make_sensor();
  quartest::LogCapture log;
  pathfinder_sensor *s = sensor();
  // Point HTTP_PORT at the closed port.
  pftest::Attributes attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(port)}};
  // attrs lives only in this test body, so the fixture's own attributes are put back right after
  // the run, before a failed ASSERT can return and leave the sensor with a dangling pointer.
  s->attributes = attrs.get();
  EXPECT_EQ(pathfinder_sensor_loop(s, nullptr, nullptr), -1);
  s->attributes = attrs_->get();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.dump();
  EXPECT_EQ(lines[0].function, "pathfinder_connect") << log.dump();
  EXPECT_EQ(lines[0].message, "Unable to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
  EXPECT_EQ(s->fd, -1);
}

TEST_F(LoopTest, StreamNotMadeLeavesDescriptorForDestroy)
{
  // The address list is the loop's first allocation, the stream its second:
  // when the stream cannot be made the descriptor stays in fd, and destroy
  // closes it.
  start_peer({}, quar_test::PeerEnd::hold);
  make_sensor();
  // Lets one allocation succeed and fails the next. The call with -1 lifts the limit straight
  // after the run, before the checks below allocate strings of their own.
  quar_memory_fail_after(1);
  int result = pathfinder_sensor_loop(sensor(), nullptr, nullptr);
  quar_memory_fail_after(-1);
  EXPECT_EQ(result, -1);
  EXPECT_GE(sensor()->fd, 0);
  EXPECT_EQ(driver_messages(4), (std::vector<std::string>{"Internal error\n"})) << log_.dump();
  ASSERT_TRUE(peer_->wait_accepted(1, 2000));
  // The number is copied because the sensor is gone after the reset. F_GETFD then serves as a
  // probe: fcntl returns -1 for a descriptor that is not open.
  const int fd = sensor()->fd;
  sensor_->reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " still open";
  EXPECT_TRUE(peer_->wait_client_closed(0, 2000));
}

TEST_F(LoopTest, NextRunClosesDescriptorLeftByStreamNotMade)
{
  // The host runs the loop again after a run that ended with "Internal
  // error": the descriptor that run left in fd (and its connection) is
  // closed, not lost under the new connection's.
  start_peer({}, quar_test::PeerEnd::hold);
  make_sensor();
  quar_memory_fail_after(1);
  int first = pathfinder_sensor_loop(sensor(), nullptr, nullptr);
  quar_memory_fail_after(-1);
  ASSERT_EQ(first, -1);
  ASSERT_GE(sensor()->fd, 0);
  ASSERT_TRUE(peer_->wait_accepted(1, 2000));

  {
    LoopRun run(sensor());
    ASSERT_TRUE(run.wait_ticks(1, 2000)) << log_.dump();
    ASSERT_TRUE(peer_->wait_accepted(2, 2000));
    // Checked while the second run is still going: the old connection must be closed by the start
    // of the new run, not by its end. Connections are indexed from 0 here, while wait_accepted
    // takes a count.
    EXPECT_TRUE(peer_->wait_client_closed(0, 2000)) << "the first run's connection is still open";
    EXPECT_EQ(run.stop_and_join(), 0);
  }
  EXPECT_EQ(sensor()->fd, -1);
  EXPECT_TRUE(peer_->wait_client_closed(1, 2000)) << "the second run's connection is still open";
  EXPECT_EQ(driver_messages(4), (std::vector<std::string>{"Internal error\n"})) << log_.dump();
}

struct StartCase {
  const char *name;
  std::vector<pftest::Attr> attrs;
  std::vector<std::string> messages; // level 4, in order
};

// Each case fails before the first tick and leaves fd at -1. The attributes are checked one at a
// time, DEVIP first, so with both missing only DEVIP is named. Attributes that are present but
// empty pass that check and fail later, in resolving, where the empty port text has become 0.
TEST_F(LoopTest, StartFailuresReturnMinusOne)
{
  // A label of 70 characters is longer than the 63 that DNS allows, so the lookup fails whatever
  // resolver the machine uses.
  const std::string unresolvable = std::string(70, 'q') + ".invalid";
  const StartCase cases[] = {
      {"both missing", {}, {"No 'DEVIP' attribute\n"}},
      {"port missing", {{"DEVIP", "127.0.0.1"}}, {"No 'HTTP_PORT' attribute\n"}},
      {"address missing", {{"HTTP_PORT", "20020"}}, {"No 'DEVIP' attribute\n"}},
      {"unresolvable", {{"DEVIP", unresolvable}, {"HTTP_PORT", "20020"}},
       {"Unable to resolve address " + unresolvable + ":20020\n"}},
      {"empty address", {{"DEVIP", ""}, {"HTTP_PORT", ""}}, {"Unable to resolve address :0\n"}},
  };
  make_sensor();
  for (const auto &c : cases) {
    pftest::Attributes attrs(c.attrs);
    quartest::LogCapture log;
    pathfinder_sensor *s = sensor();
    s->attributes = attrs.get();
    int ticks = 0;
    auto tick = [](int, void *data) {
      ++*static_cast<int *>(data);
      return 0;
    };
    EXPECT_EQ(pathfinder_sensor_loop(s, tick, &ticks), -1) << "case: " << c.name;
    s->attributes = attrs_->get();
    EXPECT_EQ(ticks, 0) << "case: " << c.name;
    EXPECT_EQ(s->fd, -1) << "case: " << c.name;
    std::vector<std::string> messages;
    for (const auto &line : log.lines())
      messages.push_back(line.message);
    EXPECT_EQ(messages, c.messages) << "case: " << c.name << "\n" << log.dump();
  }
}

// Port text is read as a leading number: a blank before it and letters after it are ignored, and
// only the low 16 bits are kept. For port 40000 the texts are 105536, 40000abc and, after a space,
// 302144; 105536 - 65536 = 40000 and 302144 - 4 * 65536 = 40000. So all three reach the same peer.
TEST_F(LoopTest, PortAbove16BitsIsCut)
{
  start_peer({{rattm(1), 0}});
  struct PortText {
    std::string text;
  };
  const std::string texts[] = {std::to_string(65536 + peer_->port()), std::to_string(peer_->port()) + "abc",
                               " " + std::to_string(4 * 65536 + peer_->port())};
  make_sensor();
  size_t connections = 0;
  for (const auto &text : texts) {
    pftest::Attributes attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", text}};
    sensor()->attributes = attrs.get();
    LoopRun run(sensor());
    EXPECT_EQ(run.finish(5000), 0) << "port text: " << text;
    sensor()->attributes = attrs_->get();
    connections++;
    EXPECT_TRUE(peer_->wait_accepted(connections, 2000)) << "port text: " << text;
  }
}

// The same report arrives once on each connection. Tracks belong to the sensor and not to a run,
// so the second event carries the first one's id and the table still holds one track.
TEST_F(LoopTest, EachRunConnectsAnew)
{
  start_peer({{rattm(1), 0}});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  EXPECT_EQ(run_to_end(), 0);
  EXPECT_EQ(run_to_end(), 0);
  EXPECT_TRUE(peer_->wait_accepted(2, 2000));
  ASSERT_EQ(audit_.size(), 2u);
  auto entries = audit_.entries();
  EXPECT_EQ(entries[0].id, entries[1].id) << "the track table survives the runs";
  EXPECT_EQ(track_count(), 1u);
}

// ---- data dumps -----------------------------------------------------------------

std::vector<quartest::LogLine> verbose_lines(const quartest::LogCapture &log)
{
  std::vector<quartest::LogLine> lines;
  for (const auto &line : log.lines())
    if (line.level == -1)
      lines.push_back(line);
  return lines;
}

// The first line is refused by validation and yet has a hex dump, since that dump comes before
// validation. A sentence dump needs a parsed message, so only the second line has one, and two
// lines give three messages. No position is set, because the dumps do not depend on it.
TEST_F(LoopTest, HexDumpOfEveryLine)
{
  const std::string ttm = rattm(1);
  start_peer_lines({"$G\r\n", ttm});
  make_sensor();
  int on = 1;
  struct quar_option option = {1, &on};
  pathfinder_sensor_set_option(sensor(), &option);
  EXPECT_EQ(run_to_end(), 0);

  nmea_RATTM_message parsed;
  std::memset(&parsed, 0, sizeof(parsed));
  ASSERT_EQ(nmea_RATTM_parse(ttm.c_str(), &parsed), 0);
  struct quar_str *dump = nmea_dump_RATTM_message(&parsed);
  ASSERT_NE(dump, nullptr);
  const std::string dump_text = quar_str_buffer(dump);
  __quar_free(dump, __FILE__, __LINE__, __func__);

  std::string hex;
  for (unsigned char c : ttm) {
    char group[8];
    snprintf(group, sizeof(group), "0x%02x ", c);
    hex += group;
  }
  // The raw text keeps its own CR and LF inside the quotes. Every hex group ends in a space, which
  // is why a space stands before the closing quote.
  const std::vector<std::string> expected = {
      "[000000a1] Got to TCP: '$G\r\n' 0x24 0x47 0x0d 0x0a '\n",
      "[000000a1] Got to TCP: '" + ttm + "' " + hex + "'\n",
      "[000000a1] '" + dump_text + "'\n",
  };
  auto lines = verbose_lines(log_);
  std::vector<std::string> messages;
  for (const auto &line : lines) {
    messages.push_back(line.message);
    EXPECT_EQ(line.file, "mod_sensor_pathfinder.cc");
    EXPECT_EQ(line.function, "pathfinder_sensor_loop");
  }
  EXPECT_EQ(messages, expected) << log_.dump();
}

TEST_F(LoopTest, OneTurnInOrder)
{
  // Within a turn: the hex dump, then validation, then the sentence dump,
  // then the track table, then the event.
  const std::string ttm = rattm(1);
  start_peer_lines({"$G\r\n", ttm});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  // There are two separate switches: debug on the sensor brings the dumps at level -1,
  // option_debug the level 0 lines of the track table. The log is cleared afterwards so that only
  // the run's messages are compared.
  sensor()->debug.store(1);
  option_debug = 8;
  log_.clear();
  EXPECT_EQ(run_to_end(), 0);

  nmea_RATTM_message parsed;
  std::memset(&parsed, 0, sizeof(parsed));
  ASSERT_EQ(nmea_RATTM_parse(ttm.c_str(), &parsed), 0);
  struct quar_str *dump = nmea_dump_RATTM_message(&parsed);
  ASSERT_NE(dump, nullptr);
  const std::string dump_text = quar_str_buffer(dump);
  __quar_free(dump, __FILE__, __LINE__, __func__);
  pathfinder_track *track = find_track(1);
  ASSERT_NE(track, nullptr);
  const std::string uuid = pftest::uuid_text(track->uuid);
  __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);

  // Level and the start of the message, driver lines only.
  const std::vector<std::pair<int, std::string>> expected = {
      {-1, "[000000a1] Got to TCP: '$G\r\n' "},
      {4, "Could not validate NMEA msg: $G\r\n"},
      {-1, "[000000a1] Got to TCP: '" + ttm + "' "},
      {-1, "[000000a1] '" + dump_text + "'\n"},
      {0, "Creating new track: 1\n"},
      {0, "Track 1, " + uuid + ", lat: 44.999998, lon: 10.023528\n"},
      {4, "Failed to read from socket: "},
  };
  std::vector<quartest::LogLine> lines;
  for (const auto &line : log_.lines())
    if (line.file == "mod_sensor_pathfinder.cc")
      lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size()) << "input: $G, " << ttm << "\n" << log_.dump();
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(lines[i].level, expected[i].first) << "line " << i << ": " << lines[i];
    EXPECT_EQ(lines[i].message.rfind(expected[i].second, 0), 0u)
        << "line " << i << ": " << lines[i] << "\nexpected to start with: " << expected[i].second;
  }
  EXPECT_EQ(audit_.size(), 1u) << "input: " << ttm;
}

// A value other than 0 turns the dumps on, even one whose low bits are all clear or a negative
// one. The position sentence gives two verbose lines, first the hex dump and then the sentence
// dump, so the latter is at index 1.
TEST_F(LoopTest, PositionDumpAndNoDumpsWhenOff)
{
  const std::string gll = nmea_sentence(pftest::kRagll);
  nmea_RAGLL_message parsed;
  std::memset(&parsed, 0, sizeof(parsed));
  ASSERT_EQ(nmea_RAGLL_parse(gll.c_str(), &parsed), 0);
  struct quar_str *dump = nmea_dump_RAGLL_message(&parsed);
  ASSERT_NE(dump, nullptr);
  const std::string dump_text = quar_str_buffer(dump);
  __quar_free(dump, __FILE__, __LINE__, __func__);

  for (int debug : {0, 0x40000000, -1}) {
    start_peer_lines({gll});
    make_sensor();
    sensor()->debug.store(debug);
    log_.clear();
    EXPECT_EQ(run_to_end(), 0) << "debug " << debug;
    auto lines = verbose_lines(log_);
    if (debug == 0) {
      EXPECT_TRUE(lines.empty()) << "debug " << debug << "\n" << log_.dump();
    } else {
      ASSERT_EQ(lines.size(), 2u) << "debug " << debug << "\n" << log_.dump();
      EXPECT_EQ(lines[1].message, "[000000a1] '" + dump_text + "'\n") << "debug " << debug;
    }
    sensor_.reset();
    peer_.reset();
  }
}

// The id is read as a hexadecimal number up to the first character that does not fit, and printed
// with at least eight digits: 1f-north stops at the hyphen and gives 0000001f, radar-north has no
// leading hex digit and gives 0. Eight is a minimum and not a cut, so 123456789abc keeps its
// twelve digits, and -1 wraps around to sixteen f's.
TEST_F(LoopTest, VerbosePrefixReadsDeviceIdAsHex)
{
  struct IdCase {
    const char *device_id;
    const char *prefix;
  };
  const IdCase cases[] = {
      {"00a1", "[000000a1] "},
      {"radar-north", "[00000000] "},
      {"ABCDEF12", "[abcdef12] "},
      {"123456789abc", "[123456789abc] "},
      {"0x1f", "[0000001f] "},
      {"1f-north", "[0000001f] "},
      {"", "[00000000] "},
      {"-1", "[ffffffffffffffff] "},
  };
  for (const auto &c : cases) {
    start_peer_lines({"$G\r\n"});
    make_sensor({}, c.device_id);
    sensor()->debug.store(1);
    log_.clear();
    EXPECT_EQ(run_to_end(), 0) << "device_id: " << c.device_id;
    auto lines = verbose_lines(log_);
    ASSERT_EQ(lines.size(), 1u) << "device_id: " << c.device_id << "\n" << log_.dump();
    EXPECT_EQ(lines[0].message.rfind(c.prefix, 0), 0u) << "device_id: " << c.device_id << "\n" << lines[0].message;
    sensor_.reset();
    peer_.reset();
  }
}

TEST_F(LoopTest, DumpWithoutMemoryIsSkippedNotFatal)
{
  // From the first turn on, every allocation of the loop's thread fails:
  // neither the hex dump nor the sentence dumps can be made, nor the track.
  // The verbose lines are skipped, the position is still taken, and the
  // loop ends normally when the radar closes.
  start_peer_lines({nmea_sentence(pftest::kRagll), rattm(1)});
  make_sensor({{"GEO_POSITION", "[45.0, 10.0]"}});
  sensor()->debug.store(1);
  int result = 1;
  std::thread thread([&] {
    // The limit is set from the tick callback because connecting needs allocations as well: by the
    // first tick the address list and the stream exist. Setting it again on later ticks changes
    // nothing, as no allocation is let through anyway.
    auto starve = [](int, void *) {
      quar_memory_fail_after(0);
      return 0;
    };
    result = pathfinder_sensor_loop(sensor(), starve, nullptr);
    quar_memory_fail_after(-1);
  });
  thread.join();
  EXPECT_EQ(result, 0);
  // 45.0 came from GEO_POSITION, so another value means that the RAGLL line was parsed and stored
  // although no allocation could succeed.
  EXPECT_NE(sensor()->radar_lat, 45.0) << "the position is still taken\n" << log_.dump();
  EXPECT_TRUE(verbose_lines(log_).empty()) << log_.dump();
  EXPECT_EQ(audit_.size(), 0u);
  EXPECT_EQ(track_count(), 0u);
  bool skipped = false;
  for (const auto &message : driver_messages(4))
    skipped = skipped || message == "Failed to allocate track 1, report skipped\n";
  EXPECT_TRUE(skipped) << log_.dump();
}

} // namespace
