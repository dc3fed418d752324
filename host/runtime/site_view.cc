// The centre's view of its sites: see site_view.h.
#include "runtime/site_view.h"

#include <jansson.h>

#include <algorithm>
#include <mutex>

#include "alarms/alarm_record.h"
#include "core/host_log.h"
#include "runtime/alarm_service.h"
#include "quar/logger.h"

namespace quar_runtime {

namespace {

// Enforced by take_alarm after each applied line; open alarms have no such limit.
constexpr size_t kClosedKept = 1000;  // closed alarms kept per site

struct Site {
  std::map<std::string, SiteDevice> devices;       // by device
  std::map<std::string, quar_alarms::Alarm> alarms;  // by identity (time-ordered)
};

// One mutex guards every field. The two callbacks are copied out under it and called after it is
// released.
struct View {
  std::mutex mutex;
  bool running = false;
  SiteViewConfig config;
  std::function<void(const quar_bus::ViewMessage &)> on_events;
  std::function<std::map<std::string, size_t>()> tracks_by_site;
  std::map<std::string, Site> sites;
};

View &view()
{
  static View v;
  return v;
}

// Updates the device's entry, creating it on first sight; data that is not a JSON object is
// dropped. A missing state becomes "" and a missing time 0, but the position of an earlier message
// stays unless both lat and lon are numbers.
void take_status(Site &site, const quar_bus::ViewMessage &m)
{
  json_error_t error;
  json_t *o = json_loadb(m.data.data(), m.data.size(), 0, &error);
  if (!json_is_object(o)) {
    json_decref(o);
    return;
  }
  SiteDevice &d = site.devices[m.device];
  d.site = m.site;
  d.device = m.device;
  const char *state = json_string_value(json_object_get(o, "state"));
  d.state = state ? state : "";
  d.time_ms = json_integer_value(json_object_get(o, "time_ms"));
  json_t *lat = json_object_get(o, "lat"), *lon = json_object_get(o, "lon");
  if (json_is_number(lat) && json_is_number(lon)) {
    d.known = true;
    d.lat = json_number_value(lat);
    d.lon = json_number_value(lon);
  }
  json_decref(o);
}

// Applies the line, then trims the closed alarms: with 1002 of them the loop erases the first two
// it meets and steps over open ones. A line that apply_alarm_line turns down ends here, with
// nothing trimmed.
void take_alarm(Site &site, const quar_bus::ViewMessage &m)
{
  if (!quar_alarms::apply_alarm_line(m.data, site.alarms))
    return;
  size_t closed = 0;
  for (const auto &[id, a] : site.alarms)
    closed += a.state == quar_alarms::AlarmState::closed;
  // The oldest closed go first (the identities are time-ordered).
  for (auto it = site.alarms.begin(); closed > kClosedKept && it != site.alarms.end();) {
    if (it->second.state == quar_alarms::AlarmState::closed) {
      it = site.alarms.erase(it);
      --closed;
    } else {
      ++it;
    }
  }
}

// The line with its site, for the alarm stream's clients.
std::string with_site(const std::string &line, const std::string &site)
{
  json_error_t error;
  json_t *o = json_loadb(line.data(), line.size(), 0, &error);
  if (!json_is_object(o)) {
    json_decref(o);
    return "";
  }
  // This replaces a site the line may already carry, so the name from the bus message wins. The
  // object takes over the new string, which needs no release of its own.
  json_object_set_new(o, "site", json_string(site.c_str()));
  char *text = json_dumps(o, JSON_COMPACT | JSON_PRESERVE_ORDER);
  json_decref(o);
  std::string out = text ? text : "";
  free(text);
  return out;
}

std::string reply_text(json_t *o, const char *key)
{
  const char *t = json_string_value(json_object_get(o, key));
  return t ? t : "";
}

} // namespace

bool site_view_start(const SiteViewConfig &config, std::function<void(const quar_bus::ViewMessage &)> on_events,
                     std::function<std::map<std::string, size_t>()> tracks_by_site, std::string &why)
{
  View &v = view();
  {
    std::lock_guard lock(v.mutex);
    if (v.running) {
      why = "the site view runs already";
      return false;
    }
    v.config = config;
    v.on_events = std::move(on_events);
    v.tracks_by_site = std::move(tracks_by_site);
    v.sites.clear();
    v.running = true;
  }
  // running is set before this call because messages may arrive as soon as the bus view starts,
  // and the lock is released because site_view_take needs it. A failed start sets running back.
  if (!quar_bus::bus_view_start(config.view, site_view_take, why)) {
    std::lock_guard lock(v.mutex);
    v.running = false;
    return false;
  }
  if (!alarm_commands_register())
    HOST_LOG(QUAR_LOG_WARNING, "Some alarm commands could not be registered\n");
  return true;
}

// The lock is not held across bus_view_stop, since a site_view_take still in progress would need
// it. The sites stay readable after a stop; the next start clears them.
void site_view_stop()
{
  if (site_view_running())
    alarm_commands_unregister();
  quar_bus::bus_view_stop();
  View &v = view();
  std::lock_guard lock(v.mutex);
  v.running = false;
}

bool site_view_running()
{
  View &v = view();
  std::lock_guard lock(v.mutex);
  return v.running;
}

// Stores the message under the lock, then calls the events callback or the alarm watchers without
// it, so that they can query this view without a deadlock. A message of any kind, even an unknown
// one, makes its site appear in the view.
void site_view_take(const quar_bus::ViewMessage &m)
{
  View &v = view();
  std::function<void(const quar_bus::ViewMessage &)> on_events;
  {
    std::lock_guard lock(v.mutex);
    Site &site = v.sites[m.site];
    if (m.kind == "status")
      take_status(site, m);
    else if (m.kind == "alarms")
      take_alarm(site, m);
    else if (m.kind == "events")
      on_events = v.on_events;
  }
  if (on_events)
    on_events(m);
  // Watchers are told even when take_alarm changed nothing; only a line that with_site cannot read
  // or write is skipped.
  if (m.kind == "alarms")
    if (const std::string line = with_site(m.data, m.site); !line.empty())
      alarm_service_tell_watchers(line);
}

std::vector<SiteDevice> site_view_devices()
{
  View &v = view();
  std::lock_guard lock(v.mutex);
  std::vector<SiteDevice> out;
  for (const auto &[name, site] : v.sites)
    for (const auto &[id, d] : site.devices)
      out.push_back(d);
  return out;
}

// Open alarms of all sites come first, lowest id first, then at most closed_max closed ones,
// highest id first: closed ids 1 to 5 with a maximum of 2 give 5, 4. The sorting works on copies,
// after the lock is released.
std::vector<SiteAlarm> site_view_alarms(size_t closed_max)
{
  View &v = view();
  std::vector<SiteAlarm> open, closed;
  {
    std::lock_guard lock(v.mutex);
    for (const auto &[name, site] : v.sites)
      for (const auto &[id, a] : site.alarms)
        (a.state == quar_alarms::AlarmState::closed ? closed : open).push_back(SiteAlarm{name, a});
  }
  auto by_id = [](const SiteAlarm &a, const SiteAlarm &b) { return a.alarm.id < b.alarm.id; };
  std::sort(open.begin(), open.end(), by_id);
  std::sort(closed.begin(), closed.end(), [&](const SiteAlarm &a, const SiteAlarm &b) { return by_id(b, a); });
  if (closed.size() > closed_max)
    closed.resize(closed_max);
  open.insert(open.end(), closed.begin(), closed.end());
  return open;
}

// If two sites hold the same id, the first by name is returned, as the map is in name order; ""
// means that none has it.
std::string site_view_alarm_site(const std::string &alarm_id)
{
  View &v = view();
  std::lock_guard lock(v.mutex);
  for (const auto &[name, site] : v.sites)
    if (site.alarms.count(alarm_id))
      return name;
  return "";
}

// Merges three sources by site name: the bus status, the stored devices and alarms, and the track
// counts. A site known to only one of them still gets a row, its other figures left at their
// defaults. The list comes out in name order.
std::vector<SiteSummary> site_view_sites()
{
  View &v = view();
  std::map<std::string, size_t> tracks;
  std::function<std::map<std::string, size_t>()> count;
  {
    std::lock_guard lock(v.mutex);
    count = v.tracks_by_site;
  }
  if (count)
    tracks = count();
  std::map<std::string, SiteSummary> out;
  for (const quar_bus::ViewSite &s : quar_bus::bus_view_status().sites) {
    SiteSummary &o = out[s.site];
    o.site = s.site;
    o.last_ms = s.last_ms;
    o.lag_ms = s.lag_ms;
    o.messages = s.messages;
  }
  {
    std::lock_guard lock(v.mutex);
    for (const auto &[name, site] : v.sites) {
      SiteSummary &o = out[name];
      o.site = name;
      o.devices = site.devices.size();
      for (const auto &[id, a] : site.alarms)
        o.open_alarms += a.state != quar_alarms::AlarmState::closed;
    }
  }
  for (const auto &[name, n] : tracks) {
    SiteSummary &o = out[name];
    o.site = name;
    o.tracks = n;
  }
  std::vector<SiteSummary> list;
  for (auto &[name, s] : out)
    list.push_back(std::move(s));
  return list;
}

// Asks a site to acknowledge the alarm and turns the outcome into a status: 404 when no site is
// found, 400 when the request cannot be written, 504 on a timeout, 502 for another failed request
// or a malformed reply. On success the status keeps its initial value and answer holds the alarm
// as JSON.
SiteActionResult site_view_acknowledge(const std::string &alarm_id, const std::string &site_named,
                                       const std::string &who, const std::string &note)
{
  SiteActionResult r;
  std::string own;
  int timeout_ms;
  {
    View &v = view();
    std::lock_guard lock(v.mutex);
    own = v.config.own_site;
    // Copied so that the lock is free during the request, which may wait this long while messages
    // keep arriving.
    timeout_ms = v.config.action_timeout_ms;
  }
  // A named site is taken without looking the alarm up, so it can be asked about one this view
  // does not hold.
  r.site = site_named.empty() ? site_view_alarm_site(alarm_id) : site_named;
  if (r.site.empty()) {
    r.status = 404;
    r.why = "no site has alarm " + alarm_id + " (name the site to ask it anyway)";
    return r;
  }
  // json_pack returns null when a string is not valid UTF-8. json_decref accepts null, so testing
  // text below covers both steps.
  json_t *request = json_pack("{s:s, s:s, s:s, s:s, s:s}", "action", "ack", "site", r.site.c_str(), "alarm",
                              alarm_id.c_str(), "note", note.c_str(), "by", (who + "@" + own).c_str());
  char *text = request ? json_dumps(request, JSON_COMPACT) : nullptr;
  json_decref(request);
  if (!text) {
    r.status = 400;
    r.why = "the action cannot be written (the note or the identity is not UTF-8)";
    return r;
  }
  std::string answer, why;
  const quar_bus::RequestOutcome o = quar_bus::bus_view_request(r.site, text, timeout_ms, answer, why);
  free(text);
  if (o != quar_bus::RequestOutcome::answered) {
    r.status = o == quar_bus::RequestOutcome::timed_out ? 504 : 502;
    r.why = why;
    HOST_LOG(QUAR_LOG_WARNING, "Alarm %s not acknowledged at site %s: %s\n", alarm_id.c_str(), r.site.c_str(),
             why.c_str());
    return r;
  }
  json_error_t error;
  json_t *reply = json_loadb(answer.data(), answer.size(), 0, &error);
  if (!json_is_object(reply)) {
    json_decref(reply);
    r.status = 502;
    r.why = "site " + r.site + " answered with something other than a JSON object";
    return r;
  }
  // ok must be the JSON value true; 1 or "true" counts as a refusal.
  if (json_is_true(json_object_get(reply, "ok"))) {
    json_t *alarm = json_object_get(reply, "alarm");
    char *shown = alarm ? json_dumps(alarm, JSON_COMPACT) : nullptr;
    r.answer = shown ? shown : "{}";
    free(shown);
  } else {
    const json_int_t status = json_integer_value(json_object_get(reply, "status"));
    // Only 400, 404 and 409 pass through. A 500 becomes 409, and so does a reply without a status,
    // which reads as 0.
    r.status = status == 400 || status == 404 || status == 409 ? static_cast<unsigned>(status) : 409;
    r.why = "site " + r.site + " refused: " + reply_text(reply, "error");
    HOST_LOG(QUAR_LOG_NOTICE, "Alarm %s not acknowledged: %s\n", alarm_id.c_str(), r.why.c_str());
  }
  json_decref(reply);
  return r;
}

} // namespace quar_runtime
