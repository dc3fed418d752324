// The plan view's files: those built into libquar, or with --http-root
// those of a folder, read at each request (for developing the page). Each
// with its content type and a strong ETag.
#ifndef QUAR_HOST_HTTP_PAGE_FILES_H
#define QUAR_HOST_HTTP_PAGE_FILES_H

#include <cstddef>
#include <string>

namespace quar_http {

struct PageFile {
  const char *data = nullptr;
  size_t size = 0;
  std::string owned;  // the bytes of a file read from the folder (data points here)
  const char *type = "";
  std::string etag;   // quoted
};

enum class PageLookup { found, missing, unreadable };

class PageFiles {
 public:
  PageFiles() = default;
  ~PageFiles();
  PageFiles(const PageFiles &) = delete;
  PageFiles &operator=(const PageFiles &) = delete;

  // An empty root: the built-in files. Else the folder, opened now; false
  // with the cause when it is not one.
  bool open(const std::string &root, std::string *error);

  // The file of a request path ("/" is index.html). From the folder only a
  // regular file beneath it, by a name of letters, digits, '-', '_' and '.'
  // (none starting with '.') that ends in .html, .css or .js; a symbolic
  // link is followed only while it stays beneath the folder.
  PageLookup find(const std::string &path, PageFile *file) const;

  bool from_folder() const { return root_fd_ >= 0; }

 private:
  int root_fd_ = -1;
  std::string root_;
};

// True when an If-None-Match header value names etag (or is "*").
bool etag_matches(const char *if_none_match, const std::string &etag);

} // namespace quar_http

#endif // QUAR_HOST_HTTP_PAGE_FILES_H
