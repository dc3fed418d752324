// The alarm log file: whole lines, cut back on a failed write.
#include "alarms/alarm_log.h"

#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/host_log.h"

namespace quar_alarms {

namespace {

// Appends whole lines to one file and keeps in memory those it could not write. append() writes
// directly only while nothing waits; otherwise lines join waiting_ and flush() writes them from
// the front, so the order holds. write_text() is where a failed write is undone by cutting the
// file back. open() and reopen() both settle an unfinished last line first.
constexpr off_t kTailScan = 1 << 20;

// Settles a file that ends inside a line (see the header).
void settle_tail(int fd, const std::string &path)
{
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return;
  // At most the last 1 MiB (1048576 bytes) is read back, so the cost of settling does not grow
  // with the log.
  const off_t scan = std::min<off_t>(st.st_size, kTailScan);
  std::string tail(static_cast<size_t>(scan), '\0');
  if (::pread(fd, tail.data(), tail.size(), st.st_size - scan) != static_cast<ssize_t>(tail.size()) ||
      tail.back() == '\n')
    return;
  const size_t newline = tail.rfind('\n');
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  const std::string fragment = tail.substr(start);
  json_error_t error;
  json_t *whole = json_loadb(fragment.data(), fragment.size(), 0, &error);
  json_decref(whole);
  if (whole) {
    if (::write(fd, "\n", 1) == 1)
      HOST_LOG(QUAR_LOG_WARNING, "Alarm log '%s' did not end with a line feed; its last line is ended\n", path.c_str());
    return;
  }
  // Cuts only when the start of the fragment is known: after a line feed, or at 0 when the whole
  // file was read. A 120-byte file ending in a 20-byte fragment becomes 100 bytes.
  if ((newline != std::string::npos || scan == st.st_size) &&
      ::ftruncate(fd, st.st_size - static_cast<off_t>(fragment.size())) == 0)
    HOST_LOG(QUAR_LOG_WARNING, "Alarm log '%s' ended inside a line an earlier run could not finish; its %zu-byte "
             "fragment is cut off\n", path.c_str(), fragment.size());
}

int open_file(const std::string &path, std::string &why)
{
  // Read too: the tail is read back to settle it.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return -1;
  }
  settle_tail(fd, path);
  return fd;
}

} // namespace

AlarmLog::~AlarmLog() { close(); }

bool AlarmLog::open(const std::string &path, std::string &why)
{
  close();
  // Kept even when opening fails, so reopen() can try the same path.
  path_ = path;
  fd_ = open_file(path, why);
  return fd_ >= 0;
}

bool AlarmLog::reopen(std::string &why)
{
  const int fd = open_file(path_, why);
  if (fd < 0)
    return false;
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
  return true;
}

void AlarmLog::close()
{
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool AlarmLog::write_line(const std::string &line) { return write_text(line + '\n', 1); }

bool AlarmLog::write_text(const std::string &text, size_t lines)
{
  if (fd_ < 0)
    return false;
  // The size before the write is where this text starts, and what a failure cuts back to.
  struct stat st{};
  if (::fstat(fd_, &st) != 0)
    return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      last_error_ = n < 0 ? std::strerror(errno) : "nothing written";
      ++failures_;
      // The file is open with O_APPEND, so after the cut the next write lands at the new end
      // without a seek.
      if (done > 0 && ::ftruncate(fd_, st.st_size) != 0)
        last_error_ += "; and the part written could not be cut back";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  written_ += lines;
  return true;
}

void AlarmLog::wait(std::string line)
{
  // When full, the oldest line gives way to the newest and is counted in lost_.
  if (waiting_.size() >= kMaxWaiting) {
    waiting_.pop_front();
    ++lost_;
  }
  waiting_.push_back(std::move(line));
}

void AlarmLog::append(std::string line)
{
  if (waiting_.empty() && write_line(line))
    return;
  wait(std::move(line));
  flush();
}

void AlarmLog::append(std::vector<std::string> lines)
{
  if (lines.empty())
    return;
  if (waiting_.empty()) {
    size_t bytes = 0;
    for (const std::string &l : lines)
      bytes += l.size() + 1;
    std::string text;
    text.reserve(bytes);
    for (const std::string &l : lines)
      text.append(l).push_back('\n');
    // Once cut back, a failed batch has left nothing in the file, so queueing all its lines writes
    // none twice.
    if (write_text(text, lines.size()))
      return;
  }
  for (std::string &l : lines)
    wait(std::move(l));
  flush();
}

bool AlarmLog::flush()
{
  while (!waiting_.empty()) {
    // A line leaves the queue only after it is written, so a failure keeps it at the front.
    if (!write_line(waiting_.front()))
      return false;
    waiting_.pop_front();
  }
  return true;
}

std::vector<std::string> AlarmLog::read_lines(const std::string &path)
{
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

} // namespace quar_alarms
