// The HTTP writes that point a camera: goto, follow, release.
#include "http/camera_actions.h"

#include <jansson.h>

#include <cctype>
#include <cmath>
#include <optional>

#include "cameras/cameras.h"
#include "cameras/ptz_commands.h"
#include "http/http_json.h"
#include "http/http_render.h"

namespace quar_http {

namespace {

using quar_cameras::PtzOrder;

// Serves the writes that point a camera. run_camera_action splits the path into camera and verb,
// parses the body, lets order_of turn them into a PtzOrder, hands that to the camera code and
// renders the answer. The sequence of checks decides the status: a bad body gives 400 even when
// the camera is unknown, an unknown camera gives 404, and a refused order 409.
const std::string kCameras = "/api/cameras/";

ActionReply reason(unsigned status, const std::string &why) { return {status, std::to_string(status) + " " + why + "\n"}; }

// The camera and the verb of /api/cameras/NAME/VERB, or nothing.
std::optional<std::pair<std::string, std::string>> split(const std::string &path)
{
  // A path shorter than the prefix simply compares unequal, so the substr below stays in range.
  if (path.compare(0, kCameras.size(), kCameras) != 0)
    return std::nullopt;
  const std::string rest = path.substr(kCameras.size());
  const size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string::npos)
    return std::nullopt;
  // The verb is all that follows the first slash, so /api/cameras/yard/goto/x yields "goto/x" and
  // is no match.
  std::string verb = rest.substr(slash + 1);
  if (verb != "goto" && verb != "follow" && verb != "release")
    return std::nullopt;
  return std::make_pair(rest.substr(0, slash), verb);
}

bool is_json(const char *content_type)
{
  std::string type = content_type ? content_type : "";
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ')
    type.pop_back();
  for (char &c : type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json";
}

bool has_control(const std::string &text)
{
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

// A field's number within [low, high]; false when absent, not a number or out of range.
bool degrees(json_t *o, const char *key, double low, double high, double &value)
{
  json_t *v = json_object_get(o, key);
  if (!v || !json_is_number(v))
    return false;
  // value is written before the range is tested, so after a false return it may hold a number out
  // of range and must not be used.
  value = json_number_value(v);
  return std::isfinite(value) && value >= low && value <= high;
}

// The order the verb and the body's object give; "" or why it is none.
std::string order_of(const std::string &verb, json_t *o, PtzOrder &order)
{
  const char *key;
  json_t *v;
  // One field the verb does not take refuses the whole order, so release passes only with an empty
  // object or no body.
  json_object_foreach(o, key, v)
  {
    const std::string k = key;
    const bool known = (verb == "goto" && (k == "lat" || k == "lon")) || (verb == "follow" && k == "track");
    if (!known)
      return "unknown field '" + k.substr(0, 40) +
             (verb == "goto" ? "' (goto takes lat and lon)"
                             : verb == "follow" ? "' (follow takes track)" : "' (release takes no field)");
  }
  if (verb == "goto") {
    order.kind = PtzOrder::Kind::point;
    if (!degrees(o, "lat", -90, 90, order.lat) || !degrees(o, "lon", -180, 180, order.lon))
      return "lat must be a number from -90 to 90 and lon one from -180 to 180";
    return "";
  }
  if (verb == "follow") {
    order.kind = PtzOrder::Kind::follow;
    json_t *t = json_object_get(o, "track");
    // An integer becomes its decimal text, so 7 and "7" give the same order. A negative number or
    // 7.0, which Jansson reads as a real, fails both tests and is refused.
    if (t && json_is_integer(t) && json_integer_value(t) >= 0)
      order.track = std::to_string(json_integer_value(t));
    else if (t && json_is_string(t))
      order.track = std::string(json_string_value(t), json_string_length(t));
    else
      return "track must be a track's identity (text) or number";
    if (order.track.empty() || order.track.size() > kTrackTextMax || has_control(order.track) ||
        order.track.find('\0') != std::string::npos)
      return "track must be 1 to " + std::to_string(kTrackTextMax) + " bytes without control characters";
    return "";
  }
  order.kind = PtzOrder::Kind::release;
  return "";
}

// The answer: the camera, the operator's control it is under now (null
// once released) and its pointing state as last known.
std::string render_answer(const std::string &camera, const PtzOrder &order)
{
  std::string out = "{\"camera\":";
  json_str(out, camera);
  out += ",\"manual\":";
  // The manual part repeats the order just accepted, while ptz below is read from the camera code
  // and can be null.
  if (order.kind == PtzOrder::Kind::point) {
    out += "{\"goto\":{\"lat\":";
    json_num(out, order.lat);
    out += ",\"lon\":";
    json_num(out, order.lon);
    out += "}}";
  } else if (order.kind == PtzOrder::Kind::follow) {
    out += "{\"follow\":";
    json_str(out, order.track);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"ptz\":";
  if (const auto ptz = quar_cameras::camera_ptz_stats(camera))
    render_ptz(out, *ptz);
  else
    out += "null";
  return out + "}\n";
}

} // namespace

bool is_camera_action_path(const std::string &path) { return split(path).has_value(); }

ActionReply run_camera_action(const std::string &path, const char *content_type, const std::string &body,
                              const std::string &who)
{
  const auto parts = split(path);
  if (!parts)
    return reason(404, "no such path");
  const auto &[camera, verb] = *parts;
  json_t *o = nullptr;
  if (!body.empty()) {
    if (!is_json(content_type))
      return reason(400, "the body must be JSON (application/json)");
    json_error_t error;
    o = json_loadb(body.data(), body.size(), JSON_REJECT_DUPLICATES, &error);
    if (!o || !json_is_object(o)) {
      json_decref(o);
      return reason(400, "the body is not a JSON object");
    }
  } else {
    // No body stands for an empty object, so the same checks serve both: release goes through,
    // while goto lacks its lat and follow its track.
    o = json_object();
  }
  PtzOrder order;
  const std::string bad = order_of(verb, o, order);
  // Released here, before the paths part, so no return below has to do it. That is sound only
  // because order_of copies the track and the field names into strings of their own.
  json_decref(o);
  if (!bad.empty())
    return reason(400, bad);
  // Asked before the order is given, so that an unknown name answers 404 and not the 409 of a
  // refused order.
  if (!quar_cameras::camera_stats(camera))
    return reason(404, "no such camera");
  std::string why;
  if (!quar_cameras::ptz_order(camera, order, who, why))
    return reason(409, why);
  return {200, render_answer(camera, order)};
}

} // namespace quar_http
