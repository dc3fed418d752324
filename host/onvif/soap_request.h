// SOAP 1.2 requests of the device, media and PTZ services, built as XML
// documents (every outside text escaped by the XML library).
#ifndef QUAR_HOST_ONVIF_SOAP_REQUEST_H
#define QUAR_HOST_ONVIF_SOAP_REQUEST_H

#include <string>

#include "quar/api.h"

#include "onvif/ptz_types.h"
#include "onvif/ws_security.h"

namespace quar_onvif {

namespace ns {
inline constexpr const char *soap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char *soap11 = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char *device = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char *media = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char *ptz = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr const char *schema = "http://www.onvif.org/ver10/schema";
inline constexpr const char *error = "http://www.onvif.org/ver10/error";
inline constexpr const char *wsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char *wsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
} // namespace ns

enum class Operation {
  get_system_date_and_time,
  get_services,
  get_capabilities,
  get_profiles,
  absolute_move,
  get_status,
  goto_preset,
  goto_home_position,
  stop,
};

struct Request {
  Operation operation = Operation::get_system_date_and_time;
  std::string profile_token; // PTZ calls
  PtzPosition position;      // absolute_move
  std::string preset_token;  // goto_preset
};

// The operation's element name ("AbsoluteMove").
QUAR_API const char *operation_name(Operation operation);

// The namespace of the service that answers the operation.
QUAR_API const char *operation_namespace(Operation operation);

// The SOAP action: namespace + "/" + name.
QUAR_API std::string operation_action(Operation operation);

// The whole envelope; token, when not null, goes into the Security header.
QUAR_API std::string build_request(const Request &request, const UsernameToken *token);

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_SOAP_REQUEST_H
