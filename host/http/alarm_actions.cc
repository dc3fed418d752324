// The HTTP writes: alarm acknowledgement and zone arming.
#include "http/alarm_actions.h"

#include <jansson.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "http/alarm_render.h"
#include "http/http_json.h"
#include "runtime/alarm_service.h"
#include "runtime/site_view.h"

namespace quar_http {

namespace {

using quar_alarms::AlarmEngine;
using quar_alarms::Outcome;

// Carries out the two HTTP writes on alarms and zones, and judges the Origin header of a write.
// run_action decodes the body into a map of text fields, picks the write by the path, refuses
// fields that write does not take and calls acknowledge or arm. Those check their values first,
// then act through the site view or in a callback given to the alarm service, which fills the
// reply. is_action_path uses the same path test as run_action, so the two agree on which paths are
// writes.
const std::string kAlarms = "/api/alarms/", kAck = "/ack", kZones = "/api/zones/", kArm = "/arm";

// The NAME of PREFIX NAME SUFFIX (no slash in it), or nothing.
std::optional<std::string> middle(const std::string &path, const std::string &prefix, const std::string &suffix)
{
  // The size test demands a name of at least one byte and keeps prefix and suffix from
  // overlapping: /api/alarms/ack has 15 bytes, not more than 12 + 4, so it is no match.
  if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (name.find('/') != std::string::npos)
    return std::nullopt;
  return name;
}

// The status is repeated in the text: 404 with "no such alarm" gives the line "404 no such alarm".
ActionReply reason(unsigned status, const std::string &why) { return {status, std::to_string(status) + " " + why + "\n"}; }

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A form's field, decoded; false when the text is not a sound form.
bool form_decode(const std::string &text, std::string &out)
{
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both hex digits must be there. In "%4" the size is 2, and 0 + 2 >= 2 refuses it; "%41"
      // passes and gives 4 * 16 + 1 = 65, an A.
      if (i + 2 >= text.size())
        return false;
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0)
        return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

// The body's fields (text values; JSON numbers as their text); false with
// why when it is neither a form nor a JSON object of such values.
bool body_fields(const char *content_type, const std::string &body, std::map<std::string, std::string> &fields,
                 std::string &why)
{
  // An empty body means no fields, whatever the content type, so an acknowledgement without a note
  // needs neither.
  if (body.empty())
    return true;
  std::string type = content_type ? content_type : "";
  // Parameters are cut off: "application/json; charset=utf-8" is compared as application/json.
  // Without a ';' find gives npos and the whole text stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ')
    type.pop_back();
  for (char &c : type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "application/x-www-form-urlencoded") {
    size_t at = 0;
    // At the last part end is the body's size, so at becomes one more and the loop stops. Empty
    // parts are passed over: "a=1&&b=2" gives two fields.
    while (at <= body.size()) {
      size_t end = body.find('&', at);
      if (end == std::string::npos)
        end = body.size();
      const std::string part = body.substr(at, end - at);
      if (!part.empty()) {
        const size_t eq = part.find('=');
        std::string key, value;
        // The split comes before the decoding, so an encoded %26 or %3D stays part of its key or
        // value. A part without '=' is a key with an empty value.
        if (!form_decode(part.substr(0, eq), key) ||
            !form_decode(eq == std::string::npos ? "" : part.substr(eq + 1), value)) {
          why = "the form is not well encoded";
          return false;
        }
        if (!fields.emplace(key, value).second) {
          why = "a field is given twice";
          return false;
        }
      }
      at = end + 1;
    }
    return true;
  }
  if (type == "application/json") {
    json_error_t error;
    json_t *o = json_loadb(body.data(), body.size(), JSON_REJECT_DUPLICATES, &error);
    if (!o || !json_is_object(o)) {
      // json_decref accepts null, so this serves both a failed parse and a value that is not an
      // object.
      json_decref(o);
      why = "the body is not a JSON object";
      return false;
    }
    const char *key;
    json_t *v;
    bool ok = true;
    // A value of another kind only clears ok; returning from inside the loop would leak the
    // object. The strings are copied into fields because they belong to the object and go with it.
    // A boolean becomes on or off, so {"setting":true} arms just as setting=on does.
    json_object_foreach(o, key, v)
    {
      if (json_is_string(v))
        fields[key] = json_string_value(v);
      else if (json_is_integer(v))
        fields[key] = std::to_string(json_integer_value(v));
      else if (json_is_boolean(v))
        fields[key] = json_is_true(v) ? "on" : "off";
      else
        ok = false;
    }
    json_decref(o);
    if (!ok)
      why = "the body's values must be text or whole numbers";
    return ok;
  }
  why = "the body must be a form (application/x-www-form-urlencoded) or JSON (application/json)";
  return false;
}

// Any field not among allowed: its name, else "".
std::string unknown_field(const std::map<std::string, std::string> &fields, std::initializer_list<const char *> allowed)
{
  for (const auto &[key, value] : fields) {
    bool known = false;
    for (const char *a : allowed)
      known = known || key == a;
    if (!known)
      return key;
  }
  return "";
}

bool has_control(const std::string &text)
{
  // Read as unsigned, since with a signed char the UTF-8 bytes from 0x80 up would be negative and
  // count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

const std::string kNotRunning = "no zones are in force (quar runs without a zones file)";

ActionReply acknowledge(const std::string &id, const std::map<std::string, std::string> &fields,
                        const std::string &who)
{
  const auto found = fields.find("note");
  const std::string note = found == fields.end() ? "" : found->second;
  if (note.size() > kNoteMax)
    return reason(400, "the note is longer than " + std::to_string(kNoteMax) + " bytes");
  if (has_control(note))
    return reason(400, "the note holds control characters");
  if (quar_runtime::site_view_running()) {
    // At the centre: the site that owns the alarm (or the one named) acts.
    const auto site = fields.find("site");
    const quar_runtime::SiteActionResult r =
        quar_runtime::site_view_acknowledge(id, site == fields.end() ? "" : site->second, who, note);
    if (r.status != 200)
      return reason(r.status, r.why);
    // r.answer is inserted as it stands, so it has to be JSON text already; the site name goes
    // through json_str.
    std::string body = "{\"site\":";
    json_str(body, r.site);
    return {200, body + ",\"alarm\":" + r.answer + "}\n"};
  }
  ActionReply reply;
  // reply is captured by reference and read right after the call, so this relies on the callback
  // having run by the time alarm_service_act returns.
  if (!quar_runtime::alarm_service_act([&](AlarmEngine &engine, int64_t now_ms, Outcome &out) {
        // Looked up first so that an unknown id answers 404, while a refusal by the engine answers
        // 409.
        if (!engine.find(id)) {
          reply = reason(404, "no such alarm");
          return;
        }
        std::string why;
        if (!engine.acknowledge(id, who, note, now_ms, out, why)) {
          reply = reason(409, why);
          return;
        }
        const quar_alarms::Alarm *now = engine.find(id);
        // When the engine no longer finds the alarm after the change, it is taken from the end of
        // out.alarms, which must then hold at least one entry.
        reply = {200, (now ? render_alarm(*now) : render_alarm(out.alarms.back().alarm)) + "\n"};
      }))
    return reason(404, kNotRunning);
  return reply;
}

ActionReply arm(const std::string &zone, const std::map<std::string, std::string> &fields, const std::string &who)
{
  const auto setting = fields.find("setting");
  if (setting == fields.end() || (setting->second != "on" && setting->second != "off"))
    return reason(400, "setting must be on or off");
  int64_t seconds = 0;
  const auto s = fields.find("seconds");
  if (s != fields.end()) {
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(s->second.c_str(), &end, 10);
    // *end catches trailing text: "60s" stops at the s. Empty text needs its own test, as strtoll
    // then returns 0 with end at the terminator. The limit is 3153600000 seconds, 100 years of 365
    // days, which does not fit 32 bits, hence the LL.
    if (s->second.empty() || errno != 0 || *end != '\0' || value < 0 || value > 100LL * 365 * 86400)
      return reason(400, "seconds must be a whole number of seconds (0: until changed)");
    seconds = value;
  }
  ActionReply reply;
  if (!quar_runtime::alarm_service_act([&](AlarmEngine &engine, int64_t now_ms, Outcome &out) {
        bool known = false;
        for (const quar_zones::Zone &z : engine.zone_list())
          known = known || z.name == zone;
        if (!known) {
          reply = reason(404, "no such zone");
          return;
        }
        std::string why;
        if (!engine.arm(zone, setting->second == "on", seconds, who, now_ms, out, why)) {
          reply = reason(409, why);
          return;
        }
        // The zones are asked for again after the change, so the reply shows the zone with its new
        // setting.
        for (const quar_alarms::ZoneView &z : engine.zones(now_ms))
          if (z.zone->name == zone)
            reply = {200, render_zone(z) + "\n"};
      }))
    return reason(404, kNotRunning);
  return reply;
}

} // namespace

bool is_action_path(const std::string &path) { return middle(path, kAlarms, kAck) || middle(path, kZones, kArm); }

ActionReply run_action(const std::string &path, const char *content_type, const std::string &body,
                       const std::string &who)
{
  std::map<std::string, std::string> fields;
  std::string why;
  if (!body_fields(content_type, body, fields, why))
    return reason(400, why);
  if (auto id = middle(path, kAlarms, kAck)) {
    const bool centre = quar_runtime::site_view_running();
    // A site is a known field only at the centre; elsewhere it is refused, not silently ignored.
    // The name is cut to 40 bytes to keep the reason short.
    if (const std::string unknown = centre ? unknown_field(fields, {"note", "site"}) : unknown_field(fields, {"note"});
        !unknown.empty())
      return reason(400, "unknown field '" + unknown.substr(0, 40) +
                             (centre ? "' (an acknowledgement takes a note and a site)"
                                     : "' (an acknowledgement takes a note)"));
    return acknowledge(*id, fields, who);
  }
  if (auto zone = middle(path, kZones, kArm)) {
    if (const std::string unknown = unknown_field(fields, {"setting", "seconds"}); !unknown.empty())
      return reason(400, "unknown field '" + unknown.substr(0, 40) + "' (arming takes setting and seconds)");
    return arm(*zone, fields, who);
  }
  return reason(404, "no such path");
}

std::string origin_refusal(const char *origin, const char *host, const std::string &server_url, bool bearer_token)
{
  if (!origin)
    return bearer_token ? "" : "a write without an Origin header needs the bearer token";
  std::string own = server_url;
  while (!own.empty() && own.back() == '/')
    own.pop_back();
  const std::string given = origin;
  if (!own.empty() && given == own)
    return "";
  if (host && *host && given == "http://" + std::string(host))
    return "";
  return "the request's Origin is not this server's";
}

} // namespace quar_http
