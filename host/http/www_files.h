// The page's files (host/http/www/), built into libquar: their paths,
// content types, ETags and bytes, in a table generated at build time
// (cmake/embed_www.cmake).
#ifndef QUAR_HOST_HTTP_WWW_FILES_H
#define QUAR_HOST_HTTP_WWW_FILES_H

#include <cstddef>

namespace quar_http {

struct WwwFile {
  const char *path;  // as requested: "/" for index.html, "/plan.js", ...
  const char *type;  // the Content-Type
  const char *etag;  // a strong ETag, quoted: from the file's SHA-256
  const unsigned char *data;
  size_t size;
};

extern const WwwFile kWwwFiles[];
extern const size_t kWwwFileCount;

} // namespace quar_http

#endif // QUAR_HOST_HTTP_WWW_FILES_H
