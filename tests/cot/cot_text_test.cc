// The Cursor on Target texts: escaping of outside text, types, targets,
// the circular error.
#include <gtest/gtest.h>

#include "cot/cot_address.h"
#include "cot/cot_event.h"
#include "cot/cot_xml.h"

namespace {

TEST(CotXml, OutsideTextIsEscapedAndWhatXmlCannotCarryIsReplaced)
{
  // The NUL row gives its length, 9, because a string made from a bare literal would end at the
  // NUL. Its expected text is split before "bell" since the b would otherwise be read as part of
  // the hex escape. Each byte that is not valid UTF-8 becomes its own U+FFFD: the three bytes of
  // the surrogate give three, while a cut sequence gives one and keeps the space after it.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"radar-north T17", "radar-north T17"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"\" onload=\"x", "&quot; onload=&quot;x"},
      {"line\nfeed\ttab\rcr", "line&#10;feed&#9;tab&#13;cr"},
      {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"M\xC3\xBCnchen \xE2\x82\xAC", "M\xC3\xBCnchen \xE2\x82\xAC"},           // UTF-8 kept
      {"bad \xC3 end", "bad \xEF\xBF\xBD end"},                                 // cut sequence
      {"over \xC0\xAF long", "over \xEF\xBF\xBD\xEF\xBF\xBD long"},             // overlong form
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_cot::xml_escaped(c.in), c.out) << c.in;
}

TEST(CotXml, TypesAreAtomsJoinedByDashes)
{
  for (const char *good : {"a-u-G", "a-h-G-U-C", "b-a-g", "a-n-S", "u-d-f", "a-.-G"})
    EXPECT_TRUE(quar_cot::cot_type_sound(good)) << good;
  // An empty atom is refused at the start, in the middle and at the end, as is an empty type. The
  // other rows hold characters that would have to be escaped in an attribute, or a space.
  for (const char *bad : {"", "-a-u", "a--u", "a-u-", "a u G", "a-u-G\"", "a-u-G<x>", "a-&-G"})
    EXPECT_FALSE(quar_cot::cot_type_sound(bad)) << bad;
}

TEST(CotAddress, TargetsParseAndTheMeshHasItsDefault)
{
  // In the refused rows only text and ok count, as the loop skips the other fields. The port must
  // lie in 1 to 65535 with nothing after it, and an IPv6 host needs brackets, since in "::1:80"
  // the end of the host is unclear. Only udp is shown to do without a host and port.
  struct Case {
    std::string text;
    bool ok;
    quar_cot::Transport transport;
    std::string host;
    int port;
  } cases[] = {
      {"udp://", true, quar_cot::Transport::udp, "239.2.3.1", 6969},
      {"udp://239.2.3.1:6969", true, quar_cot::Transport::udp, "239.2.3.1", 6969},
      {"udp://127.0.0.1:4242", true, quar_cot::Transport::udp, "127.0.0.1", 4242},
      {"tcp://tak.example.org:8087", true, quar_cot::Transport::tcp, "tak.example.org", 8087},
      {"tls://[::1]:8089", true, quar_cot::Transport::tls, "::1", 8089},
      {"tcp://", false, {}, "", 0},
      {"tls://host", false, {}, "", 0},
      {"tcp://host:0", false, {}, "", 0},
      {"tcp://host:65536", false, {}, "", 0},
      {"tcp://host:80x", false, {}, "", 0},
      {"tcp://::1:80", false, {}, "", 0},
      {"http://host:80", false, {}, "", 0},
      {"tcp://ho;st:80", false, {}, "", 0},
  };
  for (const Case &c : cases) {
    quar_cot::CotAddress a;
    std::string why;
    EXPECT_EQ(quar_cot::cot_address_parse(c.text, a, why), c.ok) << c.text << ": " << why;
    if (!c.ok) {
      // A refusal must also give a reason in why.
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(a.transport, c.transport) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

TEST(CotEvent, HostileTextStaysInsideItsAttributeAndTheCircularErrorGrowsWithRange)
{
  quar_cot::TrackEvent e;
  // The quote and "/>" would end the attribute and its element and open a second event if they
  // were written unescaped.
  e.uid = "quar-track-x\"/><event uid=\"forged";
  e.type = "a-u-G";
  e.callsign = "radar<north> T1";
  e.remarks = "</remarks><detail/>";
  e.time_ms = e.start_ms = e.stale_ms = 1800000000000;
  const std::string xml = quar_cot::track_event_xml(e);
  // The forged element must be absent, and the next check finds the same text in escaped form, so
  // dropping the uid would not pass either.
  EXPECT_EQ(xml.find("<event uid=\"forged"), std::string::npos) << xml;
  EXPECT_NE(xml.find("uid=\"quar-track-x&quot;/&gt;&lt;event uid=&quot;forged\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<remarks>&lt;/remarks&gt;&lt;detail/&gt;</remarks>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("callsign=\"radar&lt;north&gt; T1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("time=\"2027-01-15T08:00:00.000Z\""), std::string::npos) << xml;

  // Range 0 gives the base of 10, and 1852 adds about 32.3 to it, roughly 1.7 percent of the
  // range. A negative range gives kUnknown instead of a circle smaller than the base.
  EXPECT_DOUBLE_EQ(quar_cot::circular_error_m(0), 10.0);
  EXPECT_NEAR(quar_cot::circular_error_m(1852), 10.0 + 32.3, 0.1);
  EXPECT_EQ(quar_cot::circular_error_m(-1), quar_cot::kUnknown);
}

} // namespace
