/*
 * The HTTP server's only writes: acknowledging an alarm
 * (POST /api/alarms/ID/ack, an optional note) and arming or disarming a
 * zone (POST /api/zones/NAME/arm, on or off and seconds). The body is a
 * small form (application/x-www-form-urlencoded) or a JSON object. They act
 * through the alarm service, so what they change lands in the alarm log
 * with who made it. Who may write is decided by the server (http_server.cc:
 * the token or a session, and the Origin rule below).
 */
#ifndef QUAR_HOST_HTTP_ALARM_ACTIONS_H
#define QUAR_HOST_HTTP_ALARM_ACTIONS_H

#include <cstddef>
#include <string>

#include "quar/api.h"

namespace quar_http {

// The largest body a write takes, in bytes.
constexpr size_t kActionBodyMax = 4096;
// The longest note, in bytes.
constexpr size_t kNoteMax = 1000;

struct ActionReply {
  unsigned status = 200;
  std::string body;   // JSON for 200, else a one-line reason
};

// True for the paths of the writes.
QUAR_API bool is_action_path(const std::string &path);

// Runs the write path names with the body (of content_type) as who.
QUAR_API ActionReply run_action(const std::string &path, const char *content_type, const std::string &body,
                                const std::string &who);

// Why a write with this Origin header (null: none) is refused, or "" when
// it is not: a present Origin must be the server's own (http:// and the
// Host the request names, or the address it serves); an absent one is
// taken only from a client that sends the bearer token (not a browser).
QUAR_API std::string origin_refusal(const char *origin, const char *host, const std::string &server_url,
                                    bool bearer_token);

} // namespace quar_http

#endif // QUAR_HOST_HTTP_ALARM_ACTIONS_H
