// One SOAP 1.2 POST to a camera's service through libcurl.
#ifndef QUAR_HOST_ONVIF_SOAP_TRANSPORT_H
#define QUAR_HOST_ONVIF_SOAP_TRANSPORT_H

#include <string>

#include "quar/api.h"

namespace quar_onvif {

struct PostResult {
  bool answered = false; // an HTTP answer came (any status)
  bool timed_out = false;
  long http_status = 0;
  std::string body;
  std::string error; // libcurl's words when !answered; never holds a password
};

// POSTs envelope to url with the SOAP action, within timeout_ms for the
// whole try; no redirects are followed; ca_file, when set, is the one
// certificate authority that HTTPS trusts.
QUAR_API PostResult soap_post(const std::string &url, const std::string &action, const std::string &envelope,
                              long timeout_ms, const std::string &ca_file);

// url's path and query on base's scheme, host and port: service addresses
// the camera gives are used on the address it was configured with. Empty
// when either is not an http(s) URL.
QUAR_API std::string rebase_service_url(const std::string &base, const std::string &url);

// True when url is http(s) with a host and without user or password in it.
QUAR_API bool device_url_usable(const std::string &url, std::string &why);

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_SOAP_TRANSPORT_H
