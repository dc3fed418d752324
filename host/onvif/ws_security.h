// WS-Security UsernameToken with a password digest: the pieces of the
// header that authenticates each SOAP request to a camera.
#ifndef QUAR_HOST_ONVIF_WS_SECURITY_H
#define QUAR_HOST_ONVIF_WS_SECURITY_H

#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_onvif {

struct UsernameToken {
  std::string username;
  std::string password_digest; // Base64(SHA1(nonce + created + password))
  std::string nonce_base64;    // the raw nonce, Base64
  std::string created;         // "2027-01-02T21:14:20Z"
};

// Base64 (standard alphabet, padded) of bytes.
QUAR_API std::string base64_encode(const std::string &bytes);

// Base64(SHA1(nonce + created + password)); nonce as raw bytes.
QUAR_API std::string password_digest(const std::string &nonce, const std::string &created,
                                     const std::string &password);

// The xs:dateTime text of a UTC time in ms since 1970, to the second.
QUAR_API std::string created_text(int64_t utc_ms);

// A token for one request, created at utc_ms (our clock corrected by the
// camera's offset), with the given raw nonce.
QUAR_API UsernameToken make_username_token(const std::string &username, const std::string &password,
                                           const std::string &nonce, int64_t utc_ms);

// n random bytes from the kernel; empty when it has none to give.
QUAR_API std::string random_nonce(size_t n = 16);

} // namespace quar_onvif

#endif // QUAR_HOST_ONVIF_WS_SECURITY_H
