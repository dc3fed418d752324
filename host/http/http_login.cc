// The login form, its script, the session cookie, and the answer to a
// request without access.
#include "http/http_login.h"

#include <cstring>

namespace quar_http {

namespace {

// Secure always: browsers keep it on http://127.0.0.1 and http://localhost
// (secure contexts) and over HTTPS, and refuse it on plain http elsewhere,
// so a session never travels unencrypted off this machine.
constexpr const char *kCookieAttributes = "; Path=/; Secure; HttpOnly; SameSite=Strict";

// Everything is denied first and then opened piece by piece: script and fetch from this origin,
// the inline style block, the form's own target. Inline script is not opened, so code placed
// straight into kLoginHtml would not run; that is why it has to come from /login.js.
constexpr const char *kLoginPolicy = "default-src 'none'; script-src 'self'; connect-src 'self'; "
                                     "style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
                                     "base-uri 'none'";

// The script finds the elements by the ids login, token, message and insecure, so a change of id
// here needs the same change in kLoginJs. The insecure paragraph starts hidden and only the script
// shows it.
const char *const kLoginHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quar: log in</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; color: #1d2630; max-width: 28em; margin: 10vh auto; padding: 0 16px; }
input { font: inherit; width: 100%; box-sizing: border-box; padding: 4px; margin: 4px 0 8px; }
button { font: inherit; }
#insecure { color: #8a1c00; }
</style>
<script src="/login.js" defer></script>
</head>
<body>
<h1><strong>quar</strong> situation</h1>
<form id="login" method="post" action="/login">
  <label for="token">Access token</label>
  <input id="token" name="token" type="password" autocomplete="current-password" required>
  <button type="submit">Log in</button>
</form>
<p id="message" role="status"></p>
<p id="insecure" hidden>This address is not a secure context: the browser does not keep the session
cookie here. Reach quar through HTTPS, or <a href="/login/basic">log in with the browser's password
dialog</a> (any user name, the token as the password; it then crosses the network readable).</p>
</body>
</html>
)HTML";

// Only a 204 counts as a login; location.replace then keeps the form out of the browser's history.
// The hash "#token=abc&view=plan" logs in with abc and ends at "/#plan". A view with other
// characters than letters, digits and hyphens, or longer than 40, is dropped and the login goes on
// to "/".
const char *const kLoginJs = R"JS('use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  function say(text) { $('message').textContent = text; }
  async function login(token, view) {
    say('Logging in\u2026');
    let r;
    try {
      r = await fetch('/login', { method: 'POST', headers: { Authorization: 'Bearer ' + token },
                                  credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      say('No answer from quar (' + e.message + ')');
      return;
    }
    if (r.status === 204) {
      location.replace('/' + (view ? '#' + view : ''));
      return;
    }
    say(r.status === 401 ? 'That token was refused.' : 'The login failed (' + r.status + ').');
    document.body.setAttribute('data-login', 'refused');
  }
  // "#token=TOKEN[&view=NAME]": the login link.
  function fromHash() {
    const out = {};
    for (const part of location.hash.replace(/^#/, '').split('&')) {
      const eq = part.indexOf('=');
      if (eq <= 0) continue;
      try { out[part.slice(0, eq)] = decodeURIComponent(part.slice(eq + 1)); } catch (e) { /* not ours */ }
    }
    return out;
  }
  if (!window.isSecureContext) $('insecure').hidden = false;
  const args = fromHash();
  const view = /^[A-Za-z0-9-]{1,40}$/.test(args.view || '') ? args.view : '';
  $('login').addEventListener('submit', (e) => { e.preventDefault(); login($('token').value.trim(), view); });
  if (args.token) {
    // The token leaves the address bar and the history at once.
    history.replaceState(null, '', location.pathname);
    login(args.token, view);
  }
})();
)JS";

// The status stands in the body too: 405 with "only POST" gives the line "405 only POST". The type
// stays the plain text default of AccessReply.
AccessReply text_reply(unsigned status, const std::string &reason)
{
  AccessReply r;
  r.status = status;
  r.body = std::to_string(status) + " " + reason + "\n";
  return r;
}

// A 405 has to name the permitted methods in an Allow header, so the same list serves the body and
// the header.
AccessReply not_allowed(const char *allow)
{
  AccessReply r = text_reply(405, std::string("only ") + allow);
  r.headers.emplace_back("Allow", allow);
  return r;
}

// A null method matches no name, so login_reply answers it with 405 on each of its paths.
bool is(const char *method, const char *name) { return method && std::strcmp(method, name) == 0; }

} // namespace

