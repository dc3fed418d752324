// The refusal an answer carries: a fault is read from any status (cameras
// send faults with 400, 401 and 500 alike), then the status alone.
#include "onvif/soap_answer.h"

namespace quar_onvif {

namespace {

// Sorts one HTTP answer into a Refusal and an error line that starts with the operation.
// judge_answer looks for a fault first, then at the status, then at whether the body parsed;
// fault_text words a fault as "Sender/NotAuthorized: reason".
std::string fault_text(const Fault &f)
{
  std::string code = f.code.empty() ? "fault" : f.code;
  if (!f.subcode.empty())
    code += "/" + f.subcode;
  return code + (f.reason.empty() ? std::string(" (no reason given)") : ": " + f.reason);
}

} // namespace

Answer judge_answer(const char *operation, long http_status, const std::string &body)
{
  Answer a;
  const std::string op = operation;
  std::string why;
  const bool parsed = !body.empty() && a.reply.parse(body, why);
  const std::optional<Fault> fault = parsed ? read_fault(a.reply) : std::nullopt;
  if (fault) {
    // Tested before the credentials, so an expired-message fault sent with status 401 still leads
    // to the client's clock retry.
    if (fault_is_clock_skew(*fault)) {
      a.refusal = Refusal::clock_skew;
      a.error = op + ": the camera refused the request's time (" + fault_text(*fault) + ")";
    } else if (fault_is_not_authorized(*fault) || http_status == 401) {
      a.refusal = Refusal::credentials;
      a.error = op + ": the camera refused the credentials (" + fault_text(*fault) + ")";
    } else {
      a.refusal = Refusal::fault;
      a.error = op + ": the camera answered with a fault, " + fault_text(*fault);
    }
    return a;
  }
  // Without a fault, 403 counts as refused credentials; with one, the fault's own codes decide.
  if (http_status == 401 || http_status == 403) {
    a.refusal = Refusal::credentials;
    a.error = op + ": the camera refused the credentials (HTTP " + std::to_string(http_status) + ")";
    return a;
  }
  if (http_status < 200 || http_status > 299) {
    a.refusal = Refusal::http_status;
    a.error = op + ": the camera answered HTTP " + std::to_string(http_status) +
              (http_status >= 300 && http_status < 400 ? " (a redirect; set the device URL to where it points)" : "");
    return a;
  }
  // Comes after the status checks, so an HTML page sent with a 500 is reported as HTTP 500 and not
  // as bad XML.
  if (!parsed) {
    a.refusal = Refusal::unreadable;
    a.error = op + ": " + (body.empty() ? std::string("the reply is empty") : why);
    return a;
  }
  return a;
}

} // namespace quar_onvif
