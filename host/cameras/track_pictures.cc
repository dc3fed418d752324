// The pictures of each track's events: a map by track identity with a
// recency list, so the oldest track goes in O(1) once the bound is reached.
#include "cameras/track_pictures.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace quar_cameras {

namespace {

struct Entry {
  std::vector<TrackPicture> pictures;  // one per camera
  std::list<std::string>::iterator recent;
};

struct Index {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> tracks;
  std::list<std::string> recent;  // most recently pictured first
};

Index &index()
{
  static Index *instance = new Index;
  return *instance;
}

} // namespace

void track_picture_add(const std::string &track, const TrackPicture &picture)
{
  Index &x = index();
  std::lock_guard lock(x.mutex);
  auto it = x.tracks.find(track);
  if (it == x.tracks.end()) {
    if (x.tracks.size() >= kTrackPicturesKept) {
      x.tracks.erase(x.recent.back());
      x.recent.pop_back();
    }
    x.recent.push_front(track);
    it = x.tracks.emplace(track, Entry{{}, x.recent.begin()}).first;
  } else {
    x.recent.splice(x.recent.begin(), x.recent, it->second.recent);
  }
  for (TrackPicture &p : it->second.pictures) {
    if (p.camera != picture.camera)
      continue;
    // A request answered late (a retry) does not replace a later event's picture.
    if (picture.event_ms >= p.event_ms)
      p = picture;
    return;
  }
  it->second.pictures.push_back(picture);
}

std::vector<TrackPicture> track_pictures(const std::string &track)
{
  Index &x = index();
  std::lock_guard lock(x.mutex);
  auto it = x.tracks.find(track);
  return it == x.tracks.end() ? std::vector<TrackPicture>{} : it->second.pictures;
}

void track_pictures_clear()
{
  Index &x = index();
  std::lock_guard lock(x.mutex);
  x.tracks.clear();
  x.recent.clear();
}

} // namespace quar_cameras
