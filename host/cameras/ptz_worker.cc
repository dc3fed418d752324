// A pan-tilt-zoom camera's thread: the cueing rules and the moves.
#include "cameras/ptz_worker.h"

#include <chrono>

#include "core/host_log.h"
#include "core/thread_name.h"

namespace quar_cameras {

namespace {

// Runs one camera's thread in rounds: take the queued commands, ask the source for alarms, let the
// controller choose an action, carry it out, then pause. Other threads only queue commands, set
// flags or copy results, all under mutex_, while the controller and the mover are used by the
// worker thread without that lock. wake_ cuts the pause short and rounds_ tells settled that a
// round has ended. Wall time stamps the cueing rules and the end of a move; steady time measures
// durations.
int64_t wall_now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t steady_now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How often a move's status is asked while it runs.
constexpr int64_t kStatusPollMs = 50;

} // namespace

// config is copied into config_ before it is moved into controller_, because members are
// initialized in the order they are declared. Swapping those two declarations would copy from a
// moved-from object.
PtzWorker::PtzWorker(std::string camera, PtzConfig config, std::unique_ptr<PtzMover> mover, CueSource source)
    : camera_(std::move(camera)), config_(config), mover_(std::move(mover)), source_(std::move(source)),
      controller_(std::move(config))
{
  stats_.lat = config_.lat;
  stats_.lon = config_.lon;
}

PtzWorker::~PtzWorker() { stop(); }

// A second call while the thread exists does nothing. stopping_ is never cleared, so a thread
// started after stop ends at once.
void PtzWorker::start()
{
  if (!thread_.joinable())
    thread_ = std::thread([this] { run(); });
}

void PtzWorker::request_stop()
{
  {
    // The flag changes under the lock so that a waiter which has just tested it cannot miss the
    // notification. Both conditions are notified: the worker sleeps on wake_, callers of settled
    // on rounds_.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  rounds_.notify_all();
}

void PtzWorker::stop()
{
  request_stop();
  if (thread_.joinable())
    thread_.join();
}

void PtzWorker::point(double lat, double lon)
{
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::Kind::point, lat, lon, {}});
  }
  wake_.notify_all();
}

void PtzWorker::follow(const std::string &track)
{
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::Kind::follow, 0, 0, track});
  }
  wake_.notify_all();
}

void PtzWorker::release()
{
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::Kind::release, 0, 0, {}});
  }
  wake_.notify_all();
}

void PtzWorker::wake()
{
  {
    std::lock_guard lock(mutex_);
    // Stays set if a round is under way, so the following pause returns at once; several wakes
    // merge into one round.
    woken_ = true;
  }
  wake_.notify_all();
}

PtzStats PtzWorker::stats() const
{
  std::lock_guard lock(mutex_);
  return stats_;
}

PtzShot PtzWorker::settled(int64_t max_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  std::unique_lock lock(mutex_);
  // A round that starts after now has seen what was known at the call;
  // one under way may not have.
  const uint64_t target = rounds_done_ + 2;
  // With 5 rounds done, the sixth may already have read its alarms, so the wait is for the
  // seventh. On a timeout or a stop the latest known position is still returned.
  rounds_.wait_until(lock, deadline, [&] { return stopping_ || (rounds_done_ >= target && !moving_); });
  PtzShot shot;
  shot.known = stats_.pointed;
  shot.position = stats_.position;
  shot.move_ms = stats_.last_move_ms;
  return shot;
}

// Waits ms or until a command or the stop; false on stop.
bool PtzWorker::pause(int64_t ms)
{
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || woken_ || !commands_.empty(); });
  return !stopping_;
}

void PtzWorker::run()
{
  quar_core::name_this_thread("quar-ptz");
  std::vector<CueAlarm> alarms;
  std::vector<Command> commands;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
      commands.swap(commands_);
      // Cleared before the source is asked, so a wake that comes later in this round leads to
      // another one.
      woken_ = false;
    }
    const int64_t now = wall_now_ms();
    for (const Command &c : commands) {
      if (c.kind == Command::Kind::point)
        controller_.manual_point(c.lat, c.lon, now);
      else if (c.kind == Command::Kind::follow)
        controller_.manual_track(c.track, now);
      else
        controller_.release(now);
    }
    commands.clear();
    alarms.clear();
    std::optional<TargetFix> manual_fix;
    try {
      if (source_)
        source_(camera_, controller_.manual_track_id(), now, alarms, manual_fix);
    } catch (...) {
      // The source may have filled in part before it threw. The round goes on as if there were no
      // alarms, since an exception leaving the thread would end the process.
      alarms.clear();
      manual_fix.reset();
    }
    const CueAction action = controller_.step(now, alarms, manual_fix);
    {
      std::lock_guard lock(mutex_);
      stats_.following = controller_.following();
      // Set before execute, which runs without the lock, so that settled waits for the move.
      moving_ = action.kind != CueAction::Kind::none;
    }
    if (action.kind != CueAction::Kind::none)
      execute(action);
    {
      std::lock_guard lock(mutex_);
      moving_ = false;
      ++rounds_done_;
    }
    rounds_.notify_all();
    if (!pause(kRoundMs))
      break;
  }
}

void PtzWorker::execute(const CueAction &action)
{
  std::string why;
  const int64_t started = steady_now_ms();
  bool ok = false;
  if (action.kind == CueAction::Kind::home)
    ok = mover_->go_preset(config_.home_preset, why);
  else
    ok = mover_->move(action.to, why);
  if (!ok) {
    // Once per cause: a camera that stays unreachable or refused does not
    // fill the log.
    if (why != logged_failure_)
      HOST_LOG(QUAR_LOG_WARNING, "%s: %s failed: %s\n", camera_.c_str(),
               action.kind == CueAction::Kind::home ? "the move home" : "a move", why.c_str());
    logged_failure_ = why;
    if (action.kind == CueAction::Kind::move)
      controller_.failed();
    std::lock_guard lock(mutex_);
    ++stats_.move_failures;
    stats_.last_failure = why;
    return;
  }
  if (!logged_failure_.empty()) {
    HOST_LOG(QUAR_LOG_NOTICE, "%s: moves again\n", camera_.c_str());
    logged_failure_.clear();
  }
  // Until the camera says it is idle, or the settle limit.
  PtzState state;
  bool known = false;
  while (true) {
    std::string status_why;
    if (!mover_->status(state, status_why))
      break;
    known = true;
    // The limit counts from before the move was sent, so the time spent in the mover's call is
    // included.
    if (state.idle || steady_now_ms() - started >= config_.settle_max_ms)
      break;
    {
      std::unique_lock lock(mutex_);
      // Only a stop interrupts this wait. Commands that arrive during a move stay queued for the
      // next round.
      if (wake_.wait_for(lock, std::chrono::milliseconds(kStatusPollMs), [&] { return stopping_; }))
        break;
    }
  }
  const int64_t took = steady_now_ms() - started;
  controller_.moved(took);
  std::lock_guard lock(mutex_);
  ++stats_.moves;
  if (action.kind == CueAction::Kind::home)
    ++stats_.homes;
  stats_.move_ms_total += took;
  stats_.last_move_ms = took;
  stats_.last_move_at_ms = wall_now_ms();
  stats_.pointed = true;
  // Without a single status answer, the action's own target is recorded instead.
  stats_.position = known ? state.position : action.to;
  stats_.aim = ptz_aim_of(config_, stats_.position);
  stats_.following = controller_.following();
}

} // namespace quar_cameras
