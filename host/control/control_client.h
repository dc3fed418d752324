/*
 * Attaching to a running quar through its control socket (private to
 * libquar): what `quar -x` and `quar -r` do when an instance answers.
 */
#ifndef QUAR_HOST_CONTROL_CLIENT_H
#define QUAR_HOST_CONTROL_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace quar_control {

enum class Attach {
  attached,    // an instance answered and serves this process
  no_instance, // nothing answers on the path (no socket, or a stale one)
  refused,     // an instance answers but cannot be used; why says so
};

class Attachment {
public:
  Attachment() = default;
  ~Attachment();
  Attachment(const Attachment &) = delete;
  Attachment &operator=(const Attachment &) = delete;

  Attach attach(const std::string &path, std::string &why);

  // Runs a command line there: true with the registry's result (0 done,
  // 1 usage printed, 2 failed, -1 unknown command) and the output; false
  // when the instance went away.
  bool run(const std::string &line, int32_t &result, std::string &output);

  // Completion candidates for the last word of line; false when the
  // instance went away.
  bool complete(const std::string &line, std::vector<std::string> &candidates);

  int fd() const { return fd_; }
  const std::string &hello() const { return hello_; } // "quar VERSION pid PID"

private:
  int fd_ = -1;
  std::string hello_;
};

// Output of an attached instance made safe for a terminal: control bytes
// other than line feed and tab are shown escaped.
std::string terminal_safe(const std::string &output);

} // namespace quar_control

#endif // QUAR_HOST_CONTROL_CLIENT_H