// Whole paths are compared, so "/login/" is not one of them. A path added here needs its own
// branch in login_reply, which treats what it does not recognise as /login.
bool is_login_path(const std::string &path)
{
  return path == "/login" || path == "/login.js" || path == "/login/basic" || path == "/logout";
}

// The three special paths are settled first; whatever is left is handled as /login, the form for
// GET and HEAD and the token check for POST.
AccessReply login_reply(Access &access, const std::string &path, const char *method, const char *authorization,
                        const char *session, int64_t now_ms)
{
  const bool read = is(method, "GET") || is(method, "HEAD");
  if (path == "/login.js") {
    if (!read)
      return not_allowed("GET, HEAD");
    AccessReply r;
    r.type = "application/javascript; charset=utf-8";
    r.body = kLoginJs;
    return r;
  }
  if (path == "/login/basic") {
    // The browser's own dialog: HTTP Basic, the token as the password.
    if (!read)
      return not_allowed("GET, HEAD");
    // The false asks refusal_reply for the Basic challenge, which is what makes the browser open
    // its password dialog.
    if (!access.open() && !access.token_ok(authorization))
      return refusal_reply(path, false);
    AccessReply r = text_reply(303, "logged in: the plan view is at /");
    r.headers.emplace_back("Location", "/");
    return r;
  }
  if (path == "/logout") {
    if (!is(method, "POST"))
      return not_allowed("POST");
    // A logout without a cookie has no session to close but still gets the 204 and the expired
    // cookie.
    if (session)
      access.sessions().close(session);
    AccessReply r;
    r.status = 204;
    // Max-Age=0 makes the browser drop the cookie. It replaces the stored one only if name and
    // path agree, hence the shared kCookieAttributes.
    r.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=; Max-Age=0" + kCookieAttributes);
    return r;
  }
  if (read) {
    AccessReply r;
    r.type = "text/html; charset=utf-8";
    r.body = kLoginHtml;
    r.headers.emplace_back("Content-Security-Policy", kLoginPolicy);
    return r;
  }
  if (!is(method, "POST"))
    return not_allowed("GET, HEAD, POST");
  AccessReply r;
  r.status = 204;
  if (access.open())
    return r;  // nothing to log in to
  // Bearer and not Basic here: the script reads the 401 itself and shows its message, without the
  // browser's dialog in between.
  if (!access.token_ok(authorization)) {
    r = text_reply(401, "a valid access token is needed");
    r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"quar\"");
    return r;
  }
  // An empty value means that no session was opened, so it is tested before the cookie is built.
  const std::string value = access.sessions().open(now_ms);
  if (value.empty())
    return text_reply(500, "no random bytes for a session");
  r.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + value + kCookieAttributes);
  return r;
}

AccessReply refusal_reply(const std::string &path, bool had_session_cookie)
{
  // The 303 makes the browser fetch /login with GET, whether or not a session cookie came along.
  if (path == "/") {
    AccessReply r = text_reply(303, "log in at /login");
    r.headers.emplace_back("Location", "/login");
    return r;
  }
  AccessReply r = text_reply(401, "a valid access token is needed");
  r.headers.emplace_back("WWW-Authenticate", had_session_cookie ? "Bearer realm=\"quar\""
                                                                : "Basic realm=\"quar\", charset=\"UTF-8\"");
  return r;
}

} // namespace quar_http
