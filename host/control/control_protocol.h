/*
 * The control socket's wire format (private to libquar).
 *
 * A request is one byte of kind, a 32-bit big-endian length and that many
 * bytes; a reply is a 32-bit big-endian status, a length and the bytes. On
 * connect the server sends one reply first: status 0 and "quar VERSION pid
 * PID" to a peer it serves, or kRefused and the reason before it closes.
 * Exported for the tests, which speak it to refused and vanishing peers.
 */
#ifndef QUAR_HOST_CONTROL_PROTOCOL_H
#define QUAR_HOST_CONTROL_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_control {

constexpr char kRun = 'R';      // run the command line; reply: its status and output
constexpr char kComplete = 'C'; // complete the line; reply: 0 and candidates, one per line

constexpr int32_t kRefused = -100; // hello status of a peer that is not served

constexpr size_t kRequestMax = 64 * 1024;
constexpr size_t kReplyMax = 64 * 1024 * 1024;

// Whole-frame I/O on a stream socket; false on error, end of stream or a
// frame over its limit. timeout_ms < 0 waits without limit; otherwise it
// bounds the whole frame (a peer that drips bytes gains nothing).
QUAR_API bool send_request(int fd, char kind, const std::string &body);
QUAR_API bool read_request(int fd, char &kind, std::string &body);
QUAR_API bool send_reply(int fd, int32_t status, const std::string &body, int timeout_ms = -1);
QUAR_API bool read_reply(int fd, int32_t &status, std::string &body, int timeout_ms = -1);

// A request as the server reads it: the whole frame within timeout_ms of
// the call. A length over kRequestMax is seen in the header and refused
// before any of the body is read (length says how long it claimed).
enum class Request {
  ok,
  closed,   // end of stream or an error
  late,     // the frame did not arrive in time
  too_long, // the header claimed more than kRequestMax
};
QUAR_API Request read_request_within(int fd, char &kind, std::string &body, int timeout_ms, uint32_t &length);

} // namespace quar_control

#endif // QUAR_HOST_CONTROL_PROTOCOL_H
