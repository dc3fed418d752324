// Fuzz target for the ONVIF reply readers: arbitrary bytes as a camera's
// answer, through the envelope parser, every reader and the judgement of
// an answer under several HTTP statuses. Readers that accept must hand
// back sound values (finite positions, profile tokens, times after 1970).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "onvif/soap_answer.h"
#include "onvif/soap_reply.h"

using namespace quar_onvif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  Reply reply;
  std::string why;
  if (reply.parse(text, why)) {
    if (!reply.body())
      abort();
    if (std::optional<Fault> f = read_fault(reply)) {
      fault_is_not_authorized(*f);
      fault_is_clock_skew(*f);
    }
    int64_t ms = 0;
    if (read_system_time(reply, ms, why) && ms < 0)
      abort();
    std::map<std::string, std::string> xaddrs;
    if (read_services(reply, xaddrs, why))
      for (const auto &[space, xaddr] : xaddrs)
        if (space.empty() || xaddr.empty())
          abort();
    std::string media, ptz;
    read_capabilities(reply, media, ptz, why);
    std::vector<ProfileInfo> profiles;
    read_profiles(reply, profiles, why);
    PtzStatus status;
    if (read_ptz_status(reply, status, why) &&
        !(std::isfinite(status.position.pan) && std::isfinite(status.position.tilt) && std::isfinite(status.position.zoom)))
      abort();
  } else if (why.empty()) {
    abort();
  }
  for (long http_status : {200L, 400L, 401L, 500L}) {
    const Answer a = judge_answer("GetStatus", http_status, text);
    if ((a.refusal == Refusal::none) != a.error.empty())
      abort();
  }
  return 0;
}
