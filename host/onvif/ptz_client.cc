// The client's calls: each builds its envelope, posts it and judges the
// answer. A refusal of our time is met once by learning the camera's clock
// again and retrying; refused again, it is reported as a skew we cannot
// correct.
#include "onvif/ptz_client.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "onvif/soap_reply.h"
#include "onvif/soap_transport.h"
#include "onvif/ws_security.h"

namespace quar_onvif {

namespace {

// Drives one camera through an ordered set of SOAP exchanges. connect() learns the clock offset,
// then the service addresses, then a profile; the later steps use what the earlier ones stored in
// offset_ms_, media_url_ and ptz_url_. A command goes through ptz_call, which connects if needed
// and adds the profile token, then call, which handles a refused time, then post_once, which does
// the HTTP exchange and has the answer judged. Failures travel back as an Outcome with a one-line
// error.
int64_t now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Outcome failure(std::string error) { return Outcome{false, std::move(error)}; }

// The sign is printed for both directions: 2500 gives "+2.5 s", -300 gives "-0.3 s".
std::string seconds_text(int64_t ms)
{
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

} // namespace

PtzClient::PtzClient(ClientOptions options) : options_(std::move(options)) {}

// A failure before the camera answers returns without writing answer. A fresh Answer then still
// says Refusal::none, which learn_clock and find_services read as "not answered".
Outcome PtzClient::post_once(const std::string &url, const Request &request, bool authenticated, Answer &answer)
{
  const char *op = operation_name(request.operation);
  std::string envelope;
  if (authenticated && !options_.username.empty()) {
    const std::string nonce = random_nonce();
    if (nonce.empty())
      return failure(std::string(op) + ": no random bytes for the request's nonce");
    // The nonce and the time are made anew for each post, so a retry after learn_clock carries the
    // corrected time.
    const UsernameToken token = make_username_token(options_.username, options_.password, nonce, now_ms() + offset_ms_);
    envelope = build_request(request, &token);
  } else {
    envelope = build_request(request, nullptr);
  }
  const PostResult posted = soap_post(url, operation_action(request.operation), envelope, options_.timeout_ms,
                                      options_.ca_file);
  if (!posted.answered)
    return failure(std::string(op) + ": " +
                   (posted.timed_out ? "no answer from " + url + " within " + std::to_string(options_.timeout_ms) + " ms"
                                     : "cannot reach " + url + ": " + posted.error));
  answer = judge_answer(op, posted.http_status, posted.body);
  switch (answer.refusal) {
  case Refusal::none:
    return Outcome{true, ""};
  case Refusal::credentials:
    return Outcome{false, answer.error + "; check the user name '" + options_.username + "' and its password",
                   answer.refusal};
  default:
    return Outcome{false, answer.error, answer.refusal};
  }
}

// Posts the request once, and a second time only after a clock_skew refusal, so a request refused
// for another reason is not repeated.
Outcome PtzClient::call(const std::string &url, const Request &request, bool authenticated, Answer &answer)
{
  Outcome outcome = post_once(url, request, authenticated, answer);
  if (outcome.ok || answer.refusal != Refusal::clock_skew)
    return outcome;
  // The camera's clock may have moved since we learned it: learn it again, try once more.
  const int64_t before = offset_ms_;
  const bool clock_was_known = clock_known_;
  // learn_clock posts through post_once, not through call, so a refusal there cannot start another
  // round of learning.
  const Outcome relearned = learn_clock();
  if (!relearned.ok)
    return failure(outcome.error + "; the camera's clock could not be read again (" + relearned.error + ")");
  // learn_clock can succeed without a time, when the camera answers it with a fault. The offset is
  // then unchanged and a second post would be refused for the same reason.
  if (!clock_known_)
    return Outcome{false, outcome.error + "; the camera does not tell its time: set its clock (NTP)",
                   Refusal::clock_skew};
  outcome = post_once(url, request, authenticated, answer);
  if (!outcome.ok && answer.refusal == Refusal::clock_skew) {
    // The camera tells whole seconds, so smaller differences say little. From 2000 to 5500 ms both
    // offsets are reported; from 2000 to 2400 ms just the new one.
    const bool moved = clock_was_known && std::llabs(before - offset_ms_) >= 1000;
    outcome.error += "; our time was corrected by the camera's own clock (offset " + seconds_text(offset_ms_) +
                     (moved ? ", before " + seconds_text(before) : std::string()) +
                     ") and still refused: set the camera's clock (NTP)";
  }
  return outcome;
}

// Sent without a token, because a token's time would already need the offset that is being learned
// here.
Outcome PtzClient::learn_clock()
{
  Request request;
  request.operation = Operation::get_system_date_and_time;
  const int64_t sent = now_ms();
  Answer answer;
  Outcome outcome = post_once(options_.device_url, request, false, answer);
  // Both ends of the exchange are needed: sent at 10000, received at 10200 and a camera time of
  // 12000 give an offset of 12000 + 500 - 10100 = 2400 ms.
  const int64_t received = now_ms();
  if (!outcome.ok) {
    // A camera that answers only with a fault here still runs on some clock:
    // go on with our own.
    if (answer.refusal != Refusal::none && answer.refusal != Refusal::unreadable &&
        answer.refusal != Refusal::http_status)
      return Outcome{true, ""};
    return outcome;
  }
  int64_t camera_ms = 0;
  std::string why;
  if (!read_system_time(answer.reply, camera_ms, why))
    return failure(std::string("GetSystemDateAndTime: ") + why);
  // The camera's time is whole seconds: its middle, against the middle of our wait.
  offset_ms_ = camera_ms + 500 - (sent + received) / 2;
  // Set only once a time was read; call() relies on this to tell a learned offset from the initial
  // 0.
  clock_known_ = true;
  return Outcome{true, ""};
}

// Asks GetServices first and falls back to GetCapabilities, for cameras that refuse the former or
// leave an address out of it.
Outcome PtzClient::find_services()
{
  Request request;
  request.operation = Operation::get_services;
  Answer answer;
  std::string media, ptz, why;
  Outcome outcome = call(options_.device_url, request, true, answer);
  if (outcome.ok) {
    std::map<std::string, std::string> xaddrs;
    if (!read_services(answer.reply, xaddrs, why))
      return failure("GetServices: " + why);
    media = xaddrs.count(ns::media) ? xaddrs[ns::media] : "";
    ptz = xaddrs.count(ns::ptz) ? xaddrs[ns::ptz] : "";
  } else if (answer.refusal == Refusal::credentials || answer.refusal == Refusal::clock_skew ||
             answer.refusal == Refusal::none) {
    return outcome; // not answered, or refused: GetCapabilities would fare no better
  }
  // Reached after a fault, an HTTP error or an unreadable answer, with both addresses empty, or
  // after a reply that lacked one. An address GetServices did give is kept over the one from
  // GetCapabilities.
  if (media.empty() || ptz.empty()) {
    request.operation = Operation::get_capabilities;
    Outcome caps = call(options_.device_url, request, true, answer);
    if (!caps.ok)
      return caps;
    std::string caps_media, caps_ptz;
    if (!read_capabilities(answer.reply, caps_media, caps_ptz, why))
      return failure("GetCapabilities: " + why);
    if (media.empty())
      media = caps_media;
    if (ptz.empty())
      ptz = caps_ptz;
  }
  if (ptz.empty())
    return failure("the camera offers no PTZ service");
  if (media.empty())
    return failure("the camera offers no media service (for its profiles)");
  // The camera's addresses are fitted to the device URL the operator gave; an empty result is
  // reported below as an unusable address.
  media_url_ = rebase_service_url(options_.device_url, media);
  ptz_url_ = rebase_service_url(options_.device_url, ptz);
  if (media_url_.empty() || ptz_url_.empty())
    return failure("the camera's service addresses are not http(s) URLs");
  return Outcome{true, ""};
}

// Needs media_url_, so find_services must have succeeded before.
Outcome PtzClient::find_profile()
{
  Request request;
  request.operation = Operation::get_profiles;
  Answer answer;
  Outcome outcome = call(media_url_, request, true, answer);
  if (!outcome.ok)
    return outcome;
  std::vector<ProfileInfo> profiles;
  std::string why;
  if (!read_profiles(answer.reply, profiles, why))
    return failure("GetProfiles: " + why);
  // The first match wins; a profile without a token is passed over, since PTZ requests name their
  // profile by it.
  for (const ProfileInfo &p : profiles)
    if (p.has_ptz && !p.token.empty()) {
      profile_token_ = p.token;
      return Outcome{true, ""};
    }
  return failure("GetProfiles: none of the camera's " + std::to_string(profiles.size()) +
                 " profiles has a PTZ configuration");
}

Outcome PtzClient::connect()
{
  // Cleared first, so that a failed reconnect makes the next command connect again and not use
  // half-renewed addresses.
  connected_ = false;
  std::string why;
  if (!device_url_usable(options_.device_url, why))
    return failure(why);
  // The clock comes first because the calls after it are authenticated, and their tokens carry the
  // corrected time.
  Outcome outcome = learn_clock();
  if (outcome.ok)
    outcome = find_services();
  if (outcome.ok)
    outcome = find_profile();
  connected_ = outcome.ok;
  return outcome;
}

// A failed command leaves connected_ as it was; only connect() changes it.
Outcome PtzClient::ensure_connected() { return connected_ ? Outcome{true, ""} : connect(); }

// Takes the request by value, since it writes the profile token into its own copy.
Outcome PtzClient::ptz_call(Request request, const char *response, Answer &answer)
{
  Outcome outcome = ensure_connected();
  if (!outcome.ok)
    return outcome;
  // Filled in after ensure_connected, which may just have found the token.
  request.profile_token = profile_token_;
  outcome = call(ptz_url_, request, true, answer);
  if (outcome.ok && !reply_is(answer.reply, ns::ptz, response))
    return failure(std::string(operation_name(request.operation)) + ": the reply is not a " + response);
  return outcome;
}

Outcome PtzClient::absolute_move(const PtzPosition &to)
{
  // Checked before ptz_call, so a bad position does not even cause a connect. NaN fails the
  // comparisons and is refused too.
  if (!position_in_range(to)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "AbsoluteMove: pan %g, tilt %g, zoom %g is outside pan, tilt [-1,1], zoom [0,1]; nothing sent",
                  to.pan, to.tilt, to.zoom);
    return failure(text);
  }
  Request request;
  request.operation = Operation::absolute_move;
  request.position = to;
  Answer answer;
  return ptz_call(request, "AbsoluteMoveResponse", answer);
}

// out is written only when the whole status was read; on failure the caller's values stay.
Outcome PtzClient::status(PtzStatus &out)
{
  Request request;
  request.operation = Operation::get_status;
  Answer answer;
  Outcome outcome = ptz_call(request, "GetStatusResponse", answer);
  if (!outcome.ok)
    return outcome;
  std::string why;
  if (!read_ptz_status(answer.reply, out, why))
    return failure("GetStatus: " + why);
  return outcome;
}

Outcome PtzClient::goto_preset(const std::string &token)
{
  Request request;
  // The operation and the response name passed below both depend on the empty token and must
  // change together.
  request.operation = token.empty() ? Operation::goto_home_position : Operation::goto_preset;
  request.preset_token = token;
  Answer answer;
  return ptz_call(request, token.empty() ? "GotoHomePositionResponse" : "GotoPresetResponse", answer);
}

// On an unconnected client the clock, service and profile exchanges all come before the stop
// itself is sent, each request with its own timeout.
Outcome PtzClient::stop()
{
  Request request;
  request.operation = Operation::stop;
  Answer answer;
  return ptz_call(request, "StopResponse", answer);
}

} // namespace quar_onvif
