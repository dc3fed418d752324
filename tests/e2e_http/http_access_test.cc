// Who may use quar's HTTP server: the rule checked at start (a token for
// every request, loopback included, unless --http-open-loopback on a
// loopback address), the token file opened as a secret, HTTP Basic with
// the token as the password only, and the browser's login: an opaque,
// Secure, HttpOnly, SameSite=Strict session cookie that ends at logout.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace {

using namespace http_test;

std::string base64(const std::string &in)
{
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = -6;
  for (unsigned char c : in) {
    v = (v << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += t[(v >> bits) & 0x3f];
      bits -= 6;
    }
  }
  if (bits > -6)
    out += t[((v << 8) >> (bits + 8)) & 0x3f];
  while (out.size() % 4)
    out += '=';
  return out;
}

// quar with a devices file of one radar nobody serves, and extra options.
struct Start {
  Start(const TempDir &dir, const std::vector<std::string> &extra)
  {
    quartest::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-nowhere", free_port()));
    std::vector<std::string> args{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                                  dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--duration", "20",
                                  "--control", dir.file("control")};
    args.insert(args.end(), extra.begin(), extra.end());
    quar = std::make_unique<sim_test::ChildProcess>(args, dir.file("quar.stderr"), false);
  }
  std::unique_ptr<sim_test::ChildProcess> quar;
};

TEST(HttpAccessStart, AnUnsoundAccessRuleIsRefusedBeforeAnythingBinds)
{
  TempDir dir;
  const std::string token = write_token_file(dir);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *reason;
  } cases[] = {
      {"loopback without a token", {"--http", "127.0.0.1:0"}, "needs --http-token-file"},
      {"IPv6 loopback without a token", {"--http", "[::1]:0"}, "needs --http-token-file"},
      {"any address without a token", {"--http", "0.0.0.0:0"}, "not a loopback address"},
      {"open, but not on loopback", {"--http", "0.0.0.0:0", "--http-open-loopback"}, "not a loopback address"},
      {"open and a token", {"--http", "127.0.0.1:0", "--http-open-loopback", "--http-token-file", token},
       "exclude each other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start s(dir, c.args);
    ASSERT_TRUE(s.quar->wait_exit(10000));
    EXPECT_TRUE(s.quar->exited_with(1));
    const std::string err = quartest::read_file(dir.file("quar.stderr"));
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(quartest::read_file(dir.file("quar.log")).find("HTTP server on"), std::string::npos);
  }
}

