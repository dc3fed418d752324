// What a camera's HTTP answer to a SOAP call means: the parsed reply, or
// one line naming the refusal (credentials, clock, fault, HTTP status).
#ifndef QUAR_HOST_ONVIF_SOAP_ANSWER_H
#define QUAR_HOST_ONVIF_SOAP_ANSWER_H

#include <string>

#include "quar/api.h"

#include "onvif/soap_reply.h"

namespace quar_onvif {

enum class Refusal {
  none,        // a 2xx reply that is not a fault
  credentials, // HTTP 401, or a NotAuthorized (or WS-Security authentication) fault
  clock_skew,  // a fault saying the request's Created time is outside the camera's window
  fault,       // any other SOAP fault
  http_status, // a status other than 2xx without a fault
  unreadable,  // a 2xx answer that is not a SOAP envelope
};

struct Answer {
  Refusal refusal = Refusal::none;
  std::string error; // "GetStatus: ..."; empty when refusal is none
  Reply reply;       // parsed when refusal is none
};

// Judges one answer to operation.
QUAR_API Answer judge_answer(const char *operation, long http_status, const std::string &body);

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_SOAP_ANSWER_H
