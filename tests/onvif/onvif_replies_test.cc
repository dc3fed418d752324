// Reading replies: each reader over a table of envelopes (prefixes chosen
// by the camera, not by us; SOAP 1.1 faults; look-alike elements in other
// namespaces), and what an HTTP answer means for a call.
#include <gtest/gtest.h>

#include <string>

#include "onvif/soap_answer.h"
#include "onvif/soap_reply.h"

using namespace quar_onvif;

namespace {

// Puts body unescaped into an Envelope with fixed prefixes: e is the namespace given in soap, SOAP
// 1.2 by default, and d, m, p, t and ter are ONVIF's. The bodies in the tests rely on these
// declarations, so a prefix dropped or renamed here leaves their elements without the namespace
// the readers look for.
std::string envelope(const std::string &body, const std::string &soap = "http://www.w3.org/2003/05/soap-envelope")
{
  return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"" + soap +
         "\" xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\""
         " xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:t=\"http://www.onvif.org/ver10/schema\""
         " xmlns:ter=\"http://www.onvif.org/ver10/error\"><e:Header/><e:Body>" +
         body + "</e:Body></e:Envelope>";
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed parse is
// recorded with its text, and the caller still gets the Reply and goes on.
Reply parsed(const std::string &text)
{
  Reply r;
  std::string why;
  EXPECT_TRUE(r.parse(text, why)) << why << "\n" << text;
  return r;
}

// Must be placed in envelope(), which declares the e prefix. subcodes goes in raw after the Code's
// Value, so a case can nest one Subcode in another or pass none; reason is raw too, which lets a
// case use CDATA.
std::string fault12(const std::string &code, const std::string &subcodes, const std::string &reason)
{
  return "<e:Fault><e:Code><e:Value>e:" + code + "</e:Value>" + subcodes + "</e:Code><e:Reason><e:Text xml:lang=\"en\">" +
         reason + "</e:Text></e:Reason></e:Fault>";
}

TEST(OnvifReply, RefusesWhatIsNoEnvelope)
{
  // why is a fragment of the expected message, so a case also pins which check refused the text.
  // The DOCTYPE case cuts 21 characters, the length of the XML declaration that envelope() writes,
  // because a declaration may stand only at the very start of a document. The last case is one
  // byte over kMaxReplyBytes; blanks are no XML either, so "larger than" shows that the size is
  // judged first.
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "not XML"},
      {"<html><body>Login</body></html>", "not a SOAP envelope"},
      {"<e:Envelope xmlns:e=\"urn:other\"><e:Body><x/></e:Body></e:Envelope>", "not a SOAP envelope"},
      {"<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"/>", "no SOAP Body"},
      {envelope(""), "Body is empty"},
      {envelope("<d:GetServicesResponse>"), "not XML"},
      {"<!DOCTYPE e [<!ENTITY a \"aaaa\">]>" + envelope("<d:GetServicesResponse/>").substr(21), "document type"},
      {std::string(kMaxReplyBytes + 1, ' '), "larger than"},
  };
  for (const Case &c : cases) {
    Reply r;
    std::string why;
    EXPECT_FALSE(r.parse(c.text, why)) << c.text.substr(0, 80);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(r.body(), nullptr);
  }
}

TEST(OnvifReply, Faults)
{
  // Codes are expected without their prefix, and wsse is not declared by envelope(), so reading a
  // code can't depend on resolving it. Of nested subcodes the innermost counts: NoProfile inside
  // InvalidArgVal gives NoProfile. The reason is trimmed, CDATA is taken literally, and a Fault
  // without a Reason is still a fault, with an empty reason.
  struct Case {
    std::string body;
    bool fault;
    std::string code, subcode, reason;
    bool not_authorized, clock_skew;
  } cases[] = {
      {fault12("Sender", "<e:Subcode><e:Value>ter:NotAuthorized</e:Value></e:Subcode>", "Sender not authorized"), true,
       "Sender", "NotAuthorized", "Sender not authorized", true, false},
      {fault12("Sender",
               "<e:Subcode><e:Value>ter:InvalidArgVal</e:Value><e:Subcode><e:Value>ter:NoProfile</e:Value></e:Subcode>"
               "</e:Subcode>",
               " No such profile "),
       true, "Sender", "NoProfile", "No such profile", false, false},
      {fault12("Sender", "<e:Subcode><e:Value>wsse:MessageExpired</e:Value></e:Subcode>", "The message has expired"),
       true, "Sender", "MessageExpired", "The message has expired", false, true},
      {fault12("Receiver", "", "<![CDATA[a <b> c]]>"), true, "Receiver", "", "a <b> c", false, false},
      {"<e:Fault><e:Code><e:Value>e:Receiver</e:Value></e:Code></e:Fault>", true, "Receiver", "", "", false, false},
      {"<d:GetServicesResponse/>", false, "", "", "", false, false},
  };
  for (const Case &c : cases) {
    const Reply r = parsed(envelope(c.body));
    const std::optional<Fault> f = read_fault(r);
    ASSERT_EQ(f.has_value(), c.fault) << c.body;
    // The ASSERT above has matched presence with the table, so an empty f is the expected
    // non-fault and must not be dereferenced.
    if (!f)
      continue;
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->subcode, c.subcode);
    EXPECT_EQ(f->reason, c.reason);
    EXPECT_EQ(fault_is_not_authorized(*f), c.not_authorized) << c.body;
    EXPECT_EQ(fault_is_clock_skew(*f), c.clock_skew) << c.body;
  }
  // SOAP 1.1, as some cameras still answer.
  const Reply old = parsed(envelope("<e:Fault><faultcode>e:Client</faultcode><faultstring>Bad request</faultstring>"
                                    "</e:Fault>",
                                    "http://schemas.xmlsoap.org/soap/envelope/"));
  // SOAP 1.1 keeps code and reason in faultcode and faultstring, which have no namespace, unlike
  // the Code and Reason elements of 1.2. The prefix of e:Client is dropped here too.
  const std::optional<Fault> f = read_fault(old);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, "Client");
  EXPECT_EQ(f->reason, "Bad request");
}

