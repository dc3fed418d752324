/*
 * The centre's view of its sites, read from the bus (bus/bus_view.h): each
 * site's devices (their last state and position), its alarms (rebuilt from
 * its alarm log's lines as they come), and per site when its last message
 * came and how late. Track reports go on to whoever keeps the picture (the
 * program wires it). An operator's acknowledgement at the centre goes to
 * the site that owns the alarm as a request (bus_view_request), applied
 * there by its alarm service; the change comes back with its alarm lines.
 * (libquar's runtime; exported for tests.)
 */
#ifndef QUAR_HOST_RUNTIME_SITE_VIEW_H
#define QUAR_HOST_RUNTIME_SITE_VIEW_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alarms/alarm.h"
#include "bus/bus_view.h"
#include "quar/api.h"

namespace quar_runtime {

struct SiteDevice {
  std::string site, device, state;
  int64_t time_ms = 0;  // when the site said so
  bool known = false;   // a position came with the state
  double lat = 0, lon = 0;
};

struct SiteAlarm {
  std::string site;
  quar_alarms::Alarm alarm;
};

struct SiteSummary {
  std::string site;
  int64_t last_ms = 0, lag_ms = 0;
  uint64_t messages = 0;
  size_t tracks = 0, devices = 0, open_alarms = 0;
};

struct SiteViewConfig {
  quar_bus::ViewConfig view;
  std::string own_site;            // the centre's name, given with its operators' actions
  int action_timeout_ms = 5000;    // how long an action waits for the site's answer
};

// Starts reading the bus. on_events: each events message (on the viewer's
// thread); tracks_by_site: live tracks per site, for the summaries.
QUAR_API bool site_view_start(const SiteViewConfig &config,
                              std::function<void(const quar_bus::ViewMessage &)> on_events,
                              std::function<std::map<std::string, size_t>()> tracks_by_site, std::string &why);
QUAR_API void site_view_stop();
QUAR_API bool site_view_running();

// What a message changes (the viewer's handler; exported for tests).
QUAR_API void site_view_take(const quar_bus::ViewMessage &message);

// Every site's devices, by site then device.
QUAR_API std::vector<SiteDevice> site_view_devices();
// Open alarms (oldest first), then closed ones (newest first, at most
// closed_max).
QUAR_API std::vector<SiteAlarm> site_view_alarms(size_t closed_max = 100);
// The site that owns the alarm ("" when none known).
QUAR_API std::string site_view_alarm_site(const std::string &alarm_id);
// Per site seen, in name order.
QUAR_API std::vector<SiteSummary> site_view_sites();

struct SiteActionResult {
  unsigned status = 200;  // 200; 400, 404, 409 as the site refused; 502 no site answers; 504 no answer in time
  std::string site;
  std::string why;        // the refusal or the failure
  std::string answer;     // the site's answer (JSON) when it took the action
};

// Acknowledges the alarm at its site (site: the one named, else the one
// known to own it) as who at the centre.
QUAR_API SiteActionResult site_view_acknowledge(const std::string &alarm_id, const std::string &site,
                                                const std::string &who, const std::string &note);

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_SITE_VIEW_H
