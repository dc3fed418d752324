/*
 * The HTTP server inside quar (libmicrohttpd, one polling thread in epoll
 * mode): the plan view page, Leaflet from the Debian package, GeoJSON of
 * tracks and devices, the live event stream and the metrics. Off unless
 * --http is given; every endpoint is read-only (GET and HEAD) but for the
 * alarm and zone writes (alarm_actions.h).
 */
#ifndef QUAR_HOST_HTTP_SERVER_H
#define QUAR_HOST_HTTP_SERVER_H

#include <string>

#include "http/http_options.h"
#include "quar/api.h"

namespace quar_http {

// Starts the server. False with the cause (nothing started, nothing bound)
// for a bad address, a non-loopback address without a usable token, or a
// bind that fails.
QUAR_API bool http_server_start(const HttpOptions &options, std::string *error);

// Why the options' address and access rule would not start the server
// (an address that does not resolve; neither a token file nor
// --http-open-loopback; open mode off loopback), or "" when they would; the
// token file is checked apart. For quar --check.
QUAR_API std::string http_access_problem(const HttpOptions &options);

// Stops it (a no-op when none runs): the feed stops observing, every client
// is closed.
QUAR_API void http_server_stop();

// "http://127.0.0.1:8080/" while it runs, else empty.
QUAR_API std::string http_server_url();

} // namespace quar_http

#endif // QUAR_HOST_HTTP_SERVER_H
