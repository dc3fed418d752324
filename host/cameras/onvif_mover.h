// The camera wire: a PtzMover over the ONVIF PTZ client. It connects on
// first use and again after a failure, holding off between tries (longer
// each time, up to kRetryMaxMs); a camera that refuses our credentials or
// our time beyond correction is tried again every kRefusedRetryMs only.
// While it holds off, a call fails at once with the cause of the last
// failure, so the camera's thread never spins on the network.
#ifndef QUAR_HOST_CAMERAS_ONVIF_MOVER_H
#define QUAR_HOST_CAMERAS_ONVIF_MOVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cameras/camera_config.h"
#include "cameras/ptz_mover.h"
#include "onvif/ptz_client.h"
#include "quar/api.h"

namespace quar_cameras {

class QUAR_API OnvifMover : public PtzMover {
 public:
  // now_ms: a steady clock in milliseconds (a test may pass its own).
  OnvifMover(const CameraConfig &config, std::function<int64_t()> now_ms = {});

  bool move(const PtzPosition &to, std::string &why) override;
  bool status(PtzState &state, std::string &why) override;
  bool go_preset(const std::string &token, std::string &why) override;

  static constexpr int64_t kRetryFirstMs = 1000;
  static constexpr int64_t kRetryMaxMs = 30000;
  static constexpr int64_t kRefusedRetryMs = 60000;

 private:
  // Connected, or false with why (at once while holding off).
  bool ready(std::string &why);
  // After a call: false with why when it failed, holding off when the
  // camera is no longer to be trusted as connected.
  bool judge(const quar_onvif::Outcome &outcome, std::string &why);

  const std::string camera_;
  quar_onvif::PtzClient client_;
  std::function<int64_t()> now_ms_;
  bool connected_ = false;
  int64_t retry_at_ms_ = 0;   // no try before this
  int64_t backoff_ms_ = 0;    // the hold-off after the next transient failure
  std::string held_;          // the cause returned while holding off
};

// The factory the program sets: an OnvifMover for each camera with ONVIF_URL.
QUAR_API std::unique_ptr<PtzMover> onvif_mover_make(const CameraConfig &config, std::string &why);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_ONVIF_MOVER_H
