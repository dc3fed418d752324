// The alarms and zones as the HTTP API gives them: JSON of alarms with
// their history, and a GeoJSON FeatureCollection of the zones in force.
#ifndef QUAR_HOST_HTTP_ALARM_RENDER_H
#define QUAR_HOST_HTTP_ALARM_RENDER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "alarms/alarm.h"
#include "alarms/alarm_engine.h"
#include "quar/api.h"
#include "runtime/site_view.h"

namespace quar_http {

// One alarm as a JSON object; with a site (an alarm read from the bus), its
// "site" too.
QUAR_API std::string render_alarm(const quar_alarms::Alarm &alarm, const std::string &site = {});
// {"alarms":[...]}: open alarms first, then the recently closed.
QUAR_API std::string render_alarms(const std::vector<quar_alarms::Alarm> &alarms);
// {"alarms":[...]} of the sites' alarms, each with its site.
QUAR_API std::string render_site_alarms(const std::vector<quar_runtime::SiteAlarm> &alarms);
// One zone as a GeoJSON Feature.
QUAR_API std::string render_zone(const quar_alarms::ZoneView &zone);
// The zones as a GeoJSON FeatureCollection.
QUAR_API std::string render_zones(const std::vector<quar_alarms::ZoneView> &zones);

// The alarm metrics: open alarms by zone and severity, alarms opened by
// zone, whether each alarm zone is armed, reports the alarm queue dropped
// and alarm stream clients dropped.
QUAR_API std::string render_alarm_metrics(const std::vector<quar_alarms::Alarm> &alarms,
                                          const std::vector<quar_alarms::ZoneView> &zones,
                                          const std::map<std::string, uint64_t> &opened, uint64_t queue_dropped,
                                          uint64_t stream_dropped);

} // namespace quar_http

#endif // QUAR_HOST_HTTP_ALARM_RENDER_H
