// The HTTP server's options, as the quar program reads them (--http...).
#ifndef QUAR_HOST_HTTP_OPTIONS_H
#define QUAR_HOST_HTTP_OPTIONS_H

#include <string>

namespace quar_http {

struct HttpOptions {
  std::string listen;      // --http ADDR:PORT; empty: no server
  std::string token_file;  // --http-token-file: the access token every request needs
  bool open_loopback = false;  // --http-open-loopback: a loopback server admits every request without a token
  std::string tiles;       // --http-tiles URL-TEMPLATE: the page's base map; empty: a plain grid
  int trail = 20;          // --http-trail N: positions kept per track (2..1000)
  int track_timeout_s = 60;  // --http-track-timeout S: a track not reported for S seconds fades, then goes
  int max_connections = 4096;  // --http-max-connections N
  int max_per_address = 64;    // --http-max-connections-per-address N: from one client address; 0: no cap
  int header_timeout_s = 10;   // --http-header-timeout S: a request's line and headers must arrive within S seconds
  std::string root;        // --http-root DIR: the page's files read from DIR at each request (development)
  std::string leaflet_dir;  // where Leaflet is; empty: the Debian package's folder (QUAR_LEAFLET_DIR overrides)
};

} // namespace quar_http

#endif // QUAR_HOST_HTTP_OPTIONS_H
