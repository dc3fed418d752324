/*
 * Who may use the HTTP server. By default every request needs the access
 * token from --http-token-file, loopback included: as
 * "Authorization: Bearer TOKEN", as the password of HTTP Basic (any user
 * name; the token as the user name is refused), or as the session cookie a
 * browser gets from the login (POST /login with the token). Tokens and
 * sessions are compared in constant time and never logged.
 * --http-open-loopback, on a loopback address only, admits every request
 * without a token (the open form).
 */
#ifndef QUAR_HOST_HTTP_ACCESS_H
#define QUAR_HOST_HTTP_ACCESS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "quar/api.h"

namespace quar_http {

// The largest token file read, in bytes.
constexpr size_t kTokenFileMaxBytes = 4096;

// The token: the file's first line, surrounding blanks trimmed. The file
// is opened as every secret is (core/secret_file.h: a regular file, owner
// only, no symbolic link, at most kTokenFileMaxBytes). False with the
// cause when it cannot be used, or the token is empty or shorter than 16
// characters.
QUAR_API bool load_token(const std::string &path, std::string *token, std::string *error);

// True when given (len bytes) equals expected; the time taken depends only
// on the length of expected.
QUAR_API bool token_equal(const std::string &expected, const char *given, size_t len);

// True when the Authorization header value carries the token.
QUAR_API bool authorization_ok(const std::string &token, const char *header);

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
QUAR_API bool is_loopback(const sockaddr *address);

// The browser sessions: opaque random values (not the token) handed out
// by the login, each valid until it has not been used for idle_ms; at most
// limit at once (a new one replaces the least recently used).
class QUAR_API Sessions {
public:
  Sessions(size_t limit, int64_t idle_ms) : limit_(limit), idle_ms_(idle_ms) {}
  // A new session's value (64 hexadecimal digits); empty when the system
  // has no random bytes to give.
  std::string open(int64_t now_ms);
  // True when value names a live session (and counts as a use of it).
  bool valid(const char *value, int64_t now_ms);
  // Ends the session value names, if any.
  void close(const char *value);
  size_t size();

private:
  struct Session {
    std::string value;
    int64_t last_used_ms;
  };
  // The index of value among sessions_ (every one compared), or -1.
  long find(const char *value) const;
  void expire(int64_t now_ms);

  std::mutex mutex_;
  std::vector<Session> sessions_;
  size_t limit_;
  int64_t idle_ms_;
};

// The rule for one server: the token (empty only in the open form) and
// the sessions of its login.
class QUAR_API Access {
public:
  Access(std::string token, bool open);
  bool open() const { return open_; }
  // A request is admitted by the token in its Authorization header or by
  // a live session named in its cookie (either may be null).
  bool admits(const char *authorization, const char *session, int64_t now_ms);
  bool token_ok(const char *authorization) const;
  Sessions &sessions() { return sessions_; }

private:
  std::string token_;
  bool open_;
  Sessions sessions_;
};

} // namespace quar_http

#endif // QUAR_HOST_HTTP_ACCESS_H