TEST(OnvifReply, SystemTime)
{
  auto time_body = [](const std::string &date, const std::string &time, const std::string &ns = "t") {
    return "<d:GetSystemDateAndTimeResponse><d:SystemDateAndTime><t:DateTimeType>NTP</t:DateTimeType><" + ns +
           ":UTCDateTime><t:Time>" + time + "</t:Time><t:Date>" + date + "</t:Date></" + ns +
           ":UTCDateTime></d:SystemDateAndTime></d:GetSystemDateAndTimeResponse>";
  };
  const std::string date = "<t:Year>2027</t:Year><t:Month>1</t:Month><t:Day>2</t:Day>";
  // The blanks around 20 must be trimmed before the number is read, or the good case fails.
  const std::string time = "<t:Hour>21</t:Hour><t:Minute>14</t:Minute><t:Second> 20 </t:Second>";
  // The good case is 20820 days since the epoch at 86400 s, plus 76460 s for 21:14:20: 1798924460
  // s, or 1798924460000 ms. Hour 24, month 13, a missing Month and an Hour of x must be refused,
  // not rolled over or read as zero.
  struct Case {
    std::string body;
    bool ok;
    int64_t ms;
  } cases[] = {
      {time_body(date, time), true, 1798924460000LL},
      {time_body(date, "<t:Hour>24</t:Hour><t:Minute>0</t:Minute><t:Second>0</t:Second>"), false, 0},
      {time_body("<t:Year>2027</t:Year><t:Month>13</t:Month><t:Day>2</t:Day>", time), false, 0},
      {time_body("<t:Year>2027</t:Year><t:Day>2</t:Day>", time), false, 0},
      {time_body(date, "<t:Hour>x</t:Hour><t:Minute>0</t:Minute><t:Second>0</t:Second>"), false, 0},
      // The look-alike in another namespace is not the camera's UTC time.
      {"<d:GetSystemDateAndTimeResponse xmlns:o=\"urn:other\"><d:SystemDateAndTime><o:UTCDateTime><t:Time>" + time +
           "</t:Time><t:Date>" + date + "</t:Date></o:UTCDateTime></d:SystemDateAndTime></d:GetSystemDateAndTimeResponse>",
       false, 0},
      {"<d:GetServicesResponse/>", false, 0},
  };
  for (const Case &c : cases) {
    int64_t ms = -1;
    std::string why;
    EXPECT_EQ(read_system_time(parsed(envelope(c.body)), ms, why), c.ok) << c.body;
    if (c.ok)
      EXPECT_EQ(ms, c.ms);
    else
      EXPECT_FALSE(why.empty());
  }
}

