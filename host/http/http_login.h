/*
 * The browser's way in: GET /login is a form for the access token (the
 * login link /login#token=TOKEN fills and sends it by itself, and the token
 * never leaves the browser in an address); POST /login with the token as
 * "Authorization: Bearer TOKEN" answers 204 with the session cookie,
 * POST /logout ends the session. A request that is not admitted is sent to
 * the form when it asks for the page (/), and gets 401 otherwise.
 */
#ifndef QUAR_HOST_HTTP_LOGIN_H
#define QUAR_HOST_HTTP_LOGIN_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/http_access.h"

namespace quar_http {

// The session cookie's name.
constexpr const char *kSessionCookie = "quar_session";

// An answer of the login paths, or to a request not admitted.
struct AccessReply {
  unsigned status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// True for the paths that answer without the token: /login, /login.js,
// /login/basic (HTTP Basic through the browser's dialog, then to /) and
// /logout.
bool is_login_path(const std::string &path);

// The answer for a login path.
AccessReply login_reply(Access &access, const std::string &path, const char *method, const char *authorization,
                        const char *session, int64_t now_ms);

// The answer to a request that is not admitted: the page (/) sends the
// browser to the login form; anything else is 401 with a challenge for
// HTTP Basic, or for Bearer only when the request carried a session cookie
// (a page whose session ended is not met with the browser's password
// dialog; it goes back to the form).
AccessReply refusal_reply(const std::string &path, bool had_session_cookie);

} // namespace quar_http

#endif // QUAR_HOST_HTTP_LOGIN_H
