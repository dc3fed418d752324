// The pictures taken for each track's events, as the snapshot log records
// them: per track identity and camera, the picture of the track's latest
// event that got one. Kept for the most recent tracks (read by the HTTP
// server for a track's details).
#ifndef QUAR_HOST_CAMERAS_TRACK_PICTURES_H
#define QUAR_HOST_CAMERAS_TRACK_PICTURES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_cameras {

struct TrackPicture {
  std::string camera;
  std::string file;       // relative to the snapshot folder
  int64_t event_ms = 0;   // the event the picture was taken for
  int64_t fetched_ms = 0; // when the picture came
};

// A picture answered a request of the track's event (fetched or coalesced).
QUAR_API void track_picture_add(const std::string &track, const TrackPicture &picture);

// The track's pictures, one per camera, in the order the cameras first
// answered; none for a track not kept.
QUAR_API std::vector<TrackPicture> track_pictures(const std::string &track);

// Forgets every track (cameras_unregister).
QUAR_API void track_pictures_clear();

// The most tracks kept at once; past it the one least recently pictured goes.
constexpr size_t kTrackPicturesKept = 20000;

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_TRACK_PICTURES_H
