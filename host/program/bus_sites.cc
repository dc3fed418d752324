// The bus between sites: the centre's view into the picture, a site's
// answers to the centre's actions.
#include "program/bus_sites.h"

#include <jansson.h>

#include "alarms/alarm_engine.h"
#include "core/utc_time.h"
#include "bus/bus_actions.h"
#include "bus/bus_view.h"
#include "http/alarm_actions.h"
#include "http/alarm_render.h"
#include "picture/picture.h"
#include "runtime/alarm_service.h"
#include "runtime/site_view.h"

namespace quar_program {

namespace {

constexpr size_t kByMax = 200;  // the longest "by" an action may give

bool has_control(const std::string &text)
{
  // The bytes must be unsigned: as signed chars, those of UTF-8 letters beyond ASCII would be
  // negative and count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

// Builds the JSON answer for an action not carried out. The fixed text stands in when jansson
// cannot build or print the object, for example when why is not valid UTF-8.
std::string refusal(int status, const std::string &why)
{
  json_t *o = json_pack("{s:b, s:i, s:s}", "ok", 0, "status", status, "error", why.c_str());
  char *text = o ? json_dumps(o, JSON_COMPACT) : nullptr;
  json_decref(o);
  std::string out = text ? text : "{\"ok\":false,\"status\":400,\"error\":\"refused\"}";
  free(text);
  return out;
}

} // namespace

bool centre_view_start(const ProgramOptions &o, const quar_bus::BusConfig &link, std::string &why)
{
  quar_runtime::SiteViewConfig config;
  config.view.link = link;
  config.view.sites = o.bus_view;
  // Widened before multiplying, so the product is worked out in 64 bits; 300 s gives 300000 ms.
  config.view.events_back_ms = static_cast<int64_t>(o.http.track_timeout_s) * 1000;
  config.own_site = quar_bus::bus_site_name(o.site);
  auto on_events = [](const quar_bus::ViewMessage &m) {
    quar_picture::RemoteReport report;
    // Audit lines that are not track reports are passed over.
    if (quar_picture::remote_report_of(m.data, m.site, &report))
      quar_picture::picture_push_remote(std::move(report));
  };
  auto tracks_by_site = [] {
    std::map<std::string, size_t> out;
    // Counts under the picture's lock, where the callback may not call the picture, so it just
    // adds to the map. This quar's own tracks come under the empty site name; without a picture
    // the map is empty.
    if (auto picture = quar_picture::current_picture())
      picture->for_each_track(quar_core::wall_clock_ms(), [&](const quar_picture::Track &t) { ++out[t.site]; });
    return out;
  };
  return quar_runtime::site_view_start(config, on_events, tracks_by_site, why);
}

void centre_view_stop() { quar_runtime::site_view_stop(); }

// Checks the request field by field and touches the alarms only once all of them hold. Each
// outcome, refusals included, is returned as JSON text.
std::string site_action_answer(const std::string &own_site, const std::string &request)
{
  json_error_t error;
  // A key given twice fails the parse, so there is no question which value counts. The failed
  // parse gives a null, which the object check below refuses.
  json_t *o = json_loadb(request.data(), request.size(), JSON_REJECT_DUPLICATES, &error);
  if (!json_is_object(o)) {
    json_decref(o);
    return refusal(400, "the action is not a JSON object");
  }
  // A missing key or a value that is not a string reads as empty, and the checks below then treat
  // both alike.
  auto text = [&](const char *key) {
    const char *t = json_string_value(json_object_get(o, key));
    return std::string(t ? t : "");
  };
  // Copied into strings because jansson's text belongs to the object released next.
  const std::string action = text("action"), site = text("site"), id = text("alarm"), note = text("note"),
                    by = text("by");
  json_decref(o);
  // A request that names no site is refused here too, unless own_site is itself empty.
  if (site != own_site)
    return refusal(400, "this is site " + own_site + ", not " + site);
  if (action != "ack")
    return refusal(400, "unknown action '" + action.substr(0, 40) + "' (known: ack)");
  if (id.empty())
    return refusal(400, "no alarm named");
  // 200 bytes pass, 201 do not; the length is in bytes, not letters.
  if (by.empty() || by.size() > kByMax || has_control(by))
    return refusal(400, "who acts must be given, at most " + std::to_string(kByMax) + " bytes, no control characters");
  if (note.size() > quar_http::kNoteMax || has_control(note))
    return refusal(400, "the note is longer than " + std::to_string(quar_http::kNoteMax) +
                            " bytes or holds control characters");
  std::string answer;
  // The callback leaves its result in answer. When the service does not run it, the call returns
  // false and the 404 below is sent instead.
  if (!quar_runtime::alarm_service_act([&](quar_alarms::AlarmEngine &engine, int64_t now_ms, quar_alarms::Outcome &out) {
        // Looked up first, so that an unknown alarm (404) is told apart from one that refuses the
        // acknowledgement (409).
        if (!engine.find(id)) {
          answer = refusal(404, "no such alarm");
          return;
        }
        std::string why;
        if (!engine.acknowledge(id, by, note, now_ms, out, why)) {
          answer = refusal(409, why);
          return;
        }
        // Looked up again because the acknowledgement may have taken the alarm out of the engine;
        // its last state is then rendered from the outcome.
        const quar_alarms::Alarm *now = engine.find(id);
        answer = "{\"ok\":true,\"alarm\":" +
                 (now ? quar_http::render_alarm(*now, own_site) : quar_http::render_alarm(out.alarms.back().alarm, own_site)) +
                 "}";
      }))
    return refusal(404, "no zones are in force at site " + own_site);
  return answer;
}

bool site_actions_start(const quar_bus::BusConfig &link, std::string &why)
{
  const std::string own = quar_bus::bus_site_name(link.site);
  // The handler keeps its own copy of the site name, since it is called after this function has
  // returned.
  return quar_bus::bus_actions_start(link, [own](const std::string &request) { return site_action_answer(own, request); },
                                     why);
}

void site_actions_stop() { quar_bus::bus_actions_stop(); }

} // namespace quar_program
