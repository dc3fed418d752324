// Test helper: a pan-tilt-zoom mover that records every call, answers
// each move as taking a set time (its status busy until then), or never
// answers (each call held until release).
#ifndef QUARTEST_RECORDING_MOVER_H
#define QUARTEST_RECORDING_MOVER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cameras/ptz_mover.h"

namespace quartest {

class RecordingMover : public quar_cameras::PtzMover {
 public:
  struct Call {
    std::string kind;  // "move", "preset"
    quar_cameras::PtzPosition to;
    std::string token;
  };
  // answers: false: every call blocks until release().
  RecordingMover(bool answers, int64_t move_ms) : answers_(answers), move_ms_(move_ms) {}
  ~RecordingMover() override { release(); }

  bool move(const quar_cameras::PtzPosition &to, std::string &why) override
  {
    return record({"move", to, {}}, why);
  }
  bool go_preset(const std::string &token, std::string &why) override { return record({"preset", {}, token}, why); }
  bool status(quar_cameras::PtzState &state, std::string &why) override
  {
    std::unique_lock lock(mutex_);
    if (!wait_answer(lock, why))
      return false;
    state.idle = std::chrono::steady_clock::now() >= moving_until_;
    state.position = last_;
    return true;
  }
  void release()
  {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<Call> calls()
  {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until n calls were made.
  bool wait_calls(size_t n, int seconds)
  {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return calls_.size() >= n; });
  }

 private:
  bool wait_answer(std::unique_lock<std::mutex> &lock, std::string &why)
  {
    if (answers_)
      return true;
    cv_.wait(lock, [&] { return released_; });
    why = "no answer";
    return false;
  }
  bool record(Call call, std::string &why)
  {
    std::unique_lock lock(mutex_);
    calls_.push_back(call);
    cv_.notify_all();
    if (!wait_answer(lock, why))
      return false;
    last_ = call.to;
    moving_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(move_ms_);
    return true;
  }

  const bool answers_;
  const int64_t move_ms_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool released_ = false;
  quar_cameras::PtzPosition last_;
  std::chrono::steady_clock::time_point moving_until_{};
};

} // namespace quartest

#endif // QUARTEST_RECORDING_MOVER_H
