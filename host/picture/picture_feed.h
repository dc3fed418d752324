/*
 * The track picture's feed: an audit observer that takes a reference on
 * each pushed entry and queues it (on the pushing thread: a reference count
 * and a short lock, never a wait), and the thread "quar-picture" that hands
 * the entries to the picture in batches and forgets timed-out tracks once a
 * second. While entries come it takes them every 10 ms (or as soon as 512
 * wait), so a flood costs the pushers few wake-ups; an idle feed is woken
 * by the first entry.
 *
 * It never holds a radar back: the queue is bounded, and an entry that
 * finds it full is left out of the picture (the audit log has it all the
 * same), counted and logged.
 */
#ifndef QUAR_HOST_PICTURE_PICTURE_FEED_H
#define QUAR_HOST_PICTURE_PICTURE_FEED_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audit/audit_observer.h"
#include "picture/track_picture.h"
#include "quar/api.h"

namespace quar_picture {

struct PictureFeedCounts {
  uint64_t taken = 0;  // entries handed to the picture
  uint64_t lost = 0;   // entries that found the queue full
  size_t queue_depth = 0;
};

class QUAR_API PictureFeed : public quar_audit::AuditObserver {
 public:
  // queue_limit entries wait at most.
  PictureFeed(std::shared_ptr<TrackPicture> picture, size_t queue_limit);
  ~PictureFeed() override;

  // The thread, then (with observe) the observer; a feed that does not
  // observe takes only what push_remote gives it.
  bool start(bool observe = true);
  void stop();   // the observer, then the thread (the queued entries are taken first)

  void audit_pushed(const quar_audit::PushedEntry &entry) noexcept override;
  // A report from elsewhere (the bus), queued as a pushed entry is: false
  // (and counted lost) when the queue is full.
  bool push_remote(RemoteReport report);

  PictureFeedCounts counts();
  const std::shared_ptr<TrackPicture> &picture() const { return picture_; }

 private:
  void run();
  void report_lost();

  std::shared_ptr<TrackPicture> picture_;
  const size_t queue_limit_;
  const size_t wake_at_;  // a busy thread is woken when this many wait

  std::mutex mutex_;  // the queue and the flags
  std::condition_variable has_work_;
  std::vector<quar_auditentry *> queue_;
  std::vector<RemoteReport> remote_;  // counted in the queue's limit with it
  bool observing_ = false;
  enum class Wait { no, idle, busy };  // idle: woken by a push; busy: by a fuller queue
  Wait waiting_ = Wait::no;
  bool stopping_ = true;  // until start
  std::thread thread_;
  bool running_ = false;

  std::atomic<uint64_t> taken_{0}, lost_{0};
  uint64_t lost_logged_ = 0;  // the feed's thread's: lost entries already in the log
  std::chrono::steady_clock::time_point last_lost_log_{};
};

} // namespace quar_picture

#endif // QUAR_HOST_PICTURE_PICTURE_FEED_H
