// The loopback rule of the HTTP server: which client and bind addresses
// count as this host's own, IPv4-mapped IPv6 addresses among them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>

#include <gtest/gtest.h>

#include "http/http_access.h"

namespace {

bool loopback(const std::string &text)
{
  sockaddr_storage ss{};
  if (text.find(':') != std::string::npos) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  } else {
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  }
  return quar_http::is_loopback(reinterpret_cast<const sockaddr *>(&ss));
}

TEST(HttpAccessRule, LoopbackIs127Slash8AndColonColon1AlsoWhenMappedAndNothingElse)
{
  struct Case {
    const char *address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"fe80::1", false},
      // IPv4-mapped: the IPv4 rule applies to the embedded address.
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.200.1.9", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:192.168.1.1", false},
      {"::ffff:128.0.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:1.0.0.127", false},
      // Not mapped: the same last 32 bits under another prefix are no loopback.
      {"::127.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"::fffe:127.0.0.1", false},
      {"2001:db8::ffff:127.0.0.1", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(loopback(c.address), c.loopback) << c.address;
}

TEST(HttpAccessRule, NoAddressAndOtherFamiliesAreNotLoopback)
{
  EXPECT_FALSE(quar_http::is_loopback(nullptr));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(quar_http::is_loopback(reinterpret_cast<const sockaddr *>(&un)));
}

} // namespace
