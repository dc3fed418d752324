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

// Requests a batch keeps a record of each; beyond them it keeps a count,
// the last request, the highest retry and the tracks (so that the queue
// stays small under a flood and a line can still name every track).
constexpr size_t kListedRequests = 100;

// The requests one picture (or one failure, or one skip) answers: the
// first ones each in a record, in order, and after them those counted.
// Their numbers run without a gap.
struct RequestBatch {
  std::vector<QueuedRequest> queued; // at most kListedRequests
  uint64_t counted = 0;              // after them
  QueuedRequest counted_last;
  int counted_retry = 0;             // the highest retry of those counted
  // The tracks of those counted, each once, up to kListedRequests.
  std::vector<std::pair<std::string, std::string>> counted_tracks;
  bool counted_tracks_more = false;  // a track beyond those
  size_t track_hint = 0;             // where the next lookup starts

  bool empty() const { return queued.empty() && counted == 0; }
  uint64_t count() const { return queued.size() + counted; }
  const QueuedRequest &first() const { return queued.empty() ? counted_last : queued.front(); }
  const QueuedRequest &last() const { return counted ? counted_last : queued.back(); }

  // Adds a request: a record while there is room for one, else a count.
  void add(const char *device, const char *id, int64_t event_ms, int64_t requested_ms, int retry, uint64_t seq)
  {
    if (queued.size() < kListedRequests) {
      queued.emplace_back().set(device, id, event_ms, requested_ms, retry, seq);
      return;
    }
    ++counted;
    counted_last.set(device, id, event_ms, requested_ms, retry, seq);
    if (retry > counted_retry)
      counted_retry = retry;
    const std::string_view d = counted_last.device(), i = counted_last.id();
    // Tracks come round in turn: the lookup starts after the last found.
    const size_t n = counted_tracks.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t at = (track_hint + k) % n;
      if (counted_tracks[at].second == i && counted_tracks[at].first == d) {
        track_hint = at + 1;
        return;
      }
    }
    if (n < kListedRequests)
      counted_tracks.emplace_back(std::string(d), std::string(i));
    else
      counted_tracks_more = true;
  }

  void clear()
  {
    queued.clear();
    counted = 0;
    counted_retry = 0;
    counted_tracks.clear();
    counted_tracks_more = false;
    track_hint = 0;
  }
};

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_REQUEST_QUEUE_H
