// The UsernameToken digest through OpenSSL's SHA-1 and Base64.
#include "onvif/ws_security.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace quar_onvif {

// Makes the values of a UsernameToken. make_username_token formats the time first, then hashes the
// raw nonce, that same text and the password, and keeps the nonce itself as Base64. random_nonce
// gives raw bytes of the kind its nonce argument takes. The functions share no state.
std::string base64_encode(const std::string &bytes)
{
  // Four characters for every three bytes begun, plus the terminating zero that EVP_EncodeBlock
  // writes: a 20-byte SHA-1 digest needs 4 * 7 + 1 = 29.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char *>(out.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

std::string password_digest(const std::string &nonce, const std::string &created, const std::string &password)
{
  const std::string joined = nonce + created + password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    return "";
  return base64_encode(std::string(reinterpret_cast<const char *>(digest), length));
}

std::string created_text(int64_t utc_ms)
{
  // Division truncates towards zero, so negative times are shifted to round down: -1 ms becomes
  // second -1, not 0.
  time_t seconds = static_cast<time_t>(utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

UsernameToken make_username_token(const std::string &username, const std::string &password,
                                  const std::string &nonce, int64_t utc_ms)
{
  UsernameToken token;
  token.username = username;
  token.created = created_text(utc_ms);
  token.nonce_base64 = base64_encode(nonce);
  // Uses token.created, so that must be filled in first; the hashed time and the sent time are
  // then the same text.
  token.password_digest = password_digest(nonce, token.created, password);
  return token;
}

std::string random_nonce(size_t n)
{
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from what it has.
    const ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return "";
    }
    got += static_cast<size_t>(r);
  }
  return bytes;
}

} // namespace quar_onvif
