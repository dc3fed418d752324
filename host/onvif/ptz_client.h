// An ONVIF PTZ client: one camera's device, media and PTZ services over
// SOAP 1.2, each authenticated request carrying a WS-Security
// UsernameToken whose Created time is our clock corrected by the camera's.
#ifndef QUAR_HOST_ONVIF_PTZ_CLIENT_H
#define QUAR_HOST_ONVIF_PTZ_CLIENT_H

#include <cstdint>
#include <string>

#include "quar/api.h"

#include "onvif/ptz_types.h"
#include "onvif/soap_answer.h"
#include "onvif/soap_request.h"

namespace quar_onvif {

struct ClientOptions {
  std::string device_url; // the device service, "http://192.0.2.20/onvif/device_service"
  std::string username, password; // no user name: requests go unauthenticated
  std::string ca_file;    // HTTPS: the certificate authority to trust (else the system's)
  long timeout_ms = 5000; // for each request
};

// Blocking calls; one thread uses one client. A call before connect() (or
// after it failed) connects first. Errors never hold the password.
class QUAR_API PtzClient {
 public:
  explicit PtzClient(ClientOptions options);

  // Learns the clock offset, the media and PTZ service addresses and the
  // first profile with a PTZ configuration.
  Outcome connect();
  // Pan, tilt in [-1,1], zoom in [0,1] (generic spaces); outside them
  // nothing is sent.
  Outcome absolute_move(const PtzPosition &to);
  Outcome status(PtzStatus &out);
  // An empty token: the home position.
  Outcome goto_preset(const std::string &token);
  Outcome stop();

  // Camera clock minus ours, in seconds, as last learned.
  double clock_offset_s() const { return static_cast<double>(offset_ms_) / 1000.0; }
  const std::string &profile_token() const { return profile_token_; }
  const std::string &ptz_url() const { return ptz_url_; }
  const std::string &media_url() const { return media_url_; }

 private:
  // One request to url; answer holds the reply when the outcome is ok.
  Outcome call(const std::string &url, const Request &request, bool authenticated, Answer &answer);
  Outcome post_once(const std::string &url, const Request &request, bool authenticated, Answer &answer);
  Outcome learn_clock();
  Outcome find_services();
  Outcome find_profile();
  Outcome ensure_connected();
  Outcome ptz_call(Request request, const char *response, Answer &answer);

  ClientOptions options_;
  bool connected_ = false;
  bool clock_known_ = false;
  int64_t offset_ms_ = 0;
  std::string media_url_, ptz_url_, profile_token_;
};

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_PTZ_CLIENT_H
