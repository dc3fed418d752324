// Replies through libxml2's tree. Texts are read from text and CDATA nodes
// only (entity references are never expanded), a document type declaration
// is refused (SOAP messages carry none), and nothing is fetched.
#include "onvif/soap_reply.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "onvif/soap_request.h"
#include "onvif/xml_ready.h"

namespace quar_onvif {

namespace {

// Turns reply text into a libxml2 tree owned by Reply, and reads typed values out of it.
// Reply::parse must succeed first; it sets body(), a pointer into that tree which lives no longer
// than the Reply. Each read_ function for a given response first checks that body() is the element
// it expects, then walks down with the small helpers here, and either fills its output and returns
// true or puts the cause in why. read_fault and reply_is only test or extract and give no cause.
bool is(const xmlNode *node, const char *ns, const char *name)
{
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         std::strcmp(reinterpret_cast<const char *>(node->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// An element without a namespace (SOAP 1.1 fault parts).
bool is_plain(const xmlNode *node, const char *name)
{
  return node && node->type == XML_ELEMENT_NODE && !node->ns &&
         std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// Steps over the white space and comments that may stand between elements.
xmlNode *first_element(xmlNode *node)
{
  for (xmlNode *c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE)
      return c;
  return nullptr;
}

// A null node gives null, so lookups can be nested without checks: if any step of a path is
// missing, the whole path ends as null, and text_of turns that into "".
xmlNode *child(xmlNode *node, const char *ns, const char *name)
{
  for (xmlNode *c = node ? node->children : nullptr; c; c = c->next)
    if (is(c, ns, name))
      return c;
  return nullptr;
}

xmlNode *plain_child(xmlNode *node, const char *name)
{
  for (xmlNode *c = node ? node->children : nullptr; c; c = c->next)
    if (is_plain(c, name))
      return c;
  return nullptr;
}

// Text that is all white space becomes "", which the readers treat like a missing value.
std::string trim(std::string s)
{
  const char *space = " \t\r\n";
  const size_t a = s.find_first_not_of(space);
  if (a == std::string::npos)
    return "";
  const size_t b = s.find_last_not_of(space);
  return s.substr(a, b - a + 1);
}

// The element's own text (text and CDATA children), trimmed.
std::string text_of(const xmlNode *node)
{
  std::string text;
  for (const xmlNode *c = node ? node->children : nullptr; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      text += reinterpret_cast<const char *>(c->content);
  return trim(text);
}

// Matches attributes without a namespace prefix only. An absent attribute gives nullopt, a present
// but blank one "".
std::optional<std::string> attribute(const xmlNode *node, const char *name)
{
  // The cast below works because libxml2's xmlAttr begins with the same fields as xmlNode,
  // children among them, and text_of uses no others of the node it is given.
  for (const xmlAttr *a = node ? node->properties : nullptr; a; a = a->next)
    if (!a->ns && std::strcmp(reinterpret_cast<const char *>(a->name), name) == 0)
      return text_of(reinterpret_cast<const xmlNode *>(a));
  return std::nullopt;
}

// "s:Sender" gives "Sender". The sender picks its prefixes freely, so they cannot be compared.
std::string local_part(const std::string &qname)
{
  const size_t colon = qname.rfind(':');
  return colon == std::string::npos ? qname : qname.substr(colon + 1);
}

// Reads the whole text as one finite number; from_chars ignores the locale, so '.' is the decimal
// point on every host.
bool number(const std::string &text, double &out)
{
  if (text.empty())
    return false;
  const char *begin = text.data();
  const char *end = begin + text.size();
  // from_chars does not accept a leading '+', which XML Schema numbers may have.
  if (*begin == '+')
    ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // ptr == end refuses "0.5x"; isfinite refuses "inf" and "nan", which from_chars reads as
  // numbers.
  return ec == std::errc() && ptr == end && std::isfinite(out);
}

// An absent element gives empty text and so false. out may already hold a value that is out of
// range, so use it only after true.
bool integer(const xmlNode *parent, const char *name, int lo, int hi, int &out)
{
  const std::string text = text_of(child(const_cast<xmlNode *>(parent), ns::schema, name));
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && out >= lo && out <= hi;
}

// "the reply is not a NAME" with what it is instead.
bool not_the(const Reply &reply, const char *name, std::string &why)
{
  const xmlNode *body = reply.body();
  why = std::string("the reply is not a ") + name + " (it is " +
        (body ? reinterpret_cast<const char *>(body->name) : "empty") + ")";
  // The constant false lets a reader end with "return not_the(...)".
  return false;
}

} // namespace

void Reply::DocFree::operator()(_xmlDoc *doc) const { xmlFreeDoc(doc); }

Reply::Reply() = default;
Reply::~Reply() = default;
// Moving doc_ hands over the tree without relocating its nodes, so the body_ taken along stays
// valid in the new owner.
Reply::Reply(Reply &&) noexcept = default;
Reply &Reply::operator=(Reply &&) noexcept = default;

// On failure doc_ and body_ are both null, also when an earlier parse had succeeded; on success
// body_ is never null.
bool Reply::parse(const std::string &text, std::string &why)
{
  xml_ready();
  doc_.reset();
  body_ = nullptr;
  // The limit also keeps the size within the int that xmlCtxtReadMemory takes.
  if (text.size() > kMaxReplyBytes) {
    why = "the reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    return false;
  }
  xmlParserCtxt *ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    why = "out of memory";
    return false;
  }
  xmlDoc *doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), "reply", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    // The error belongs to the parser context, so its text is copied into why before the context
    // is freed.
    const xmlError *e = xmlCtxtGetLastError(ctxt);
    std::string what = e && e->message ? trim(e->message) : "unreadable";
    why = "the reply is not XML: " + what + (e ? " (line " + std::to_string(e->line) + ")" : "");
    xmlFreeParserCtxt(ctxt);
    return false;
  }
  xmlFreeParserCtxt(ctxt);
  doc_.reset(doc);
  if (doc->intSubset || doc->extSubset) {
    why = "the reply carries a document type declaration";
    doc_.reset();
    return false;
  }
  xmlNode *root = xmlDocGetRootElement(doc);
  // The envelope's namespace also selects the Body looked for below, so a SOAP 1.2 envelope with a
  // 1.1 Body is refused.
  const char *soap = is(root, ns::soap, "Envelope") ? ns::soap : is(root, ns::soap11, "Envelope") ? ns::soap11 : nullptr;
  if (!soap) {
    why = "the reply is not a SOAP envelope";
    doc_.reset();
    return false;
  }
  xmlNode *body = child(root, soap, "Body");
  if (!body) {
    why = "the reply has no SOAP Body";
    doc_.reset();
    return false;
  }
  body_ = first_element(body);
  if (!body_) {
    why = "the reply's SOAP Body is empty";
    doc_.reset();
    return false;
  }
  return true;
}

// SOAP 1.2 fault parts are looked up in the envelope's namespace, SOAP 1.1 parts without one.
std::optional<Fault> read_fault(const Reply &reply)
{
  xmlNode *f = reply.body();
  Fault fault;
  if (is(f, ns::soap, "Fault")) {
    xmlNode *code = child(f, ns::soap, "Code");
    fault.code = local_part(text_of(child(code, ns::soap, "Value")));
    // Subcodes nest, so each round goes one level deeper: Sender holding InvalidArgVal holding
    // NoProfile gives subcodes {InvalidArgVal, NoProfile} and subcode NoProfile.
    for (xmlNode *sub = child(code, ns::soap, "Subcode"); sub; sub = child(sub, ns::soap, "Subcode")) {
      fault.subcodes.push_back(local_part(text_of(child(sub, ns::soap, "Value"))));
      fault.subcode = fault.subcodes.back();
    }
    fault.reason = text_of(child(child(f, ns::soap, "Reason"), ns::soap, "Text"));
    return fault;
  }
  if (is(f, ns::soap11, "Fault")) {
    fault.code = local_part(text_of(plain_child(f, "faultcode")));
    fault.reason = text_of(plain_child(f, "faultstring"));
    return fault;
  }
  return std::nullopt;
}

bool fault_is_not_authorized(const Fault &fault)
{
  // Every level is searched, since a camera may put a more specific subcode beneath NotAuthorized.
  for (const std::string &s : fault.subcodes)
    if (s == "NotAuthorized" || s == "FailedAuthentication" || s == "InvalidSecurityToken")
      return true;
  // A SOAP 1.1 fault has no subcodes here; its faultcode is the one place the cause can stand.
  return fault.code == "FailedAuthentication" || fault.code == "NotAuthorized";
}

bool fault_is_clock_skew(const Fault &fault)
{
  for (const std::string &s : fault.subcodes)
    if (s == "MessageExpired")
      return true;
  return fault.code == "MessageExpired";
}

bool read_system_time(const Reply &reply, int64_t &utc_ms, std::string &why)
{
  xmlNode *r = reply.body();
  if (!is(r, ns::device, "GetSystemDateAndTimeResponse"))
    return not_the(reply, "GetSystemDateAndTimeResponse", why);
  xmlNode *utc = child(child(r, ns::device, "SystemDateAndTime"), ns::schema, "UTCDateTime");
  // A reply with local time alone is refused, as the offset needs UTC.
  if (!utc) {
    why = "the camera gives no UTC date and time";
    return false;
  }
  xmlNode *date = child(utc, ns::schema, "Date");
  xmlNode *time = child(utc, ns::schema, "Time");
  struct tm tm {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Second 60 is let in for a leap second; timegm carries 23:59:60 over to 00:00:00 of the next
  // day.
  if (!integer(date, "Year", 1970, 9999, year) || !integer(date, "Month", 1, 12, month) ||
      !integer(date, "Day", 1, 31, day) || !integer(time, "Hour", 0, 23, hour) ||
      !integer(time, "Minute", 0, 59, minute) || !integer(time, "Second", 0, 60, second)) {
    why = "the camera's UTC date and time is incomplete or out of range";
    return false;
  }
  // struct tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift them by the host's time zone.
  utc_ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  return true;
}

bool read_services(const Reply &reply, std::map<std::string, std::string> &xaddrs, std::string &why)
{
  xmlNode *r = reply.body();
  if (!is(r, ns::device, "GetServicesResponse"))
    return not_the(reply, "GetServicesResponse", why);
  xaddrs.clear();
  for (xmlNode *c = r->children; c; c = c->next)
    if (is(c, ns::device, "Service")) {
      const std::string space = text_of(child(c, ns::device, "Namespace"));
      const std::string xaddr = text_of(child(c, ns::device, "XAddr"));
      // Incomplete entries are passed over, and emplace keeps the first address when a namespace
      // comes twice.
      if (!space.empty() && !xaddr.empty())
        xaddrs.emplace(space, xaddr);
    }
  return true;
}

// A missing service is no failure here: its address comes back empty and find_services decides
// what that means.
bool read_capabilities(const Reply &reply, std::string &media_xaddr, std::string &ptz_xaddr, std::string &why)
{
  xmlNode *r = reply.body();
  if (!is(r, ns::device, "GetCapabilitiesResponse"))
    return not_the(reply, "GetCapabilitiesResponse", why);
  xmlNode *caps = child(r, ns::device, "Capabilities");
  media_xaddr = text_of(child(child(caps, ns::schema, "Media"), ns::schema, "XAddr"));
  ptz_xaddr = text_of(child(child(caps, ns::schema, "PTZ"), ns::schema, "XAddr"));
  return true;
}

bool read_profiles(const Reply &reply, std::vector<ProfileInfo> &profiles, std::string &why)
{
  xmlNode *r = reply.body();
  if (!is(r, ns::media, "GetProfilesResponse"))
    return not_the(reply, "GetProfilesResponse", why);
  profiles.clear();
  // Profiles without a token or PTZ configuration are listed too; find_profile chooses among them
  // and reports their total.
  for (xmlNode *c = r->children; c; c = c->next)
    if (is(c, ns::media, "Profiles")) {
      ProfileInfo p;
      p.token = attribute(c, "token").value_or("");
      p.has_ptz = child(c, ns::schema, "PTZConfiguration") != nullptr;
      profiles.push_back(std::move(p));
    }
  return true;
}

bool read_ptz_status(const Reply &reply, PtzStatus &status, std::string &why)
{
  xmlNode *r = reply.body();
  if (!is(r, ns::ptz, "GetStatusResponse"))
    return not_the(reply, "GetStatusResponse", why);
  xmlNode *s = child(r, ns::ptz, "PTZStatus");
  xmlNode *position = child(s, ns::schema, "Position");
  xmlNode *pan_tilt = child(position, ns::schema, "PanTilt");
  xmlNode *zoom = child(position, ns::schema, "Zoom");
  // Filled apart from status, so a failure halfway leaves the caller's value untouched.
  PtzStatus got;
  // Pan and tilt are required, while a camera without a Zoom element passes and its zoom stays 0.
  if (!pan_tilt || !number(attribute(pan_tilt, "x").value_or(""), got.position.pan) ||
      !number(attribute(pan_tilt, "y").value_or(""), got.position.tilt)) {
    why = "the status gives no pan/tilt position";
    return false;
  }
  if (zoom && !number(attribute(zoom, "x").value_or(""), got.position.zoom)) {
    why = "the status gives an unreadable zoom";
    return false;
  }
  // Only the text MOVING counts as motion, so a reply without MoveStatus, or with UNKNOWN in it,
  // reads as idle.
  xmlNode *move = child(s, ns::schema, "MoveStatus");
  got.idle = text_of(child(move, ns::schema, "PanTilt")) != "MOVING" &&
             text_of(child(move, ns::schema, "Zoom")) != "MOVING";
  status = got;
  return true;
}

// Judges the element's name alone; its content is not looked at.
bool reply_is(const Reply &reply, const char *ns, const char *name) { return is(reply.body(), ns, name); }

} // namespace quar_onvif
