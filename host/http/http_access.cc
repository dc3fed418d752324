// Access to the HTTP server: the token and the loopback rule.
#include "http/http_access.h"
#include "core/text_parts.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <strings.h>

namespace quar_http {

namespace {

// Standard base64 (padding optional); false on anything else.
bool base64_decode(const char *in, size_t len, std::string *out)
{
  // Gives the 6-bit value of a character, or -1, which makes the whole input fail; blanks and line
  // breaks are refused too.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  while (len > 0 && in[len - 1] == '=')
    --len;
  unsigned bits = 0;
  int nbits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = value(in[i]);
    if (v < 0)
      return false;
    bits = (bits << 6) | static_cast<unsigned>(v);
    nbits += 6;
    if (nbits >= 8) {
      // The oldest 8 bits leave as a byte and the rest wait. "QUI=" gives 16, 20, 8: after 12 bits
      // comes 'A' with 4 left, then 'B' with 2 left, which are discarded.
      nbits -= 8;
      *out += static_cast<char>((bits >> nbits) & 0xff);
    }
  }
  return true;
}

bool starts_with_word(const char *header, const char *word, const char **rest)
{
  // header[n] is read only after n characters matched, so it is at worst the terminator. The blank
  // is required: "Bearerx" does not match.
  const size_t n = std::strlen(word);
  if (strncasecmp(header, word, n) != 0 || header[n] != ' ')
    return false;
  const char *p = header + n;
  while (*p == ' ')
    ++p;
  *rest = p;
  return true;
}

} // namespace

bool load_token(const std::string &path, std::string *token, std::string *error)
{
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the access token file '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::string line;
  std::getline(in, line);
  line = quar_core::trim(line, " \t\r\n");
  // An empty file ends here too, since getline then leaves line empty. *token is untouched on
  // failure.
  if (line.size() < 16) {
    *error = "the access token in '" + path + "' is " + (line.empty() ? "empty" : "shorter than 16 characters");
    return false;
  }
  *token = line;
  return true;
}

bool token_equal(const std::string &expected, const char *given, size_t len)
{
  // Without this an unset token would match an empty password.
  if (expected.empty())
    return false;
  // A wrong length settles the result but the loop still runs in full. For "abcabc" against "abc"
  // every wrapped byte matches, and only this 1 refuses it.
  unsigned char diff = len == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = len > 0 ? static_cast<unsigned char>(given[i % len]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool authorization_ok(const std::string &token, const char *header)
{
  if (!header)
    return false;
  const char *rest = nullptr;
  if (starts_with_word(header, "Bearer", &rest))
    return token_equal(token, rest, std::strlen(rest));
  if (starts_with_word(header, "Basic", &rest)) {
    std::string decoded;
    if (!base64_decode(rest, std::strlen(rest), &decoded))
      return false;
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos)
      return false;
    // The user name is ignored and the first colon ends it, so a token may contain colons:
    // "me:ab:cd" gives "ab:cd".
    return token_equal(token, decoded.data() + colon + 1, decoded.size() - colon - 1);
  }
  return false;
}

bool is_loopback(const sockaddr *address)
{
  if (!address)
    return false;
  if (address->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(address);
    // In host order the first octet is the top byte: 0x7F000001 >> 24 is 127.
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
      return true;
    // An IPv6 socket can report an IPv4 peer in mapped form; bytes 12 to 15 then hold the IPv4
    // address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

} // namespace quar_http
