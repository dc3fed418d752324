// The plan view's files: the built-in table, or a folder read at each
// request with every name checked and every open kept beneath the folder.
#include "http/page_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/www_files.h"

namespace quar_http {

namespace {

constexpr off_t kFolderFileLimit = 8 << 20;  // bytes: a page's file, not a data set

const char *type_of(const std::string &name)
{
  auto ends = [&](const char *suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (ends(".html"))
    return "text/html; charset=utf-8";
  if (ends(".css"))
    return "text/css; charset=utf-8";
  if (ends(".js"))
    return "text/javascript; charset=utf-8";
  return nullptr;
}

// The request path as a name relative to the folder; empty when it is not
// one the folder may serve.
std::string folder_name(const std::string &path)
{
  if (path == "/")
    return "index.html";
  if (path.size() < 2 || path[0] != '/')
    return "";
  const std::string name = path.substr(1);
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos)
      end = name.size();
    if (end == at || name[at] == '.')
      return "";  // an empty part, "." or "..", or a hidden name
    for (size_t i = at; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.'))
        return "";
    }
    at = end + 1;
  }
  return type_of(name) ? name : "";
}

// Opens name beneath the folder: the kernel refuses any step out of it,
// by "..", an absolute symbolic link or one that leads out.
int open_beneath(int root_fd, const std::string &root, const std::string &name)
{
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS)
    return static_cast<int>(fd);
  // A kernel without openat2: the resolved path must lie beneath the
  // folder's, and the file opened is the one resolved.
  char resolved[PATH_MAX], base[PATH_MAX];
  if (!realpath((root + "/" + name).c_str(), resolved) || !realpath(root.c_str(), base))
    return -1;
  const size_t n = std::strlen(base);
  if (std::strncmp(resolved, base, n) != 0 || resolved[n] != '/') {
    errno = EXDEV;
    return -1;
  }
  return ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

} // namespace

PageFiles::~PageFiles()
{
  if (root_fd_ >= 0)
    ::close(root_fd_);
}

bool PageFiles::open(const std::string &root, std::string *error)
{
  if (root.empty())
    return true;
  root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    *error = "--http-root " + root + ": " + std::strerror(errno);
    return false;
  }
  root_ = root;
  return true;
}

PageLookup PageFiles::find(const std::string &path, PageFile *file) const
{
  if (root_fd_ < 0) {
    for (size_t i = 0; i < kWwwFileCount; ++i) {
      const WwwFile &f = kWwwFiles[i];
      if (path != f.path)
        continue;
      file->data = reinterpret_cast<const char *>(f.data);
      file->size = f.size;
      file->type = f.type;
      file->etag = f.etag;
      return PageLookup::found;
    }
    return PageLookup::missing;
  }
  const std::string name = folder_name(path);
  if (name.empty())
    return PageLookup::missing;
  const int fd = open_beneath(root_fd_, root_, name);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == ELOOP ? PageLookup::missing
                                                                                 : PageLookup::unreadable;
  struct stat st {};
  PageLookup result = PageLookup::unreadable;
  if (fstat(fd, &st) != 0) {
    result = PageLookup::unreadable;
  } else if (!S_ISREG(st.st_mode)) {
    result = PageLookup::missing;
  } else if (st.st_size <= kFolderFileLimit) {
    file->owned.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < file->owned.size()) {
      const ssize_t n = ::read(fd, file->owned.data() + got, file->owned.size() - got);
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
    if (got == file->owned.size()) {
      char tag[96];
      std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(st.st_ino),
                    static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
                    static_cast<long>(st.st_mtim.tv_nsec));
      file->etag = tag;
      file->data = file->owned.data();
      file->size = file->owned.size();
      file->type = type_of(name);
      result = PageLookup::found;
    }
  }
  ::close(fd);
  return result;
}

bool etag_matches(const char *if_none_match, const std::string &etag)
{
  if (!if_none_match)
    return false;
  const std::string text = if_none_match;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos)
      end = text.size();
    size_t b = at, e = end;
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
      ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
      --e;
    std::string tag = text.substr(b, e - b);
    if (tag == "*")
      return true;
    if (tag.compare(0, 2, "W/") == 0)
      tag.erase(0, 2);  // weak comparison, as If-None-Match asks
    if (tag == etag)
      return true;
    at = end + 1;
  }
  return false;
}

} // namespace quar_http
