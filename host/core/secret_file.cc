// Reading a file that holds a secret.
#include "core/secret_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quar_core {

// Opens the path once and makes each check on the descriptor, so the file checked is the one read
// even if the path is replaced meanwhile. text is assigned only on success; a failure leaves it
// untouched and sets why.
bool secret_file_read(const std::string &path, const char *what, size_t max_bytes, std::string &text,
                      std::string &why)
{
  const std::string named = std::string(what) + " '" + path + "'";
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = errno == ELOOP ? named + " is a symbolic link (name the file itself)"
                         : "cannot open " + named + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = named + " is not a regular file";
    return false;
  }
  // Any group or other bit refuses the file, execute included: 0640 leaves 040, 0600 leaves 0.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    ::close(fd);
    why = named + " may be read or written by others than its owner (chmod 600 it)";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    ::close(fd);
    why = named + " is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  // The spare byte reveals growth past the cap: with max_bytes 4096, a got of 4097 is refused,
  // 4096 accepted.
  std::string buffer(max_bytes + 1, '\0');
  size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      explicit_bzero(buffer.data(), buffer.size());
      why = "cannot read " + named + ": " + std::strerror(e);
      return false;
    }
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > max_bytes) {  // grew since fstat
    explicit_bzero(buffer.data(), buffer.size());
    why = named + " is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  text.assign(buffer.data(), got);
  // A plain memset before the buffer dies could be optimized away; text now holds the remaining
  // copy.
  explicit_bzero(buffer.data(), buffer.size());
  return true;
}

} // namespace quar_core
