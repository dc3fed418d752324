/*
 * The Cursor on Target events quar sends (XML, version 2.0), one per
 * message: a track's position, its trail as a polyline, and an alarm. Every
 * outside text (device names, zone names, identities) is escaped.
 *
 * A track's position is a radar tracker's output, so its `how` is "m-a"
 * (machine, tracker); its height is not known (hae and le 9999999.0) and
 * its circular error grows with the range from the radar (circular_error_m).
 */
#ifndef QUAR_HOST_COT_COT_EVENT_H
#define QUAR_HOST_COT_COT_EVENT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quar/api.h"

namespace quar_cot {

// A height or error that is not known, as CoT writes it.
constexpr double kUnknown = 9999999.0;

// How radar track positions come about: machine-made by a tracker.
constexpr const char *kTrackHow = "m-a";

// The CoT type of a track when its device sets none: unknown ground track.
constexpr const char *kDefaultTrackType = "a-u-G";

// The CoT type of an alarm: a geofence breach.
constexpr const char *kAlarmType = "b-a-g";

struct TrackEvent {
  std::string uid, type, callsign, remarks;
  int64_t time_ms = 0, start_ms = 0, stale_ms = 0;
  double lat = 0, lon = 0;
  double ce = kUnknown;
  bool has_motion = false;
  double speed_mps = 0, course_deg = 0;
};

// The track's position event.
QUAR_API std::string track_event_xml(const TrackEvent &event);

// A track's trail: its last positions (oldest first, latitude and
// longitude) as a polyline drawing ("u-d-f", one link point per position)
// that TAK clients draw as the track's history, under uid.
struct TrailEvent {
  std::string uid, callsign;
  int64_t time_ms = 0, stale_ms = 0;
  std::vector<std::pair<double, double>> points;
};
QUAR_API std::string trail_event_xml(const TrailEvent &event);

// An alarm: where its track was last, the zone with its severity, the
// alarm's state and the change that made it, and a link to the track's event.
struct AlarmEvent {
  std::string uid, type = kAlarmType, callsign, remarks;
  int64_t time_ms = 0, stale_ms = 0;
  double lat = 0, lon = 0;
  std::string zone, severity, state, change;
  std::string alarm_id, track_uid, track_type;
};
QUAR_API std::string alarm_event_xml(const AlarmEvent &event);

// The circular error (metres) of a radar position range_m from the radar:
// the range cell's error (10 m) plus one degree of bearing at that range;
// kUnknown for a negative range (the radar's place not known).
QUAR_API double circular_error_m(double range_m);

// The event's uid for a track identity and for an alarm identity.
QUAR_API std::string track_uid(const std::string &track_id);
QUAR_API std::string trail_uid(const std::string &track_id);
QUAR_API std::string alarm_uid(const std::string &alarm_id);

} // namespace quar_cot

#endif // QUAR_HOST_COT_COT_EVENT_H
