// The track picture's feed: pushed entries to the picture, off the pushing
// threads.
#include "picture/picture_feed.h"

#include <algorithm>
#include <pthread.h>
#include <signal.h>
#include <system_error>

#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"
#include "core/utc_time.h"
#include "quar/logger.h"
#include "quar/refobj.h"

namespace quar_picture {

namespace {

// Lost entries are logged at most this often (with their count since).
constexpr auto kLostLogEvery = std::chrono::seconds(10);
// While entries come, the thread takes them every kGatherFor, or at once
// when kWakeAt wait (or half the queue, when that is less).
constexpr auto kGatherFor = std::chrono::milliseconds(10);
constexpr size_t kWakeAt = 512;

} // namespace

// The wake-up mark stays within a small queue's reach: a limit of 16384 gives 512, a limit of 100
// gives 50, and a limit of 1 gives 0, which is raised to 1.
PictureFeed::PictureFeed(std::shared_ptr<TrackPicture> picture, size_t queue_limit)
    : picture_(std::move(picture)), queue_limit_(queue_limit),
      wake_at_(std::max<size_t>(1, std::min(kWakeAt, queue_limit / 2)))
{
  queue_.reserve(1024);
}

// The thread and the observer list both hold this object's address, so both must let go before the
// members are destroyed.
PictureFeed::~PictureFeed() { stop(); }

// running_ and observing_ are not under the mutex, so start and stop must not run at the same time
// as each other.
bool PictureFeed::start(bool observe)
{
  if (running_)
    return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the thread exists; run would otherwise find the flag set and the queue empty,
    // and leave at once.
    stopping_ = false;
  }
  std::string why;
  if (!quar_core::start_quiet_thread(thread_, "quar-picture", [this] { run(); }, why)) {
    HOST_LOG(QUAR_LOG_ERROR, "Cannot start the track picture's feed: %s\n", why.c_str());
    return false;
  }
  running_ = true;
  observing_ = observe;
  // The observer comes last, so audit entries arrive only once there is a thread to take them.
  if (observe)
    quar_audit::add_audit_observer(this);
  return true;
}

void PictureFeed::stop()
{
  if (!running_)
    return;
  // The source is cut off first, then the flag is set; run empties the queue before it leaves, and
  // join waits for that.
  if (observing_)
    quar_audit::remove_audit_observer(this);
  observing_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    has_work_.notify_all();
  }
  thread_.join();
  running_ = false;
}

void PictureFeed::audit_pushed(const quar_audit::PushedEntry &entry) noexcept
{
  auto *e = const_cast<quar_auditentry *>(entry.entry());
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_)
    return;
  if (queue_.size() + remote_.size() >= queue_limit_) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The reference is taken before the entry becomes visible in the queue, so the entry outlives
  // the pusher's own hold on it. run gives the reference back.
  __refo_ref(e, 1, "picture feed", QUAR_LOCATION);
  queue_.push_back(e);
  if (waiting_ == Wait::idle || (waiting_ == Wait::busy && queue_.size() == wake_at_))
    has_work_.notify_one();
}

bool PictureFeed::push_remote(RemoteReport report)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_)
    return false;
  if (queue_.size() + remote_.size() >= queue_limit_) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  remote_.push_back(std::move(report));
  const size_t waiting = queue_.size() + remote_.size();
  // The test is for equality, so a busy thread gets one notification per filling: with a mark of
  // 512 the 512th waiting item sends it and the 513th does not. In Wait::no the thread is not
  // waiting and will see the queue when it next takes the lock.
  if (waiting_ == Wait::idle || (waiting_ == Wait::busy && waiting == wake_at_))
    has_work_.notify_one();
  return true;
}

// Losses between two messages add up. After 30 were logged, 5 more lost two seconds later are held
// back until the ten seconds are over, and the message then says 5 and 35 in all.
void PictureFeed::report_lost()
{
  const uint64_t lost = lost_.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (lost == lost_logged_ || now - last_lost_log_ < kLostLogEvery)
    return;
  HOST_LOG(QUAR_LOG_WARNING, "The track picture's queue was full: %llu entries left out of it (%llu in all)\n",
           static_cast<unsigned long long>(lost - lost_logged_), static_cast<unsigned long long>(lost));
  lost_logged_ = lost;
  last_lost_log_ = now;
}

// Each round waits if there is reason to, takes both queues under the lock, and works on them
// without it, so pushers are held up only for a swap.
void PictureFeed::run()
{
  std::vector<quar_auditentry *> batch;
  batch.reserve(1024);
  std::vector<RemoteReport> remote;
  auto last_expiry = std::chrono::steady_clock::now();
  bool busy = false;  // the last round had entries
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const size_t waiting = queue_.size() + remote_.size();
      // There is no wait when stopping, when the mark is reached, or when entries turned up after
      // an empty round. Waking early does no harm: the round just handles fewer entries or none.
      if (!stopping_ && (waiting == 0 || (busy && waiting < wake_at_))) {
        // While entries come, they are let gather for a moment (one wake-up
        // for many); an idle feed is woken by the first.
        waiting_ = busy ? Wait::busy : Wait::idle;
        // The one-second limit lets an idle feed still get to the expiry below.
        has_work_.wait_for(lock, busy ? kGatherFor : std::chrono::milliseconds(1000));
        waiting_ = Wait::no;
      }
      // Stopping alone does not end the loop. Pushes are refused once the flag is set, so the
      // queues cannot refill after this last look.
      if (queue_.empty() && remote_.empty() && stopping_)
        break;
      // batch and remote are empty here, so the pushers get back empty vectors whose memory is
      // already allocated.
      batch.swap(queue_);
      remote.swap(remote_);
    }
    busy = !batch.empty() || !remote.empty();
    picture_->take_batch(batch.data(), batch.size());
    if (!remote.empty()) {
      picture_->take_remote(remote);
      taken_.fetch_add(remote.size(), std::memory_order_relaxed);
      remote.clear();
    }
    // Released only after take_batch has returned, because dropping the last reference may free
    // the entry.
    for (quar_auditentry *e : batch)
      __refo_ref(e, -1, "picture feed", QUAR_LOCATION);
    taken_.fetch_add(batch.size(), std::memory_order_relaxed);
    batch.clear();
    report_lost();
    const auto now = std::chrono::steady_clock::now();
    // The steady clock sets the pace, so a change of the system time does not disturb it; expire
    // itself is given wall-clock time.
    if (now - last_expiry >= std::chrono::milliseconds(1000)) {
      last_expiry = now;
      picture_->expire(quar_core::wall_clock_ms());
    }
  }
}

// The totals are read before the lock is taken, so they may be slightly older than the queue
// depth.
PictureFeedCounts PictureFeed::counts()
{
  PictureFeedCounts out;
  out.taken = taken_.load(std::memory_order_relaxed);
  out.lost = lost_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  out.queue_depth = queue_.size() + remote_.size();
  return out;
}

} // namespace quar_picture
