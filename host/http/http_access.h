/*
 * Who may use the HTTP server: loopback binds are open; any other address
 * needs the access token from --http-token-file in every request, as
 * "Authorization: Bearer TOKEN" or HTTP Basic with TOKEN as the password
 * (so a browser can ask for it), compared in constant time. The token is
 * never logged.
 */
#ifndef QUAR_HOST_HTTP_ACCESS_H
#define QUAR_HOST_HTTP_ACCESS_H

#include <string>
#include <sys/socket.h>

#include "quar/api.h"

namespace quar_http {

// The token: the file's first line, surrounding blanks trimmed. False with
// the cause when the file cannot be read, or the token is empty or shorter
// than 16 characters.
QUAR_API bool load_token(const std::string &path, std::string *token, std::string *error);

// True when given (len bytes) equals expected; the time taken depends only
// on the length of expected.
QUAR_API bool token_equal(const std::string &expected, const char *given, size_t len);

// True when the Authorization header value carries the token.
QUAR_API bool authorization_ok(const std::string &token, const char *header);

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
QUAR_API bool is_loopback(const sockaddr *address);

} // namespace quar_http

#endif // QUAR_HOST_HTTP_ACCESS_H
