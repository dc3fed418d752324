// Attaching to a running quar.
#include "control/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/control_protocol.h"

namespace quar_control {

// Connects to a running instance's control socket, checks its greeting, then sends command lines
// and completion requests over the same connection and reads one reply to each. attach must
// succeed first: without a descriptor, run and complete return false. The descriptor stays open
// until the object is destroyed, even after a failed exchange.
Attachment::~Attachment()
{
  if (fd_ >= 0)
    ::close(fd_);
}

Attach Attachment::attach(const std::string &path, std::string &why)
{
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    why = "the control path '" + path + "' is empty or too long";
    return Attach::refused;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("cannot make a socket: ") + std::strerror(errno);
    return Attach::refused;
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(fd);
    // No socket file, a file nobody listens on, or a parent that is no folder: nothing answers,
    // and why stays as it was.
    if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR)
      return Attach::no_instance;
    why = "cannot attach to '" + path + "': " + std::strerror(error);
    return Attach::refused;
  }
  int32_t status = 0;
  std::string hello;
  if (!read_reply(fd, status, hello, 5000)) {
    ::close(fd);
    why = "no greeting from '" + path + "'";
    return Attach::refused;
  }
  if (status != 0) {
    ::close(fd);
    why = "'" + path + "' " + hello;
    while (!why.empty() && why.back() == '\n')
      why.pop_back();
    return Attach::refused;
  }
  // Stored after the greeting has passed, so a failed attempt changes neither field.
  fd_ = fd;
  hello_ = hello;
  return Attach::attached;
}

bool Attachment::run(const std::string &line, int32_t &result, std::string &output)
{
  // The reply is awaited without a time limit, as a command may run long; complete gives up after
  // 5000 ms.
  return fd_ >= 0 && send_request(fd_, kRun, line) && read_reply(fd_, result, output);
}

bool Attachment::complete(const std::string &line, std::vector<std::string> &candidates)
{
  int32_t status = 0;
  std::string text;
  if (fd_ < 0 || !send_request(fd_, kComplete, line) || !read_reply(fd_, status, text, 5000))
    return false;
  candidates.clear();
  // Empty lines are skipped, and the last candidate may lack its newline.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    if (end > at)
      candidates.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

std::string terminal_safe(const std::string &output)
{
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(output.size());
  for (unsigned char c : output) {
    // The byte is unsigned, so values from 0x80 up, as in UTF-8 text, pass unchanged. The escape
    // byte 0x1b comes out as the four characters \x1b.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace quar_control