TEST(HttpAccessStart, TheTokenFileIsOpenedAsASecret)
{
  TempDir dir;
  const std::string token = "secret-token-0123456789abcdef";
  const std::string good = write_token_file(dir, token, "good.token");
  auto file = [&](const std::string &name, const std::string &text, mode_t mode) {
    const std::string path = dir.file(name);
    quartest::write_file(path, text);
    chmod(path.c_str(), mode);
    return path;
  };
  ASSERT_EQ(symlink(good.c_str(), dir.file("link.token").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.token").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("folder.token").c_str(), 0700), 0);
  struct Case {
    const char *name;
    std::string path;
    const char *reason;
  } cases[] = {
      {"readable by others", file("others.token", token + "\n", 0644), "by others than its owner (chmod 600 it)"},
      {"readable by its group", file("group.token", token + "\n", 0640), "by others than its owner"},
      {"writable by others", file("written.token", token + "\n", 0602), "by others than its owner"},
      {"a symbolic link", dir.file("link.token"), "is a symbolic link"},
      {"a FIFO", dir.file("fifo.token"), "is not a regular file"},
      {"a device", "/dev/zero", "is not a regular file"},
      {"a folder", dir.file("folder.token"), "is not a regular file"},
      {"larger than the cap", file("large.token", token + "\n" + std::string(8192, 'x') + "\n", 0600),
       "is larger than 4096 bytes"},
      {"missing", dir.file("missing.token"), "cannot open"},
      {"empty", file("empty.token", "\n", 0600), "is empty"},
      {"short", file("short.token", "abc\n", 0600), "shorter than 16 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start s(dir, {"--http", "127.0.0.1:0", "--http-token-file", c.path});
    // Refused at once: nothing waits for a writer or reads without end.
    ASSERT_TRUE(s.quar->wait_exit(10000)) << "quar did not stop";
    EXPECT_TRUE(s.quar->exited_with(1));
    const std::string err = quartest::read_file(dir.file("quar.stderr"));
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find(c.path), std::string::npos) << "the file is not named: " << err;
    EXPECT_EQ(err.find(token), std::string::npos) << "the token is shown";
  }
  // The file itself, its owner's alone: quar serves, and the token is never logged.
  Start s(dir, {"--http", "127.0.0.1:0", "--http-token-file", good});
  const std::string url = wait_for_url(dir.file("quar.log"), 10000);
  ASSERT_FALSE(url.empty()) << quartest::read_file(dir.file("quar.stderr"));
  EXPECT_EQ(request(url + "metrics", {bearer(token)}).status, 200);
  s.quar->signal(SIGTERM);
  ASSERT_TRUE(s.quar->wait_exit(10000));
  EXPECT_EQ(quartest::read_file(dir.file("quar.log")).find(token), std::string::npos);
}

TEST(HttpAccess, LoopbackNeedsTheTokenUnlessTheServerIsOpen)
{
  const std::vector<std::string> paths{"api/tracks", "api/devices", "api/events", "api/config", "metrics",
                                       "plan.js",    "api/cameras/cam-north/latest.jpg"};
  {
    Picture p(1);  // the token, on 127.0.0.1
    ASSERT_FALSE(p.url.empty()) << p.log();
    for (const std::string &path : paths) {
      Reply r = request(p.url + path);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.headers["www-authenticate"].rfind("Basic realm=\"quar\"", 0), 0u) << path;
    }
    // The page sends a browser to the login form.
    Reply page = request(p.url);
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.headers["location"], "/login");
    EXPECT_EQ(request(p.url, auth()).status, 200);
  }
  {
    Picture p(1, {"--http-open-loopback"});
    ASSERT_FALSE(p.url.empty()) << p.log();
    for (const char *path : {"", "api/tracks", "metrics", "api/config"})
      EXPECT_EQ(request(p.url + path).status, 200) << path;
    Reply login = request(p.url + "login", {}, "POST");
    EXPECT_EQ(login.status, 204);
    EXPECT_EQ(login.headers.count("set-cookie"), 0u) << "a session where none is needed";
    EXPECT_NE(p.log().find("open on loopback, no token"), std::string::npos) << p.log();
  }
}

TEST(HttpAccess, BasicAuthenticationTakesTheTokenAsThePasswordOnly)
{
  Picture p(1);
  ASSERT_FALSE(p.url.empty()) << p.log();
  const std::string t = kToken;
  struct Case {
    std::string credentials;  // user:password, before base64
    long status;
  } cases[] = {
      {"operator:" + t, 200},
      {":" + t, 200},
      {t + ":" + t, 200},
      {t + ":", 401},          // the token as the user name
      {t + ":wrong", 401},     // the token as the user name, a wrong password
      {t, 401},                // no colon: no password at all
      {"operator:wrong", 401},
      {"operator:" + t.substr(1), 401},
      {"operator:" + t + " ", 401},
  };
  for (const Case &c : cases) {
    Reply r = request(p.url + "api/tracks", {"Authorization: Basic " + base64(c.credentials)});
    EXPECT_EQ(r.status, c.status) << c.credentials;
  }
  EXPECT_EQ(request(p.url + "api/tracks", {"Authorization: Basic not*base64"}).status, 401);
}

// The value of the session cookie in a Set-Cookie header, "" when none.
std::string session_of(const std::string &set_cookie)
{
  std::smatch m;
  static const std::regex value("^quar_session=([^;]*)");
  return std::regex_search(set_cookie, m, value) ? m[1].str() : "";
}

