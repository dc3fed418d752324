// Access to the HTTP server: the token, the login's sessions and the
// loopback rule.
#include "http/http_access.h"
#include "core/secret_file.h"
#include "core/text_parts.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>

namespace quar_http {

namespace {

// Standard base64 (padding optional); false on anything else.
bool base64_decode(const char *in, size_t len, std::string *out)
{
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
  // Padding is removed only at the end; an equals sign anywhere else has no value and fails the
  // decoding.
  while (len > 0 && in[len - 1] == '=')
    --len;
  unsigned bits = 0;
  int nbits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = value(in[i]);
    if (v < 0)
      return false;
    // Each character adds 6 bits, and a byte is taken out as soon as 8 are there. "TWE" gives 12
    // bits, so byte 'M' with 4 left over, then 10 bits, so 'a' with 2 left over, which are
    // ignored.
    bits = (bits << 6) | static_cast<unsigned>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      *out += static_cast<char>((bits >> nbits) & 0xff);
    }
  }
  return true;
}

// The word matches in either case but must be followed by a space, so "Bearer" alone and "Bearerx"
// both fail. rest points into header, past the spaces, and may be an empty string.
bool starts_with_word(const char *header, const char *word, const char **rest)
{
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
  std::string text;
  if (!quar_core::secret_file_read(path, "the access token file", kTokenFileMaxBytes, text, *error))
    return false;
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string line = quar_core::trim(text.substr(0, text.find('\n')), " \t\r\n");
  // The file's contents are wiped before either return below; line already holds its own copy.
  explicit_bzero(text.data(), text.size());
  if (line.size() < 16) {
    *error = "the access token in '" + path + "' is " + (line.empty() ? "empty" : "shorter than 16 characters");
    return false;
  }
  *token = line;
  return true;
}

bool token_equal(const std::string &expected, const char *given, size_t len)
{
  // An empty token matches nothing, not even an empty given value.
  if (expected.empty())
    return false;
  // A wrong length is recorded here instead of returning early, so the loop still runs over all of
  // expected. For "abab" against "ab" the wrapped bytes all agree, and only this initial 1 makes
  // the result false.
  unsigned char diff = len == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    // The index wraps so that a short value is not read past its end, and the test on len avoids a
    // division by zero.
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
    // The split is at the first colon, so the password may contain more of them: "me:a:b" gives
    // "a:b". Without a colon there is no password, and the header is refused.
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos)
      return false;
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
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string Sessions::open(int64_t now_ms)
{
  unsigned char random[32];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on until
  // all 32 are filled.
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return "";
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string value;
  for (unsigned char b : random) {
    value += digits[b >> 4];
    value += digits[b & 15];
  }
  explicit_bzero(random, sizeof random);
  std::lock_guard<std::mutex> lock(mutex_);
  // Idle sessions go first, so a live one is replaced only when the limit is still reached without
  // them.
  expire(now_ms);
  if (sessions_.size() >= limit_ && !sessions_.empty()) {
    size_t oldest = 0;
    for (size_t i = 1; i < sessions_.size(); ++i)
      if (sessions_[i].last_used_ms < sessions_[oldest].last_used_ms)
        oldest = i;
    sessions_.erase(sessions_.begin() + static_cast<long>(oldest));
  }
  sessions_.push_back({value, now_ms});
  return value;
}

// The caller must hold mutex_, and the index is good only while it does, since any erase shifts
// the later ones. The loop does not stop at a match, so its length does not tell which session it
// was.
long Sessions::find(const char *value) const
{
  if (!value)
    return -1;
  const size_t len = std::strlen(value);
  long found = -1;
  for (size_t i = 0; i < sessions_.size(); ++i)
    if (token_equal(sessions_[i].value, value, len))
      found = static_cast<long>(i);
  return found;
}

// The caller holds mutex_. A session idle for exactly idle_ms_ is kept; one millisecond more
// removes it.
void Sessions::expire(int64_t now_ms)
{
  std::erase_if(sessions_, [&](const Session &s) { return now_ms - s.last_used_ms > idle_ms_; });
}

bool Sessions::valid(const char *value, int64_t now_ms)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Expiring before the search keeps a value that has been idle too long from being renewed by
  // this very use.
  expire(now_ms);
  const long at = find(value);
  if (at < 0)
    return false;
  sessions_[static_cast<size_t>(at)].last_used_ms = now_ms;
  return true;
}

void Sessions::close(const char *value)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const long at = find(value);
  if (at >= 0)
    sessions_.erase(sessions_.begin() + at);
}

size_t Sessions::size()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

namespace {

constexpr size_t kSessionLimit = 256;
constexpr int64_t kSessionIdleMs = 24LL * 3600 * 1000;

} // namespace

Access::Access(std::string token, bool open)
    : token_(std::move(token)), open_(open), sessions_(kSessionLimit, kSessionIdleMs)
{
}

// The open form is not considered here: with an empty token this is false even where admits lets
// the request in.
bool Access::token_ok(const char *authorization) const { return authorization_ok(token_, authorization); }

// The checks run from cheapest to dearest, and only the last one renews a session. A request
// admitted by its token therefore does not extend the session it also names. A null or empty
// session value is refused without a search.
bool Access::admits(const char *authorization, const char *session, int64_t now_ms)
{
  if (open_)
    return true;
  if (token_ok(authorization))
    return true;
  return session && *session && sessions_.valid(session, now_ms);
}

} // namespace quar_http
