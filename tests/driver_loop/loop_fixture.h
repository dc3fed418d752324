// Fixture of the read-loop tests: a scripted loopback radar, the sensor's
// attributes pointing at it, a sensor instance, log and audit capture, and
// the leak check after everything is destroyed.
#ifndef PATHFINDER_TEST_LOOP_FIXTURE_H
#define PATHFINDER_TEST_LOOP_FIXTURE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../driver_core/driver_test_helpers.h"
#include "../driver_core/fake_clock.h"
#include "live_counts.h"
#include "log_capture.h"
#include "loop_harness.h"
#include "loopback_peer.h"

namespace pftest {

constexpr char kRattm7[] = "RATTM,07,1.0,90.0,T,5.0,180.0,T,0.5,10.0,N,,T,,123519.00,A";
constexpr char kRagll[] = "RAGLL,4807.038,N,01131.000,E,123519,A,A";

inline std::string rattm(int64_t id, char status = 'T', const char *distance = "1.0", const char *bearing = "90.0",
                         char units = 'N')
{
  return nmea_sentence("RATTM," + std::to_string(id) + "," + distance + "," + bearing + ",T,5.0,180.0,T,0.5,10.0," +
                  std::string(1, units) + ",," + std::string(1, status) + ",,123519.00,A");
}

class LoopTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    option_debug = 0;
    quar_options = 0;
    quar_auditlog_open(nullptr);
    counts_ = quartest::LiveCounts();
  }
  void TearDown() override
  {
    sensor_.reset();
    attrs_.reset();
    peer_.reset();
    quar_auditlog_flush();
    EXPECT_NO_LEAKS(counts_);
  }

  // A radar that sends chunks, then ends as told.
  void start_peer(std::vector<quar_test::PeerChunk> chunks, quar_test::PeerEnd end = quar_test::PeerEnd::close)
  {
    quar_test::PeerScript script;
    script.chunks = std::move(chunks);
    script.end = end;
    peer_ = std::make_unique<quar_test::LoopbackPeer>(std::move(script));
    ASSERT_TRUE(peer_->ok()) << peer_->error();
  }
  // One chunk per line.
  void start_peer_lines(const std::vector<std::string> &lines, quar_test::PeerEnd end = quar_test::PeerEnd::close)
  {
    std::vector<quar_test::PeerChunk> chunks;
    for (const auto &line : lines)
      chunks.push_back({line, 0});
    start_peer(std::move(chunks), end);
  }

  // The sensor, with DEVIP and HTTP_PORT of the peer and further attributes.
  void make_sensor(std::vector<Attr> extra = {}, const char *device_id = "00a1")
  {
    std::vector<Attr> attrs = {{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(peer_ ? peer_->port() : 1)}};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    attrs_ = std::make_unique<Attributes>(attrs);
    device_id_ = device_id;
    sensor_ = std::make_unique<Sensor>(attrs_->get(), device_id_.c_str());
    ASSERT_TRUE(*sensor_);
  }
  pathfinder_sensor *sensor() const { return sensor_->get(); }

  // Runs the loop until it ends by itself (the peer closing), bounded.
  int run_to_end(int timeout_ms = 5000)
  {
    LoopRun run(sensor());
    int result = run.finish(timeout_ms);
    EXPECT_FALSE(run.timed_out()) << "the loop did not end by itself\n" << log_.dump();
    EXPECT_FALSE(run.bad_tick_reason());
    return result;
  }

  // The track of a number in the sensor's table (a new reference), or null.
  pathfinder_track *find_track(int64_t id) const
  {
    return static_cast<pathfinder_track *>(__refo_find(sensor()->tracks,
                                                       reinterpret_cast<void *>(static_cast<intptr_t>(id)),
                                                       QUAR_REFO_SEARCH_KEY, "", __FILE__, __LINE__, __func__));
  }
  size_t track_count() const { return quar_refo_container_count(sensor()->tracks); }

  // Messages of the driver's own lines at a level, in order.
  std::vector<std::string> driver_messages(int level) const
  {
    std::vector<std::string> messages;
    for (const auto &line : log_.lines())
      if (line.level == level && line.file == "mod_sensor_pathfinder.cc")
        messages.push_back(line.message);
    return messages;
  }

  quartest::LiveCounts counts_;
  quartest::LogCapture log_;
  AuditCapture audit_;
  std::unique_ptr<quar_test::LoopbackPeer> peer_;
  std::unique_ptr<Attributes> attrs_;
  std::string device_id_;
  std::unique_ptr<Sensor> sensor_;
  DebugSettingsGuard debug_guard_;
};

} // namespace pftest

#endif // PATHFINDER_TEST_LOOP_FIXTURE_H
