// What a camera's HTTP answer to a SOAP call means: the parsed reply, or
// one line naming the refusal (credentials, clock, fault, HTTP status).
#ifndef QUAR_HOST_ONVIF_SOAP_ANSWER_H
#define QUAR_HOST_ONVIF_SOAP_ANSWER_H

#include <string>

#include "quar/api.h"

#include "onvif/ptz_types.h"
#include "onvif/soap_reply.h"

namespace quar_onvif {

struct Answer {
  Refusal refusal = Refusal::none;
  std::string error; // "GetStatus: ..."; empty when refusal is none
  Reply reply;       // parsed when refusal is none
};

// Judges one answer to operation.
QUAR_API Answer judge_answer(const char *operation, long http_status, const std::string &body);

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_SOAP_ANSWER_H
