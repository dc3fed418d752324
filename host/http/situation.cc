// The situation picture: live tracks and their trails from pushed entries.
#include "http/situation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quar_http {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kEarthRadius = 6378137;

constexpr int64_t kMotionWindowMs = 30000;

double rad(double deg) { return deg * kPi / 180; }

} // namespace

double distance_m(double lat1, double lon1, double lat2, double lon2)
{
  const double dphi = rad(lat2 - lat1), dlambda = rad(lon2 - lon1);
  // Haversine: a is the square of half the chord between the points on a unit sphere, and twice
  // the atan2 is the angle between them. This form keeps its precision for points metres apart, as
  // successive reports often are.
  const double a = std::sin(dphi / 2) * std::sin(dphi / 2) +
                   std::cos(rad(lat1)) * std::cos(rad(lat2)) * std::sin(dlambda / 2) * std::sin(dlambda / 2);
  return 2 * kEarthRadius * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

double bearing_deg(double lat1, double lon1, double lat2, double lon2)
{
  const double phi1 = rad(lat1), phi2 = rad(lat2), dlambda = rad(lon2 - lon1);
  const double y = std::sin(dlambda) * std::cos(phi2);
  const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
  double deg = std::atan2(y, x) * 180 / kPi;
  if (deg < 0)
    deg += 360;
  // A tiny negative angle plus 360 can round to exactly 360, so this folds it to 0 and keeps the
  // result below 360.
  return deg >= 360 ? deg - 360 : deg;
}

bool track_motion(const std::deque<TrackPoint> &trail, double *speed_mps, double *course_deg)
{
  if (trail.size() < 2)
    return false;
  // Over the positions of the last half minute: a radar reports ranges in
  // steps, so two reports a second apart may well be one place.
  const TrackPoint &last = trail.back();
  // Starts at the last point, then moves to the first one in the trail inside the window. With
  // reports at 0, 10000, 35000 and 40000 ms, the one at 10000 is taken (exactly 30000 back counts)
  // and dt is 30000.
  const TrackPoint *from = &trail.back();
  for (const TrackPoint &p : trail)
    if (last.ms - p.ms <= kMotionWindowMs) {
      from = &p;
      break;
    }
  const int64_t dt = last.ms - from->ms;
  // The outputs stay untouched here, so a caller may read them only after a true result.
  if (dt < 1000)
    return false;
  const double d = distance_m(from->lat, from->lon, last.lat, last.lon);
  *speed_mps = d / (static_cast<double>(dt) / 1000.0);
  *course_deg = d > 0 ? bearing_deg(from->lat, from->lon, last.lat, last.lon) : 0;
  return true;
}

int64_t wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_time(int64_t ms)
{
  int64_t sec = ms / 1000, frac = ms % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // sec 0 and frac -1 become -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    sec -= 1;
  }
  time_t t = static_cast<time_t>(sec);
  tm parts{};
  if (!gmtime_r(&t, &parts))
    return "1970-01-01T00:00:00.000Z";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(frac));
  return text;
}

// At least two positions are kept, since track_motion can tell nothing from one.
Situation::Situation(size_t trail_length, int64_t timeout_ms)
    : trail_length_(std::max<size_t>(trail_length, 2)), timeout_ms_(timeout_ms)
{
}

bool Situation::take(const quar_io::PushedEntry &entry)
{
  double lat = 0, lon = 0;
  if (!entry.classifier_number("GEO-lat", &lat) || !entry.classifier_number("GEO-lng", &lon))
    return false;
  if (lat < -90 || lat > 90)
    return false;
  const char *id = entry.id();
  const char *device = entry.device();
  if (!id || !device)
    return false;
  const int64_t ms = entry.time_ms();
  std::string number;
  entry.classifier_value("GEO-Pathfinder-trackid", &number);

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tracks_.find(id);
  if (it == tracks_.end()) {
    // Only a new identity can push a track out, and room is made before the insert, so the map
    // never exceeds kMaxTracks. When full, each new identity costs a scan of the whole map.
    if (tracks_.size() >= kMaxTracks) {
      auto oldest = std::min_element(tracks_.begin(), tracks_.end(),
                                     [](const auto &a, const auto &b) { return a.second.last_ms < b.second.last_ms; });
      tracks_.erase(oldest);
    }
    it = tracks_.emplace(id, Track{}).first;
    it->second.id = id;
    it->second.first_ms = ms;
  }
  Track &t = it->second;
  if (t.device != device)
    t.device = device;
  t.number = std::move(number);
  // A report arriving late must not move the time back, or the track would expire too early.
  t.last_ms = std::max(t.last_ms, ms);
  ++t.reports;
  const size_t witnesses = entry.witness_count();
  // The witnesses are those of the latest report, not a sum over all of them.
  t.witnesses.resize(witnesses);
  for (size_t i = 0; i < witnesses; ++i) {
    const char *w = entry.witness(i);
    t.witnesses[i] = w ? w : "";
  }
  t.trail.push_back(TrackPoint{lat, lon, ms});
  while (t.trail.size() > trail_length_)
    t.trail.pop_front();
  t.has_motion = track_motion(t.trail, &t.speed_mps, &t.course_deg);
  return true;
}

// The caller must hold mutex_, which is not recursive. A track exactly timeout_ms_ old still
// stays.
void Situation::expire_locked(int64_t now_ms)
{
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (now_ms - it->second.last_ms > timeout_ms_)
      it = tracks_.erase(it);
    else
      ++it;
  }
}

void Situation::expire(int64_t now_ms)
{
  std::lock_guard<std::mutex> lock(mutex_);
  expire_locked(now_ms);
}

// May count tracks already past the time-out, as nothing is expired here.
size_t Situation::size()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return tracks_.size();
}

std::vector<Track> Situation::tracks(int64_t now_ms)
{
  std::vector<Track> out;
  {
    // The tracks are copied under the lock and sorted after its release, so reports wait less.
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(now_ms);
    out.reserve(tracks_.size());
    for (const auto &[id, track] : tracks_)
      out.push_back(track);
  }
  std::sort(out.begin(), out.end(), [](const Track &a, const Track &b) {
    // Identities are unique, so the tie-break gives a fixed order whatever the map's own.
    return a.last_ms != b.last_ms ? a.last_ms > b.last_ms : a.id < b.id;
  });
  return out;
}

} // namespace quar_http