TEST(OnvifReply, ServicesCapabilitiesProfiles)
{
  // The Reply given to these readers is a temporary, gone at the end of the statement, so what
  // they hand out must not point into it.
  std::map<std::string, std::string> xaddrs;
  std::string why;
  ASSERT_TRUE(read_services(
      parsed(envelope("<d:GetServicesResponse><d:Service><d:Namespace>http://www.onvif.org/ver20/ptz/wsdl</d:Namespace>"
                      "<d:XAddr> http://10.0.0.9/onvif/PTZ </d:XAddr></d:Service><d:Service><d:Namespace>"
                      "http://www.onvif.org/ver10/media/wsdl</d:Namespace><d:XAddr>http://10.0.0.9/onvif/Media"
                      "</d:XAddr></d:Service><d:Service><d:Namespace>urn:no-address</d:Namespace></d:Service>"
                      "</d:GetServicesResponse>")),
      xaddrs, why));
  // Three services were sent, but the one without an XAddr is left out. The size is checked before
  // the lookups because operator[] on a map inserts a missing key and would change it.
  EXPECT_EQ(xaddrs.size(), 2u);
  EXPECT_EQ(xaddrs["http://www.onvif.org/ver20/ptz/wsdl"], "http://10.0.0.9/onvif/PTZ");
  EXPECT_EQ(xaddrs["http://www.onvif.org/ver10/media/wsdl"], "http://10.0.0.9/onvif/Media");

  std::string media, ptz;
  ASSERT_TRUE(read_capabilities(
      parsed(envelope("<d:GetCapabilitiesResponse><d:Capabilities><t:Media><t:XAddr>http://h/media</t:XAddr></t:Media>"
                      "<t:PTZ><t:XAddr>http://h/ptz</t:XAddr></t:PTZ></d:Capabilities></d:GetCapabilitiesResponse>")),
      media, ptz, why));
  EXPECT_EQ(media, "http://h/media");
  EXPECT_EQ(ptz, "http://h/ptz");
  // media and ptz still hold the addresses from the call before. A reply without PTZ is no error,
  // but the reader has to clear ptz, or the old address would pass for this camera's.
  ASSERT_TRUE(read_capabilities(parsed(envelope("<d:GetCapabilitiesResponse><d:Capabilities><t:Media><t:XAddr>"
                                                "http://h/media</t:XAddr></t:Media></d:Capabilities>"
                                                "</d:GetCapabilitiesResponse>")),
                                media, ptz, why));
  EXPECT_EQ(ptz, "");

  // has_ptz needs a PTZConfiguration in the ONVIF schema namespace; the third profile has one
  // under urn:other and counts as having none. Profiles without PTZ stay in the list, in document
  // order.
  std::vector<ProfileInfo> profiles;
  ASSERT_TRUE(read_profiles(
      parsed(envelope("<m:GetProfilesResponse><m:Profiles token=\"still\"><t:Name>s</t:Name></m:Profiles>"
                      "<m:Profiles token=\"moving\"><t:PTZConfiguration token=\"c\"/></m:Profiles>"
                      "<m:Profiles token=\"other\" xmlns:o=\"urn:other\"><o:PTZConfiguration/></m:Profiles>"
                      "</m:GetProfilesResponse>")),
      profiles, why));
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].token, "still");
  EXPECT_FALSE(profiles[0].has_ptz);
  EXPECT_EQ(profiles[1].token, "moving");
  EXPECT_TRUE(profiles[1].has_ptz);
  EXPECT_FALSE(profiles[2].has_ptz);
  // A well-formed reply to another call is refused, not read as an empty list of profiles.
  EXPECT_FALSE(read_profiles(parsed(envelope("<d:GetServicesResponse/>")), profiles, why));
  EXPECT_NE(why.find("not a GetProfilesResponse"), std::string::npos) << why;
}

TEST(OnvifReply, PtzStatus)
{
  auto status = [](const std::string &position, const std::string &move) {
    return "<p:GetStatusResponse><p:PTZStatus><t:Position>" + position + "</t:Position><t:MoveStatus>" + move +
           "</t:MoveStatus></p:PTZStatus></p:GetStatusResponse>";
  };
  const std::string at = "<t:PanTilt x=\"0.5\" y=\"-0.25\"/><t:Zoom x=\"1\"/>";
  // A missing Zoom reads as 0, as in the "+1e-1" case, but a Zoom with an empty x is refused, and
  // so is a PanTilt that is missing or lacks y. A number must be used up to its last character, so
  // 0.5abc fails, as does nan. MOVING on either axis makes idle false, while UNKNOWN or an empty
  // MoveStatus leaves it true.
  struct Case {
    std::string body;
    bool ok;
    PtzPosition position;
    bool idle;
  } cases[] = {
      {status(at, "<t:PanTilt>IDLE</t:PanTilt><t:Zoom>IDLE</t:Zoom>"), true, {0.5, -0.25, 1}, true},
      {status(at, "<t:PanTilt>MOVING</t:PanTilt><t:Zoom>IDLE</t:Zoom>"), true, {0.5, -0.25, 1}, false},
      {status(at, "<t:PanTilt>IDLE</t:PanTilt><t:Zoom> MOVING </t:Zoom>"), true, {0.5, -0.25, 1}, false},
      {status(at, "<t:PanTilt>UNKNOWN</t:PanTilt>"), true, {0.5, -0.25, 1}, true},
      {status("<t:PanTilt x=\"+1e-1\" y=\"-1\"/>", ""), true, {0.1, -1, 0}, true},
      {status("<t:PanTilt x=\"0.5\"/>", ""), false, {}, true},
      {status("<t:PanTilt x=\"nan\" y=\"0\"/>", ""), false, {}, true},
      {status("<t:PanTilt x=\"0.5abc\" y=\"0\"/>", ""), false, {}, true},
      {status("<t:PanTilt x=\"0\" y=\"0\"/><t:Zoom x=\"\"/>", ""), false, {}, true},
      {status("", ""), false, {}, true},
  };
  for (const Case &c : cases) {
    PtzStatus s;
    std::string why;
    ASSERT_EQ(read_ptz_status(parsed(envelope(c.body)), s, why), c.ok) << c.body;
    if (!c.ok)
      continue;
    EXPECT_DOUBLE_EQ(s.position.pan, c.position.pan) << c.body;
    EXPECT_DOUBLE_EQ(s.position.tilt, c.position.tilt) << c.body;
    EXPECT_DOUBLE_EQ(s.position.zoom, c.position.zoom) << c.body;
    EXPECT_EQ(s.idle, c.idle) << c.body;
  }
}

