// A camera's snapshot requests as they wait: compact records the pushing
// thread appends without formatting anything, and the batch a picture
// answers.
#ifndef QUAR_HOST_CAMERAS_REQUEST_QUEUE_H
#define QUAR_HOST_CAMERAS_REQUEST_QUEUE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quar_cameras {

// One request: the event's device and track identity are copied in place
// when they fit (the usual case: no allocation), else into spill_.
class QueuedRequest {
 public:
  void set(const char *device, const char *id, int64_t event_ms, int64_t requested_ms, int retry, uint64_t seq)
  {
    const size_t d = device ? std::strlen(device) : 0, i = id ? std::strlen(id) : 0;
    if (d + i <= sizeof text_ && d <= 255 && i <= 255) {
      if (d)
        std::memcpy(text_, device, d);
      if (i)
        std::memcpy(text_ + d, id, i);
      spill_.clear();
      inline_ = true;
    } else {
      spill_.assign(device ? device : "", d);
      spill_.append(id ? id : "", i);
      inline_ = false;
    }
    device_len_ = d;
    id_len_ = i;
    event_ms_ = event_ms;
    requested_ms_ = requested_ms;
    retry_ = retry;
    seq_ = seq;
  }
  std::string_view device() const { return {base(), device_len_}; }
  std::string_view id() const { return {base() + device_len_, id_len_}; }
  int64_t event_ms() const { return event_ms_; }
  int64_t requested_ms() const { return requested_ms_; }
  int retry() const { return retry_; }
  // The request's number among its camera's requests, from 1.
  uint64_t seq() const { return seq_; }

 private:
  const char *base() const { return inline_ ? text_ : spill_.data(); }
  int64_t event_ms_ = 0, requested_ms_ = 0;
  uint64_t seq_ = 0;
  size_t device_len_ = 0, id_len_ = 0;
  int retry_ = 0;
  bool inline_ = true;
  char text_[64] = {};
  std::string spill_;
};

// The requests one picture (or one failure, or one skip) answers: those
// queued, in order, and after them those the queue could not hold,
// counted with their first and last. Their numbers run without a gap.
struct RequestBatch {
  std::vector<QueuedRequest> queued;
  uint64_t overflowed = 0;
  QueuedRequest overflow_first, overflow_last;

  bool empty() const { return queued.empty() && overflowed == 0; }
  uint64_t count() const { return queued.size() + overflowed; }
  const QueuedRequest &first() const { return queued.empty() ? overflow_first : queued.front(); }
  const QueuedRequest &last() const { return overflowed ? overflow_last : queued.back(); }
  void clear()
  {
    queued.clear();
    overflowed = 0;
  }
};

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_REQUEST_QUEUE_H
