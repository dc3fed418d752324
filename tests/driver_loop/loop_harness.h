// Harness for the read-loop tests: NMEA sentence building, a capture of
// pushed audit entries, and a loop run on a thread of its own with a
// bounded join.
#ifndef PATHFINDER_TEST_LOOP_HARNESS_H
#define PATHFINDER_TEST_LOOP_HARNESS_H

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nmea_sentence.h"
#include "pathfinder.h"
#include "quar/quar.h"

namespace pftest {

using quartest::nmea_sentence;
using quartest::nmea_sentence_bad_checksum;

// Everything of one pushed entry, copied at the push.
struct CapturedEntry {
  std::string device;
  int type = 0;
  int subtype = 0;
  std::string id;
  struct timeval time = {0, 0};
  std::vector<std::pair<std::string, std::string>> classifiers;
  std::vector<std::string> witnesses;
  std::vector<std::pair<std::string, int>> snapshots;
  std::string trace;
};

inline std::string describe(const CapturedEntry &e)
{
  std::string text = "device=" + e.device + " type=" + std::to_string(e.type) + " subtype=" +
                     std::to_string(e.subtype) + " id=" + e.id + " time=" + std::to_string(e.time.tv_sec) + "." +
                     std::to_string(e.time.tv_usec) + " trace=" + e.trace + "\n";
  for (const auto &[key, value] : e.classifiers)
    text += "  " + key + " = " + value + "\n";
  return text;
}

// Records every entry pushed while it exists.
class AuditCapture {
public:
  AuditCapture() { quar_auditlog_set_capture(&AuditCapture::capture, this); }
  ~AuditCapture()
  {
    quar_auditlog_set_capture(nullptr, nullptr);
    quar_auditlog_flush();
  }
  AuditCapture(const AuditCapture &) = delete;
  AuditCapture &operator=(const AuditCapture &) = delete;

  std::vector<CapturedEntry> entries() const
  {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  size_t size() const
  {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool wait_for(size_t count, int timeout_ms) const
  {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return entries_.size() >= count; });
  }

private:
  static void capture(void *data, struct quar_auditentry *entry)
  {
    auto *self = static_cast<AuditCapture *>(data);
    CapturedEntry e;
    e.device = quar_auditentry_device(entry);
    e.type = quar_auditentry_type(entry);
    e.subtype = quar_auditentry_subtype(entry);
    e.id = quar_auditentry_id(entry);
    e.time = quar_auditentry_time(entry);
    for (size_t i = 0; i < quar_auditentry_classifier_count(entry); i++)
      e.classifiers.emplace_back(quar_auditentry_classifier_key(entry, i), quar_auditentry_classifier_value(entry, i));
    for (size_t i = 0; i < quar_auditentry_witness_count(entry); i++)
      e.witnesses.emplace_back(quar_auditentry_witness(entry, i));
    for (size_t i = 0; i < quar_auditentry_snapshot_count(entry); i++)
      e.snapshots.emplace_back(quar_auditentry_snapshot_device(entry, i), quar_auditentry_snapshot_retry(entry, i));
    const char *trace = quar_auditentry_trace(entry);
    e.trace = trace ? trace : "";
    {
      std::lock_guard lock(self->mutex_);
      self->entries_.push_back(std::move(e));
    }
    self->changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedEntry> entries_;
};

// Runs pathfinder_sensor_loop on a thread. The join is bounded: when the
// loop has not returned by the deadline, the sensor is stopped (which ends
// the loop within one wait) and the run counts as timed out.
class LoopRun {
public:
  explicit LoopRun(pathfinder_sensor *sensor) : sensor_(sensor)
  {
    thread_ = std::thread([this] {
      int result = pathfinder_sensor_loop(sensor_, &LoopRun::tick, this);
      {
        std::lock_guard lock(mutex_);
        result_ = result;
        done_ = true;
      }
      changed_.notify_all();
    });
  }
  ~LoopRun() { finish(5000); }
  LoopRun(const LoopRun &) = delete;
  LoopRun &operator=(const LoopRun &) = delete;

  // Waits up to timeout_ms for the loop to return by itself.
  bool wait_done(int timeout_ms)
  {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; });
  }
  // Waits for the loop to return (stopping it after timeout_ms) and joins it.
  // Returns the loop's result; timed_out() tells whether it had to be stopped.
  int finish(int timeout_ms)
  {
    if (thread_.joinable()) {
      if (!wait_done(timeout_ms)) {
        timed_out_ = true;
        pathfinder_sensor_stop(sensor_);
      }
      thread_.join();
    }
    return result_;
  }
  // Stops the loop and joins it.
  int stop_and_join()
  {
    pathfinder_sensor_stop(sensor_);
    return finish(5000);
  }
  bool wait_ticks(int count, int timeout_ms)
  {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ticks_ >= count; });
  }
  int ticks() const
  {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  bool bad_tick_reason() const { return bad_reason_.load(); }
  bool timed_out() const { return timed_out_; }
  int result() const { return result_; }

private:
  static int tick(int reason, void *data)
  {
    auto *self = static_cast<LoopRun *>(data);
    if (reason != 0)
      self->bad_reason_.store(true);
    {
      std::lock_guard lock(self->mutex_);
      self->ticks_++;
    }
    self->changed_.notify_all();
    return 0;
  }

  pathfinder_sensor *sensor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  int result_ = INT_MIN;
  int ticks_ = 0;
  std::atomic<bool> bad_reason_{false};
  bool timed_out_ = false;
};

} // namespace pftest

#endif // PATHFINDER_TEST_LOOP_HARNESS_H