TEST(OnvifAnswer, WhatAnAnswerMeans)
{
  const std::string not_authorized =
      envelope(fault12("Sender", "<e:Subcode><e:Value>ter:NotAuthorized</e:Value></e:Subcode>", "Sender not authorized"));
  const std::string expired =
      envelope(fault12("Sender", "<e:Subcode><e:Value>wsse:MessageExpired</e:Value></e:Subcode>", "too old"));
  // Nested like the NoProfile case, so the error line has to name NoToken, the inner subcode.
  const std::string bad_token = envelope(fault12("Sender",
                                                 "<e:Subcode><e:Value>ter:InvalidArgVal</e:Value><e:Subcode><e:Value>"
                                                 "ter:NoToken</e:Value></e:Subcode></e:Subcode>",
                                                 "No preset 9"));
  const std::string plain_fault = envelope(fault12("Receiver", "", "busy"));
  // The pairs show the order of judgement. 401 and 403 mean credentials whatever the body holds,
  // with the fault quoted if there is one. Otherwise a readable fault decides before the status:
  // busy is a fault under 500 and under 200 alike. Without a fault, 302, 404 and 500 give
  // http_status, and a 200 that can't be parsed gives unreadable.
  struct Case {
    long status;
    std::string body;
    Refusal refusal;
    std::string error; // a part of the error line
  } cases[] = {
      {200, envelope("<p:AbsoluteMoveResponse/>"), Refusal::none, ""},
      {400, not_authorized, Refusal::credentials, "refused the credentials (Sender/NotAuthorized: Sender not authorized)"},
      {401, "", Refusal::credentials, "refused the credentials (HTTP 401)"},
      {401, plain_fault, Refusal::credentials, "refused the credentials (Receiver: busy)"},
      {403, "<html/>", Refusal::credentials, "HTTP 403"},
      {400, expired, Refusal::clock_skew, "refused the request's time (Sender/MessageExpired: too old)"},
      {400, bad_token, Refusal::fault, "a fault, Sender/NoToken: No preset 9"},
      {500, plain_fault, Refusal::fault, "a fault, Receiver: busy"},
      {200, plain_fault, Refusal::fault, "Receiver: busy"},
      {404, "", Refusal::http_status, "answered HTTP 404"},
      {302, "", Refusal::http_status, "a redirect"},
      {500, "<html>oops</html>", Refusal::http_status, "HTTP 500"},
      {200, "", Refusal::unreadable, "the reply is empty"},
      {200, "<html/>", Refusal::unreadable, "not a SOAP envelope"},
  };
  for (const Case &c : cases) {
    // The call's name opens the error line but is not matched against the response: the first case
    // answers GotoPreset with an AbsoluteMoveResponse and is accepted.
    const Answer a = judge_answer("GotoPreset", c.status, c.body);
    EXPECT_EQ(a.refusal, c.refusal) << c.status << " " << c.body;
    if (c.refusal == Refusal::none) {
      EXPECT_EQ(a.error, "");
      EXPECT_NE(a.reply.body(), nullptr);
    } else {
      // rfind from position 0 can match only at the start, so this checks that the line begins
      // with the call's name.
      EXPECT_EQ(a.error.rfind("GotoPreset: ", 0), 0u) << a.error;
      EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
    }
  }
}

} // namespace
