// A headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
// JSON messages, each ended by a NUL byte, on descriptors 3 and 4): one
// page opened at an address, JavaScript evaluated in it, so a test can act
// on the page (type, click) as a user does.
#ifndef QUAR_TEST_BROWSER_SESSION_H
#define QUAR_TEST_BROWSER_SESSION_H

#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "browser_util.h"
#include "quar_run.h"
#include "temp_dir.h"

namespace http_test {

class BrowserSession {
public:
  BrowserSession(const quartest::TempDir &dir, const std::string &url)
  {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      // The browser reads descriptor 3 and writes descriptor 4.
      const int in = dup(to[0]), out = dup(from[1]);
      dup2(in, 3);
      dup2(out, 4);
      const int log = open(dir.file("chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      const std::string profile = "--user-data-dir=" + dir.file("profile");
      execl(kChromium, kChromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-proxy-server", "--window-size=1280,800",
            "--remote-debugging-pipe", "--no-sandbox", profile.c_str(), "about:blank", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    write_fd_ = to[1];
    read_fd_ = from[0];
    json_t *target = call("Target.createTarget", json_pack("{s:s}", "url", url.c_str()), false);
    const std::string id = sim_test::json_text(json_object_get(target, "result"), "targetId");
    json_decref(target);
    json_t *attached =
        call("Target.attachToTarget", json_pack("{s:s,s:b}", "targetId", id.c_str(), "flatten", 1), false);
    session_ = sim_test::json_text(json_object_get(attached, "result"), "sessionId");
    json_decref(attached);
  }
  ~BrowserSession()
  {
    if (write_fd_ >= 0)
      close(write_fd_);
    if (read_fd_ >= 0)
      close(read_fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return !session_.empty(); }

  // The value of expression in the page (a promise awaited), as JSON text;
  // "" when it threw or the browser did not answer.
  std::string eval(const std::string &expression)
  {
    json_t *reply = call("Runtime.evaluate",
                         json_pack("{s:s,s:b,s:b}", "expression", expression.c_str(), "returnByValue", 1,
                                   "awaitPromise", 1),
                         true);
    const json_t *result = json_object_get(json_object_get(reply, "result"), "result");
    std::string text;
    if (result && !json_object_get(json_object_get(reply, "result"), "exceptionDetails")) {
      char *dumped = json_dumps(json_object_get(result, "value"), JSON_ENCODE_ANY | JSON_COMPACT);
      text = dumped ? dumped : "";
      free(dumped);
    }
    json_decref(reply);
    return text;
  }

private:
  // Sends a command and returns its answer (owned), or null after 20 s.
  json_t *call(const char *method, json_t *params, bool in_page)
  {
    const int id = ++next_id_;
    json_t *message = json_pack("{s:i,s:s,s:o}", "id", id, "method", method, "params", params);
    if (in_page)
      json_object_set_new(message, "sessionId", json_string(session_.c_str()));
    char *text = json_dumps(message, JSON_COMPACT);
    json_decref(message);
    std::string out(text);
    free(text);
    out += '\0';
    if (write(write_fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      return nullptr;
    const long long deadline = sim_test::now_ms() + 20000;
    for (;;) {
      size_t end;
      while ((end = buffer_.find('\0')) != std::string::npos) {
        json_error_t error;
        json_t *reply = json_loadb(buffer_.data(), end, 0, &error);
        buffer_.erase(0, end + 1);
        if (reply && json_integer_value(json_object_get(reply, "id")) == id)
          return reply;
        json_decref(reply);
      }
      const long long left = deadline - sim_test::now_ms();
      if (left <= 0)
        return nullptr;
      pollfd p{read_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0)
        continue;
      char buf[65536];
      const ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0)
        return nullptr;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1, next_id_ = 0;
  std::string session_, buffer_;
};

} // namespace http_test

#endif // QUAR_TEST_BROWSER_SESSION_H
