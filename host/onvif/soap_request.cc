// Request envelopes through libxml2's tree: names and namespaces fixed here,
// every token, user name and number set as escaped text or attribute value.
#include "onvif/soap_request.h"

#include <libxml/tree.h>

#include <charconv>
#include <memory>

#include "onvif/xml_ready.h"

namespace quar_onvif {

namespace {

// Turns a Request into the text of a SOAP envelope. build_request makes the document, adds a
// Header through add_security when a token is given, and has add_body write the operation's own
// element, whose name and namespace come from the two lookup functions. Nodes are linked into the
// tree as they are made, so freeing the document frees them too. Texts go in through
// xmlNewTextChild or xmlNewProp, which take them as plain text; xmlNewChild reads its content as
// markup with entity references, so here it is only given null content.
const xmlChar *x(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

// std::to_chars writes the shortest text that reads back as the same double and ignores the
// locale, so 0.5 is "0.5" even where the decimal sign is a comma.
std::string number_text(double value)
{
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : "0";
}

constexpr const char *kPanTiltSpace = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
constexpr const char *kZoomSpace = "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
constexpr const char *kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char *kBase64Binary =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

struct DocFree {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

void add_security(xmlNode *header, xmlNs *soap, const UsernameToken &token)
{
  // A null namespace makes the child inherit its parent's, here the SOAP one. The element must
  // exist before xmlNewNs can declare wsse on it, so xmlSetNs moves it there afterwards.
  xmlNode *security = xmlNewChild(header, nullptr, x("Security"), nullptr);
  xmlNs *wsse = xmlNewNs(security, x(ns::wsse), x("wsse"));
  xmlNs *wsu = xmlNewNs(security, x(ns::wsu), x("wsu"));
  xmlSetNs(security, wsse);
  // The attribute belongs to the SOAP namespace, not to wsse. It obliges a receiver that cannot
  // process this header to answer with a fault instead of ignoring it.
  xmlSetNsProp(security, soap, x("mustUnderstand"), x("true"));
  xmlNode *user_token = xmlNewChild(security, wsse, x("UsernameToken"), nullptr);
  xmlNewTextChild(user_token, wsse, x("Username"), x(token.username.c_str()));
  xmlNode *password = xmlNewTextChild(user_token, wsse, x("Password"), x(token.password_digest.c_str()));
  xmlNewProp(password, x("Type"), x(kPasswordDigest));
  xmlNode *nonce = xmlNewTextChild(user_token, wsse, x("Nonce"), x(token.nonce_base64.c_str()));
  xmlNewProp(nonce, x("EncodingType"), x(kBase64Binary));
  // Created is in the wsu namespace, unlike its siblings. It must be the very text that went into
  // the digest, because the receiver computes the digest again from it.
  xmlNewTextChild(user_token, wsu, x("Created"), x(token.created.c_str()));
}

void add_body(xmlNode *body, const Request &r)
{
  xmlNode *op = xmlNewChild(body, nullptr, x(operation_name(r.operation)), nullptr);
  // A null prefix declares the default namespace, so the operation and the children made with own
  // are written without a prefix.
  xmlNs *own = xmlNewNs(op, x(operation_namespace(r.operation)), nullptr);
  xmlSetNs(op, own);
  // The value passes as a C string, so it ends at its first zero byte; an empty one still gives
  // the element.
  auto text = [&](const char *name, const std::string &value) {
    xmlNewTextChild(op, own, x(name), x(value.c_str()));
  };
  switch (r.operation) {
  case Operation::get_system_date_and_time:
  case Operation::get_profiles:
    break;
  case Operation::get_services:
    text("IncludeCapability", "false");
    break;
  case Operation::get_capabilities:
    text("Category", "All");
    break;
  case Operation::absolute_move: {
    text("ProfileToken", r.profile_token);
    xmlNode *position = xmlNewChild(op, own, x("Position"), nullptr);
    // Position itself stays in the PTZ namespace, while PanTilt and Zoom belong to the schema's,
    // which is why tt is declared here and used for those two.
    xmlNs *tt = xmlNewNs(position, x(ns::schema), x("tt"));
    xmlNode *pan_tilt = xmlNewChild(position, tt, x("PanTilt"), nullptr);
    // The temporary string lives until the end of the statement, which is enough because
    // xmlNewProp copies the value.
    xmlNewProp(pan_tilt, x("x"), x(number_text(r.position.pan).c_str()));
    xmlNewProp(pan_tilt, x("y"), x(number_text(r.position.tilt).c_str()));
    xmlNewProp(pan_tilt, x("space"), x(kPanTiltSpace));
    xmlNode *zoom = xmlNewChild(position, tt, x("Zoom"), nullptr);
    xmlNewProp(zoom, x("x"), x(number_text(r.position.zoom).c_str()));
    xmlNewProp(zoom, x("space"), x(kZoomSpace));
    break;
  }
  case Operation::get_status:
  case Operation::goto_home_position:
    text("ProfileToken", r.profile_token);
    break;
  case Operation::goto_preset:
    text("ProfileToken", r.profile_token);
    text("PresetToken", r.preset_token);
    break;
  case Operation::stop:
    text("ProfileToken", r.profile_token);
    text("PanTilt", "true");
    text("Zoom", "true");
    break;
  }
}

} // namespace

// The switch has no default, so a compiler that checks enum switches can point at an operation
// without a name. The empty text is for values outside the enum.
const char *operation_name(Operation operation)
{
  switch (operation) {
  case Operation::get_system_date_and_time:
    return "GetSystemDateAndTime";
  case Operation::get_services:
    return "GetServices";
  case Operation::get_capabilities:
    return "GetCapabilities";
  case Operation::get_profiles:
    return "GetProfiles";
  case Operation::absolute_move:
    return "AbsoluteMove";
  case Operation::get_status:
    return "GetStatus";
  case Operation::goto_preset:
    return "GotoPreset";
  case Operation::goto_home_position:
    return "GotoHomePosition";
  case Operation::stop:
    return "Stop";
  }
  return "";
}

// PTZ is the default: a new operation of another service needs its own case here, or it goes out
// under the PTZ namespace without any warning.
const char *operation_namespace(Operation operation)
{
  switch (operation) {
  case Operation::get_system_date_and_time:
  case Operation::get_services:
  case Operation::get_capabilities:
    return ns::device;
  case Operation::get_profiles:
    return ns::media;
  default:
    return ns::ptz;
  }
}

std::string operation_action(Operation operation)
{
  return std::string(operation_namespace(operation)) + "/" + operation_name(operation);
}

// Gives an empty string when the document cannot be made or written out. A null token leaves out
// the whole Header, not just its content.
std::string build_request(const Request &request, const UsernameToken *token)
{
  xml_ready();
  std::unique_ptr<xmlDoc, DocFree> doc(xmlNewDoc(x("1.0")));
  if (!doc)
    return "";
  // The namespace needs a node to be declared on, so the envelope starts without one and is put
  // into it next. Once it is the root, the document owns it.
  xmlNode *envelope = xmlNewNode(nullptr, x("Envelope"));
  xmlNs *soap = xmlNewNs(envelope, x(ns::soap), x("s"));
  xmlSetNs(envelope, soap);
  xmlDocSetRootElement(doc.get(), envelope);
  if (token) {
    xmlNode *header = xmlNewChild(envelope, soap, x("Header"), nullptr);
    add_security(header, soap, *token);
  }
  xmlNode *body = xmlNewChild(envelope, soap, x("Body"), nullptr);
  add_body(body, request);
  xmlChar *out = nullptr;
  int size = 0;
  // The buffer is libxml2's and is copied before xmlFree. If the dump fails, out stays null and
  // the result is empty.
  xmlDocDumpMemoryEnc(doc.get(), &out, &size, "UTF-8");
  std::string text = out ? std::string(reinterpret_cast<const char *>(out), static_cast<size_t>(size)) : "";
  xmlFree(out);
  return text;
}

} // namespace quar_onvif
