// Building requests: the WS-Security digest against known values, each
// operation's envelope read back with libxml2's XPath (namespaces bound
// here, independently of the builder), outside text escaped.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "onvif/soap_request.h"
#include "onvif/ws_security.h"

using namespace quar_onvif;

namespace {

std::string decode64(const std::string &text)
{
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : text) {
    const size_t i = alphabet.find(c);
    if (i == std::string::npos)
      break;
    value = (value << 6) | static_cast<int>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

TEST(OnvifDigest, KnownValues)
{
  struct Case {
    std::string nonce_base64, created, password, digest;
  } cases[] = {
      // A digest as cameras compute it: a known nonce, time and password.
      {"LKqI6G/AikKCQrN0zqZFlg==", "2010-09-16T07:50:45Z", "userpassword", "tuOSpGlFlIXsozq4HFNeeGeFLEI="},
      // Bytes 0..15, a password with XML's special characters (digested as is).
      {"AAECAwQFBgcICQoLDA0ODw==", "2027-01-02T21:14:20Z", "s3cret&<pw>", "4X62g3yQvxIGCHtv9udh1XAUiPs="},
  };
  for (const Case &c : cases) {
    const std::string nonce = decode64(c.nonce_base64);
    EXPECT_EQ(base64_encode(nonce), c.nonce_base64);
    EXPECT_EQ(password_digest(nonce, c.created, c.password), c.digest) << c.created;
  }
}

TEST(OnvifDigest, TokenCreatedFromTheGivenTime)
{
  std::string nonce;
  for (int i = 0; i < 16; ++i)
    nonce.push_back(static_cast<char>(i));
  // 2027-01-02T21:14:20Z, the milliseconds dropped.
  const UsernameToken t = make_username_token("admin", "s3cret&<pw>", nonce, 1798924460'789LL);
  EXPECT_EQ(t.created, "2027-01-02T21:14:20Z");
  EXPECT_EQ(t.username, "admin");
  EXPECT_EQ(t.nonce_base64, "AAECAwQFBgcICQoLDA0ODw==");
  EXPECT_EQ(t.password_digest, "4X62g3yQvxIGCHtv9udh1XAUiPs=");
  EXPECT_EQ(created_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(random_nonce(16).size(), 16u);
  EXPECT_NE(random_nonce(16), random_nonce(16));
}

// An envelope parsed for XPath questions with the usual prefixes.
class Parsed {
 public:
  explicit Parsed(const std::string &xml)
      : doc_(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "request", nullptr, XML_PARSE_NONET),
             xmlFreeDoc)
  {
    if (!doc_)
      return;
    ctx_.reset(xmlXPathNewContext(doc_.get()));
    const std::pair<const char *, const char *> prefixes[] = {
        {"s", ns::soap}, {"tds", ns::device}, {"trt", ns::media}, {"tptz", ns::ptz},
        {"tt", ns::schema}, {"wsse", ns::wsse}, {"wsu", ns::wsu}};
    for (auto [prefix, href] : prefixes)
      xmlXPathRegisterNs(ctx_.get(), reinterpret_cast<const xmlChar *>(prefix), reinterpret_cast<const xmlChar *>(href));
  }
  bool ok() const { return doc_ != nullptr; }
  // The string value of an XPath expression ("" when nothing matches).
  std::string value(const std::string &path) const
  {
    std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> r(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(("string(" + path + ")").c_str()), ctx_.get()),
        xmlXPathFreeObject);
    return r && r->stringval ? reinterpret_cast<const char *>(r->stringval) : "";
  }
  double count(const std::string &path) const { return std::stod(value("count(" + path + ")")); }

 private:
  struct CtxFree {
    void operator()(xmlXPathContext *c) const { xmlXPathFreeContext(c); }
  };
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
  std::unique_ptr<xmlXPathContext, CtxFree> ctx_;
};

TEST(OnvifRequest, EachOperationsBody)
{
  Request base;
  base.profile_token = "profile_ptz";
  base.preset_token = "7";
  base.position = {0.25, -1, 0.5};
  struct Case {
    Operation operation;
    const char *element;                                   // the body's element, with its prefix
    std::vector<std::pair<std::string, std::string>> want; // XPath under it -> value
  } cases[] = {
      {Operation::get_system_date_and_time, "tds:GetSystemDateAndTime", {}},
      {Operation::get_services, "tds:GetServices", {{"tds:IncludeCapability", "false"}}},
      {Operation::get_capabilities, "tds:GetCapabilities", {{"tds:Category", "All"}}},
      {Operation::get_profiles, "trt:GetProfiles", {}},
      {Operation::absolute_move,
       "tptz:AbsoluteMove",
       {{"tptz:ProfileToken", "profile_ptz"},
        {"tptz:Position/tt:PanTilt/@x", "0.25"},
        {"tptz:Position/tt:PanTilt/@y", "-1"},
        {"tptz:Position/tt:PanTilt/@space", "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace"},
        {"tptz:Position/tt:Zoom/@x", "0.5"},
        {"tptz:Position/tt:Zoom/@space", "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace"}}},
      {Operation::get_status, "tptz:GetStatus", {{"tptz:ProfileToken", "profile_ptz"}}},
      {Operation::goto_preset, "tptz:GotoPreset", {{"tptz:ProfileToken", "profile_ptz"}, {"tptz:PresetToken", "7"}}},
      {Operation::goto_home_position, "tptz:GotoHomePosition", {{"tptz:ProfileToken", "profile_ptz"}}},
      {Operation::stop, "tptz:Stop", {{"tptz:ProfileToken", "profile_ptz"}, {"tptz:PanTilt", "true"}, {"tptz:Zoom", "true"}}},
  };
  for (const Case &c : cases) {
    Request r = base;
    r.operation = c.operation;
    const Parsed p(build_request(r, nullptr));
    ASSERT_TRUE(p.ok()) << c.element;
    const std::string op = "/s:Envelope/s:Body/" + std::string(c.element);
    EXPECT_EQ(p.count(op), 1) << c.element;
    EXPECT_EQ(p.count("/s:Envelope/s:Body/*"), 1) << c.element;
    EXPECT_EQ(p.count("//wsse:Security"), 0) << c.element;
    for (const auto &[path, value] : c.want)
      EXPECT_EQ(p.value(op + "/" + path), value) << c.element << " " << path;
    EXPECT_EQ(operation_action(c.operation),
              std::string(operation_namespace(c.operation)) + "/" + (std::strchr(c.element, ':') + 1));
  }
}

TEST(OnvifRequest, SecurityHeaderCarriesTheToken)
{
  UsernameToken t{"admin", "DIGEST=", "Tk9OQ0U=", "2027-01-02T21:14:20Z"};
  Request r;
  r.operation = Operation::get_profiles;
  const Parsed p(build_request(r, &t));
  ASSERT_TRUE(p.ok());
  const std::string u = "/s:Envelope/s:Header/wsse:Security/wsse:UsernameToken/";
  EXPECT_EQ(p.value(u + "wsse:Username"), "admin");
  EXPECT_EQ(p.value(u + "wsse:Password"), "DIGEST=");
  EXPECT_EQ(p.value(u + "wsse:Password/@Type"),
            "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest");
  EXPECT_EQ(p.value(u + "wsse:Nonce"), "Tk9OQ0U=");
  EXPECT_EQ(p.value(u + "wsse:Nonce/@EncodingType"),
            "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary");
  EXPECT_EQ(p.value(u + "wsu:Created"), "2027-01-02T21:14:20Z");
  EXPECT_EQ(p.value("/s:Envelope/s:Header/wsse:Security/@s:mustUnderstand"), "true");
}

TEST(OnvifRequest, OutsideTextIsEscapedNotMarkup)
{
  // A token and a user name that would be markup if pasted into the text.
  const std::string hostile = "a</tptz:ProfileToken><tptz:Evil/>&amp;\"'";
  Request r;
  r.operation = Operation::goto_preset;
  r.profile_token = hostile;
  r.preset_token = "]]><x/>";
  UsernameToken t{"user<&>\"", "d", "n", "c"};
  const Parsed p(build_request(r, &t));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value("/s:Envelope/s:Body/tptz:GotoPreset/tptz:ProfileToken"), hostile);
  EXPECT_EQ(p.value("/s:Envelope/s:Body/tptz:GotoPreset/tptz:PresetToken"), "]]><x/>");
  EXPECT_EQ(p.count("//tptz:Evil"), 0);
  EXPECT_EQ(p.count("//x"), 0);
  EXPECT_EQ(p.value("//wsse:Username"), "user<&>\"");
}

} // namespace
