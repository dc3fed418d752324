// Reading the cameras' SOAP replies: parsed with libxml2 (no network, no
// entity expansion, no DTD), elements matched by namespace and local name.
#ifndef QUAR_HOST_ONVIF_SOAP_REPLY_H
#define QUAR_HOST_ONVIF_SOAP_REPLY_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quar/api.h"

#include "onvif/ptz_types.h"

struct _xmlDoc;
struct _xmlNode;

namespace quar_onvif {

// A reply larger than this is refused unread.
constexpr size_t kMaxReplyBytes = 1u << 20;

// A parsed envelope. body() is the first element child of its Body.
class QUAR_API Reply {
 public:
  Reply();
  ~Reply();
  Reply(Reply &&) noexcept;
  Reply &operator=(Reply &&) noexcept;
  // False with why ("not XML: ...", "no SOAP Body") when text is not an envelope.
  bool parse(const std::string &text, std::string &why);
  _xmlNode *body() const { return body_; }

 private:
  struct DocFree {
    void operator()(_xmlDoc *doc) const;
  };
  std::unique_ptr<_xmlDoc, DocFree> doc_;
  _xmlNode *body_ = nullptr;
};

struct Fault {
  std::string code;    // "Sender", "Receiver" (SOAP 1.1: "Client", ...), without its prefix
  std::string subcode; // the innermost subcode's local name ("NotAuthorized", "MessageExpired")
  std::vector<std::string> subcodes; // every subcode's local name, outermost first
  std::string reason;  // the first Reason/Text (SOAP 1.1: faultstring)
};

// The fault the reply holds, SOAP 1.2 or 1.1.
QUAR_API std::optional<Fault> read_fault(const Reply &reply);

// True when the fault says the credentials were refused.
QUAR_API bool fault_is_not_authorized(const Fault &fault);
// True when the fault says the request's time was outside the camera's window.
QUAR_API bool fault_is_clock_skew(const Fault &fault);

// The camera's UTC clock from a GetSystemDateAndTimeResponse, in ms since 1970.
QUAR_API bool read_system_time(const Reply &reply, int64_t &utc_ms, std::string &why);

// Service addresses by namespace from a GetServicesResponse.
QUAR_API bool read_services(const Reply &reply, std::map<std::string, std::string> &xaddrs, std::string &why);

// The media and PTZ addresses from a GetCapabilitiesResponse (empty when absent).
QUAR_API bool read_capabilities(const Reply &reply, std::string &media_xaddr, std::string &ptz_xaddr,
                                std::string &why);

struct ProfileInfo {
  std::string token;
  bool has_ptz = false;
};

// The profiles of a GetProfilesResponse, in order.
QUAR_API bool read_profiles(const Reply &reply, std::vector<ProfileInfo> &profiles, std::string &why);

// Position and move state from a GetStatusResponse.
QUAR_API bool read_ptz_status(const Reply &reply, PtzStatus &status, std::string &why);

// True when the body is the expected namespace:name element (an empty
// response such as AbsoluteMoveResponse).
QUAR_API bool reply_is(const Reply &reply, const char *ns, const char *name);

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_SOAP_REPLY_H
