// The control socket's frames.
#include "control/control_protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace quar_control {

namespace {

using Clock = std::chrono::steady_clock;

// Sends every byte; deadline bounds the whole send when set.
bool send_all(int fd, const char *data, size_t length, const Clock::time_point *deadline = nullptr)
{
  while (length > 0) {
    if (deadline) {
      // Worked out anew on each turn, so partial progress or an interrupted poll does not extend
      // the time allowed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        return false;
      pollfd pfd{fd, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return false;
    }
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
    // process. With a deadline the send must not block: poll promises some room, not room for all
    // the bytes, so a full buffer leads back to poll.
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0 && (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))))
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly length bytes; deadline bounds the wait when set.
bool read_all(int fd, char *data, size_t length, const Clock::time_point *deadline)
{
  while (length > 0) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        return false;
      pollfd pfd{fd, POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return false;
    }
    ssize_t n = ::recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero is the end of the stream; in the middle of a frame it is a failure like any other.
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Most significant byte first: 300 is written as 0, 0, 1, 44.
void put32(char *at, uint32_t value)
{
  at[0] = static_cast<char>(value >> 24);
  at[1] = static_cast<char>(value >> 16);
  at[2] = static_cast<char>(value >> 8);
  at[3] = static_cast<char>(value);
}

uint32_t get32(const char *at)
{
  // char may be signed: without the step through unsigned char, a byte of 0xC8 would widen to
  // 0xFFFFFFC8 and spoil the higher bytes.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(at[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool read_body(int fd, uint32_t length, size_t limit, std::string &body, const Clock::time_point *deadline)
{
  // Checked before the body is sized, since the length is the peer's claim and could ask for
  // nearly 4 GiB.
  if (length > limit)
    return false;
  body.assign(length, '\0');
  return length == 0 || read_all(fd, body.data(), length, deadline);
}

} // namespace

bool send_request(int fd, char kind, const std::string &body)
{
  // Refused before any byte goes out, so the stream stays in step and the connection can still be
  // used.
  if (body.size() > kRequestMax)
    return false;
  std::string frame(5, '\0');
  frame[0] = kind;
  put32(&frame[1], static_cast<uint32_t>(body.size()));
  frame += body;
  return send_all(fd, frame.data(), frame.size());
}

bool read_request(int fd, char &kind, std::string &body)
{
  char head[5];
  if (!read_all(fd, head, sizeof head, nullptr))
    return false;
  kind = head[0];
  return read_body(fd, get32(head + 1), kRequestMax, body, nullptr);
}

bool send_reply(int fd, int32_t status, const std::string &body, int timeout_ms)
{
  if (body.size() > kReplyMax)
    return false;
  // One deadline covers header and body together. A negative timeout leaves it unused, as bound is
  // then null.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  char head[8];
  // A negative status travels as two's complement: kRefused, -100, is sent as 0xFFFFFF9C and
  // read_reply casts it back.
  put32(&head[0], static_cast<uint32_t>(status));
  put32(&head[4], static_cast<uint32_t>(body.size()));
  const Clock::time_point *bound = timeout_ms < 0 ? nullptr : &deadline;
  return send_all(fd, head, sizeof head, bound) && send_all(fd, body.data(), body.size(), bound);
}

Request read_request_within(int fd, char &kind, std::string &body, int timeout_ms, uint32_t &length)
{
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const Clock::time_point *bound = timeout_ms < 0 ? nullptr : &deadline;
  auto failed = [&] { return bound && Clock::now() >= deadline ? Request::late : Request::closed; };
  char head[5];
  // Stays 0 when the header does not arrive whole, so the caller never sees a length from an
  // earlier request.
  length = 0;
  if (!read_all(fd, head, sizeof head, bound))
    return failed();
  kind = head[0];
  length = get32(head + 1);
  // The claimed body is left unread, so the next bytes are not a header. The caller may still
  // reply but must then end the connection, as serve_peer does.
  if (length > kRequestMax)
    return Request::too_long;
  return read_body(fd, length, kRequestMax, body, bound) ? Request::ok : failed();
}

bool read_reply(int fd, int32_t &status, std::string &body, int timeout_ms)
{
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const Clock::time_point *bound = timeout_ms < 0 ? nullptr : &deadline;
  char head[8];
  if (!read_all(fd, head, sizeof head, bound))
    return false;
  status = static_cast<int32_t>(get32(head));
  // On failure status may already be set while body is incomplete, so neither should be used
  // unless this returns true.
  return read_body(fd, get32(head + 4), kReplyMax, body, bound);
}

} // namespace quar_control