TEST(HttpLogin, TheTokenBuysAnOpaqueSessionCookieThatEndsAtLogout)
{
  Picture p(1);
  ASSERT_FALSE(p.url.empty()) << p.log();

  // The form, open to all, under a strict content policy.
  Reply form = request(p.url + "login");
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(form.body.find("type=\"password\""), std::string::npos);
  EXPECT_NE(form.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(request(p.url + "login.js").status, 200);

  // A wrong token: no session, and no challenge that would open the
  // browser's password dialog.
  struct Refused {
    const char *name;
    std::vector<std::string> headers;
  } refused[] = {
      {"no token", {}},
      {"a wrong token", {bearer("wrong-token-0123456789abcdef")}},
      {"the token as a Basic user name", {"Authorization: Basic " + base64(std::string(kToken) + ":")}},
  };
  for (const Refused &c : refused) {
    Reply r = request(p.url + "login", c.headers, "POST");
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << c.name;
    EXPECT_EQ(r.headers["www-authenticate"].rfind("Bearer", 0), 0u) << c.name;
  }

  Reply login = request(p.url + "login", auth(), "POST");
  ASSERT_EQ(login.status, 204) << login.body;
  const std::string cookie = login.headers["set-cookie"];
  const std::string session = session_of(cookie);
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{64}"))) << cookie;
  EXPECT_EQ(cookie.find(kToken), std::string::npos) << "the cookie carries the token";
  for (const char *attribute : {"; Path=/", "; Secure", "; HttpOnly", "; SameSite=Strict"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " missing: " << cookie;
  const std::string other = session_of(request(p.url + "login", auth(), "POST").headers["set-cookie"]);
  EXPECT_NE(other, session) << "two logins, one session";

  // The cookie admits; anything like it does not.
  struct Cookie {
    std::string value;
    long status;
  } cookies[] = {
      {session, 200},
      {other, 200},
      {std::string(64, '0'), 401},
      {session.substr(0, 63), 401},
      {session + "0", 401},
      {kToken, 401},
      {"", 401},
  };
  for (const Cookie &c : cookies) {
    Reply r = request(p.url + "api/tracks", {"Cookie: quar_session=" + c.value});
    EXPECT_EQ(r.status, c.status) << "cookie '" << c.value << "'";
    if (r.status == 401) {  // a page whose session ended goes back to the form, not to a dialog
      EXPECT_EQ(r.headers["www-authenticate"].rfind("Bearer", 0), 0u);
    }
  }
  EXPECT_EQ(request(p.url, {"Cookie: quar_session=" + session}).status, 200);

  // Logout ends that session only, and clears the cookie.
  Reply logout = request(p.url + "logout", {"Cookie: quar_session=" + session}, "POST");
  EXPECT_EQ(logout.status, 204);
  EXPECT_NE(logout.headers["set-cookie"].find("Max-Age=0"), std::string::npos) << logout.headers["set-cookie"];
  EXPECT_EQ(request(p.url + "api/tracks", {"Cookie: quar_session=" + session}).status, 401);
  EXPECT_EQ(request(p.url + "api/tracks", {"Cookie: quar_session=" + other}).status, 200);

  // The browser's own dialog: a Basic challenge, then the page.
  Reply dialog = request(p.url + "login/basic");
  EXPECT_EQ(dialog.status, 401);
  EXPECT_EQ(dialog.headers["www-authenticate"].rfind("Basic realm=\"quar\"", 0), 0u);
  EXPECT_EQ(request(p.url + "login/basic", {"Authorization: Basic " + base64(std::string(kToken) + ":")}).status, 401);
  Reply through = request(p.url + "login/basic", {"Authorization: Basic " + base64(std::string("op:") + kToken)});
  EXPECT_EQ(through.status, 303);
  EXPECT_EQ(through.headers["location"], "/");

  // The login paths keep to their methods and take no body.
  EXPECT_EQ(request(p.url + "logout").status, 405);
  EXPECT_EQ(request(p.url + "login", auth(), "DELETE").status, 405);
  EXPECT_EQ(request(p.url + "login", auth(), "POST", "token=x").status, 400);

  const std::string log = p.log();
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the token is in the log";
  EXPECT_EQ(log.find(session), std::string::npos) << "a session is in the log";
}

} // namespace
