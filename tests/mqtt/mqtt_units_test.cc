// Topic levels from names, the broker URL and the topic prefix, without a
// broker.
#include <gtest/gtest.h>

#include "mqtt/mqtt_output.h"
#include "mqtt/mqtt_topic.h"

namespace {

using quar_mqtt::topic_level;

TEST(MqttTopic, ANameIsAlwaysOneLevelWithoutWildcards)
{
  struct Case {
    std::string name, level;
  } cases[] = {
      {"radar-north", "radar-north"},
      {"radar.north", "radar.north"},
      {"a/b", "a%2Fb"},
      {"/", "%2F"},
      {"+", "%2B"},
      {"#", "%23"},
      {"x/+/#", "x%2F%2B%2F%23"},
      {std::string("n\0ul", 4), "n%00ul"},
      {"50%", "50%25"},  // '%' escaped too, so distinct names stay distinct
      {"radar north", "radar%20north"},
      {"tab\there", "tab%09here"},
      {"\x7f", "%7F"},
      {"", "_"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case &c : cases) {
    const std::string got = topic_level(c.name);
    EXPECT_EQ(got, c.level) << c.name;
    EXPECT_EQ(got.find_first_of(std::string("/+#\0", 4)), std::string::npos) << c.name;
  }
  EXPECT_NE(topic_level("a/b"), topic_level("a%2Fb"));
}

TEST(MqttTopic, BrokerUrls)
{
  struct Case {
    const char *url;
    bool ok;
    const char *host;
    int port;
    bool tls;
    const char *says;
  } cases[] = {
      {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884, false, ""},
      {"mqtt://broker.example", true, "broker.example", 1883, false, ""},
      {"mqtts://broker.example", true, "broker.example", 8883, true, ""},
      {"mqtts://[::1]:8884", true, "::1", 8884, true, ""},
      {"mqtt://127.0.0.1:1884/", true, "127.0.0.1", 1884, false, ""},
      {"http://127.0.0.1:1883", false, "", 0, false, "is not an mqtt:// or mqtts:// URL"},
      {"mqtt://user:pw@127.0.0.1:1883", false, "", 0, false, "holds credentials"},
      {"mqtt://127.0.0.1:0", false, "", 0, false, "not a number from 1 to 65535"},
      {"mqtt://127.0.0.1:70000", false, "", 0, false, "not a number from 1 to 65535"},
      {"mqtt://127.0.0.1:12x", false, "", 0, false, "not a number from 1 to 65535"},
      {"mqtt://", false, "", 0, false, "is not mqtt[s]://HOST:PORT"},
      {"mqtt://[::1", false, "", 0, false, "without its ']'"},
  };
  for (const Case &c : cases) {
    quar_mqtt::BrokerAddress a;
    std::string error;
    EXPECT_EQ(quar_mqtt::broker_address_parse(c.url, a, error), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(a.host, c.host) << c.url;
      EXPECT_EQ(a.port, c.port) << c.url;
      EXPECT_EQ(a.tls, c.tls) << c.url;
    } else {
      EXPECT_NE(error.find(c.says), std::string::npos) << c.url << ": " << error;
      EXPECT_EQ(error.find("pw@"), std::string::npos) << error;
    }
  }
}

TEST(MqttTopic, ThePrefixInForce)
{
  quar_mqtt::MqttConfig c;
  c.site = "edge/one";
  EXPECT_EQ(quar_mqtt::mqtt_prefix_of(c), "quar/edge%2Fone");
  c.prefix = "building/7/quar";
  EXPECT_EQ(quar_mqtt::mqtt_prefix_of(c), "building/7/quar");
  struct Case {
    const char *prefix;
    bool ok;
  } cases[] = {{"quar/site", true}, {"a", true}, {"a/+/b", false}, {"a/#", false}, {"/a", false},
               {"a/", false},       {"a//b", false}, {"$SYS/x", false}};
  for (const Case &p : cases) {
    std::string error;
    EXPECT_EQ(quar_mqtt::topic_prefix_check(p.prefix, error), p.ok) << p.prefix << ": " << error;
  }
}

} // namespace
