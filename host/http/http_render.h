// What the HTTP server's endpoints answer, as text.
#ifndef QUAR_HOST_HTTP_RENDER_H
#define QUAR_HOST_HTTP_RENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "cameras/ptz_worker.h"
#include "http/event_feed.h"
#include "http/http_options.h"
#include "picture/picture_feed.h"
#include "picture/track_picture.h"
#include "quar/api.h"
#include "runtime/site_view.h"

namespace quar_http {

// GET /api/tracks: an RFC 7946 FeatureCollection, one Point per track (id
// the track identity), and with trails a LineString per track of two or
// more positions (id the identity with "/trail").
QUAR_API std::string render_tracks(const std::vector<quar_picture::Track> &tracks, bool trails, int64_t now_ms,
                                   int64_t timeout_ms);

// One track's Point feature as GET /api/tracks has it (empty for a track
// without a position).
QUAR_API std::string render_track_feature(const quar_picture::Track &track, int64_t now_ms);

// GET /api/devices: a FeatureCollection of the devices, a Point where the
// position is known (null geometry otherwise), status in the properties;
// positions and live tracks from the picture's radars.
std::string render_devices(const std::vector<quar_picture::Radar> &radars, int64_t now_ms);

// A pointing camera as a device's camera.ptz has it: where it stands and,
// once it has moved, where it looks and whom it follows.
void render_ptz(std::string &out, const quar_cameras::PtzStats &ptz);

// GET /api/devices at a quar that views the bus: every site's devices (id
// SITE/DEVICE), their state and position as the site last sent them, the
// site in the properties; live tracks from the picture's radars.
std::string render_site_devices(const std::vector<quar_runtime::SiteDevice> &devices,
                                const std::vector<quar_picture::Radar> &radars, int64_t now_ms);

// The bus view and its sites (appended to the metrics): last message, lag,
// messages, live tracks and open alarms per site.
std::string render_site_metrics(const std::vector<quar_runtime::SiteSummary> &sites, const quar_bus::ViewStatus &view);

// GET /api/config: what the page needs to know.
std::string render_config(const HttpOptions &options, bool leaflet);

// GET /metrics: Prometheus text format 0.0.4.
std::string render_metrics(const FeedCounts &feed, size_t tracks, uint64_t http_requests, size_t http_connections);

// The track picture's feed (appended to the metrics).
std::string render_picture_metrics(const quar_picture::PictureFeedCounts &feed);

// Epoch milliseconds as "2026-12-22T15:04:05.123Z".
QUAR_API std::string iso_time(int64_t ms);

// The connections the server closed for slow headers or to make room
// (appended to the metrics).
std::string render_guard_metrics(uint64_t header_timeouts, uint64_t evictions);

} // namespace quar_http

#endif // QUAR_HOST_HTTP_RENDER_H
