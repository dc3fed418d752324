// The process's track picture and its feed.
#include "picture/picture.h"

#include <mutex>

#include "core/host_log.h"
#include "picture/track_commands.h"
#include "quar/logger.h"

namespace quar_picture {

namespace {

// Holds the process's one PictureFeed and passes calls on to it, with g_mutex guarding the
// pointer. picture_start publishes a feed only after its thread has started, and picture_stop
// takes it out before stopping it, so the other functions find either a started feed or none.
std::mutex g_mutex;
std::unique_ptr<PictureFeed> g_feed;

} // namespace

bool picture_start(const PictureOptions &options, std::string &why)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_feed) {
    why = "the track picture runs already";
    return false;
  }
  auto picture = std::make_shared<TrackPicture>(options.trail, options.timeout_ms);
  auto feed = std::make_unique<PictureFeed>(std::move(picture), options.queue_limit);
  // On failure the local feed is destroyed and g_feed stays null, so a later start can try again.
  if (!feed->start(options.observe_audit)) {
    why = "cannot start the track picture's thread";
    return false;
  }
  g_feed = std::move(feed);
  if (!track_commands_register())
    HOST_LOG(QUAR_LOG_WARNING, "The track picture's commands could not be registered\n");
  return true;
}

void picture_commands_only()
{
  if (!track_commands_register())
    HOST_LOG(QUAR_LOG_WARNING, "The track picture's commands could not be registered\n");
}

void picture_stop()
{
  std::unique_ptr<PictureFeed> feed;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The feed is taken out under the lock but stopped outside it: stop joins a thread that may
    // still have a queue to work off, and other callers need not wait for that.
    feed.swap(g_feed);
  }
  // Done even without a feed, since picture_commands_only may have registered the commands alone.
  track_commands_unregister();
  if (!feed)
    return;
  feed->stop();
}

bool picture_push_remote(RemoteReport report)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_feed && g_feed->push_remote(std::move(report));
}

std::shared_ptr<TrackPicture> current_picture()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_feed ? g_feed->picture() : nullptr;
}

PictureFeedCounts picture_feed_counts()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_feed ? g_feed->counts() : PictureFeedCounts{};
}

} // namespace quar_picture
