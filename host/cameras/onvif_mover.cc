// The camera wire over ONVIF: connection, hold-off and the generic spaces
// handed through.
#include "cameras/onvif_mover.h"

#include <algorithm>
#include <chrono>

#include "core/host_log.h"

namespace quar_cameras {

namespace {

int64_t steady_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

quar_onvif::ClientOptions options_of(const CameraConfig &config)
{
  quar_onvif::ClientOptions o;
  o.device_url = config.ptz.onvif_url;
  o.username = config.username;
  o.password = config.password;
  o.timeout_ms = config.timeout_ms;
  return o;
}

bool lasting(quar_onvif::Refusal refusal)
{
  return refusal == quar_onvif::Refusal::credentials || refusal == quar_onvif::Refusal::clock_skew;
}

} // namespace

OnvifMover::OnvifMover(const CameraConfig &config, std::function<int64_t()> now_ms)
    : camera_(config.name), client_(options_of(config)), now_ms_(now_ms ? std::move(now_ms) : steady_ms)
{
}

bool OnvifMover::ready(std::string &why)
{
  if (connected_)
    return true;
  if (!held_.empty() && now_ms_() < retry_at_ms_) {
    why = held_;
    return false;
  }
  const quar_onvif::Outcome outcome = client_.connect();
  if (!outcome.ok)
    return judge(outcome, why);
  connected_ = true;
  backoff_ms_ = 0;
  const bool again = !held_.empty();
  held_.clear();
  char offset[32];
  std::snprintf(offset, sizeof offset, "%+.1f", client_.clock_offset_s());
  HOST_LOG(QUAR_LOG_NOTICE, "Camera '%s': %s its ONVIF PTZ service (profile %s, clock offset %s s)\n",
           camera_.c_str(), again ? "connected again to" : "connected to", client_.profile_token().c_str(), offset);
  return true;
}

bool OnvifMover::judge(const quar_onvif::Outcome &outcome, std::string &why)
{
  if (outcome.ok)
    return true;
  why = outcome.error;
  // A refused operation (a fault of its own, an HTTP status) leaves the
  // connection as it was; no answer, or a refusal of who we are or of our
  // time, does not.
  if (connected_ && (outcome.refusal == quar_onvif::Refusal::fault ||
                     outcome.refusal == quar_onvif::Refusal::http_status))
    return false;
  connected_ = false;
  if (lasting(outcome.refusal)) {
    why += "; tried again every " + std::to_string(kRefusedRetryMs / 1000) + " s";
    retry_at_ms_ = now_ms_() + kRefusedRetryMs;
    backoff_ms_ = 0;
  } else {
    backoff_ms_ = backoff_ms_ == 0 ? kRetryFirstMs : std::min(kRetryMaxMs, backoff_ms_ * 2);
    retry_at_ms_ = now_ms_() + backoff_ms_;
  }
  held_ = why;
  return false;
}

bool OnvifMover::move(const PtzPosition &to, std::string &why)
{
  if (!ready(why))
    return false;
  return judge(client_.absolute_move({to.pan, to.tilt, to.zoom}), why);
}

bool OnvifMover::status(PtzState &state, std::string &why)
{
  if (!ready(why))
    return false;
  quar_onvif::PtzStatus s;
  if (!judge(client_.status(s), why))
    return false;
  state.position = {s.position.pan, s.position.tilt, s.position.zoom};
  state.idle = s.idle;
  return true;
}

bool OnvifMover::go_preset(const std::string &token, std::string &why)
{
  if (!ready(why))
    return false;
  return judge(client_.goto_preset(token), why);
}

std::unique_ptr<PtzMover> onvif_mover_make(const CameraConfig &config, std::string &why)
{
  if (config.ptz.onvif_url.empty()) {
    why = "no ONVIF_URL";
    return nullptr;
  }
  try {
    return std::make_unique<OnvifMover>(config);
  } catch (...) {
    why = "out of memory";
    return nullptr;
  }
}

} // namespace quar_cameras
