/*
 * The process's track picture: started once by the program, before the
 * devices and whether or not anything serves it, and read by whatever
 * shows or acts on the live tracks (the HTTP server today).
 */
#ifndef QUAR_HOST_PICTURE_PICTURE_H
#define QUAR_HOST_PICTURE_PICTURE_H

#include <cstdint>
#include <memory>
#include <string>

#include "picture/picture_feed.h"
#include "picture/track_picture.h"
#include "quar/api.h"

namespace quar_picture {

struct PictureOptions {
  size_t trail = 20;            // positions kept per track (at least 2)
  int64_t timeout_ms = 60000;   // a track not reported for this long goes
  size_t queue_limit = 16384;   // entries waiting for the picture's thread
  bool observe_audit = true;    // fed from this quar's audit entries; false: only from picture_push_remote
};

// Starts the picture and its feed; false with the cause when the feed's
// thread cannot start (or a picture runs already).
QUAR_API bool picture_start(const PictureOptions &options, std::string &why);
// The console's commands without a picture (they say how to have one);
// picture_stop withdraws them.
QUAR_API void picture_commands_only();
// Stops the feed (a no-op when none runs) and withdraws the commands;
// readers holding the picture keep what it has.
QUAR_API void picture_stop();

// A report from elsewhere (the bus) into the running picture; false when
// none runs or its queue is full.
QUAR_API bool picture_push_remote(RemoteReport report);

// The running picture; null when none runs.
QUAR_API std::shared_ptr<TrackPicture> current_picture();
// Its feed's counts; zeros when none runs.
QUAR_API PictureFeedCounts picture_feed_counts();

} // namespace quar_picture

#endif // QUAR_HOST_PICTURE_PICTURE_H
