// Following an append-only JSON Lines file: see file_follow.h.
#include "audit/file_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace quar_audit {

namespace {

// Reads an append-only file line by line and notices when it is cut or replaced. The state is a
// position (offset, line number and a hash of the first line) plus a buffer of bytes read from
// that offset. After open, next serves whole lines from the buffer and refills it at the position;
// once it returns false, check_change looks for a rotation. Nothing here locks, so a follower
// needs one thread at a time. The constant is the size of the first read of a refill.
constexpr size_t kChunk = 1u << 20;

// Monotonic, so setting the wall clock does not disturb the check interval.
long long steady_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// The text is compared as a whole in seek, so changing its form makes positions kept by callers
// stop matching, and reading restarts at the beginning.
std::string file_identity(const char *line, size_t len)
{
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < len; ++i) {
    // Without the cast, bytes from 0x80 up could be sign-extended and alter the upper bits of the
    // hash.
    h ^= static_cast<unsigned char>(line[i]);
    h *= 1099511628211ull;
  }
  // At most 8 + 16 + 1 + 20 characters and the terminator, 46 bytes in all.
  char buf[48];
  std::snprintf(buf, sizeof(buf), "fnv1a64:%016llx:%zu", static_cast<unsigned long long>(h), len);
  return buf;
}

bool pread_all(int fd, std::string &buf, uint64_t offset, size_t want)
{
  buf.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      buf.resize(got);
      return false;
    }
    // End of file is no error: the caller recognizes it by buf being shorter than want.
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return true;
}

LineFollower::~LineFollower()
{
  if (fd_ >= 0)
    ::close(fd_);
}

int open_for_reading(const std::string &path, dev_t &dev, ino_t &ino)
{
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0)
    return -1;
  // Asked of the open descriptor, not the path, so the numbers belong to the opened file even if
  // the path is replaced meanwhile.
  struct stat st;
  if (::fstat(f, &st) != 0) {
    ::close(f);
    return -1;
  }
  dev = st.st_dev;
  ino = st.st_ino;
  return f;
}

bool LineFollower::open()
{
  dev_t dev;
  ino_t ino;
  // The new file is opened before the old one is closed; on failure the follower keeps its old
  // file and position.
  const int f = open_for_reading(path_, dev, ino);
  if (f < 0)
    return false;
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = f;
  dev_ = dev;
  ino_ = ino;
  at_ = Position{};
  buf_.clear();
  buf_pos_ = 0;
  // May find no whole line yet; next tries again.
  ensure_identity();
  return true;
}

bool LineFollower::ensure_identity()
{
  if (!at_.file_id.empty())
    return true;
  std::string head;
  for (size_t want = 4096;; want *= 2) {
    if (!pread_all(fd_, head, 0, want))
      return false;
    const void *nl = std::memchr(head.data(), '\n', head.size());
    if (nl) {
      at_.file_id = file_identity(head.data(), static_cast<size_t>(static_cast<const char *>(nl) - head.data()));
      return true;
    }
    // A short read means the end was reached without a newline. Otherwise the read is doubled: a
    // first line of 10000 bytes is found on the third try, with 16384.
    if (head.size() < want)
      return false;
  }
}

bool LineFollower::identity_matches()
{
  if (at_.file_id.empty())
    return true;
  std::string head;
  for (size_t want = 4096;; want *= 2) {
    if (!pread_all(fd_, head, 0, want))
      return true;  // a read error is not a rotation
    const void *nl = std::memchr(head.data(), '\n', head.size());
    if (nl)
      return file_identity(head.data(), static_cast<size_t>(static_cast<const char *>(nl) - head.data())) ==
             at_.file_id;
    if (head.size() < want)
      return false;  // no whole first line: the file was cut
  }
}

// Needs an open file; before that the position is dropped, not remembered.
void LineFollower::seek(const Position &p)
{
  buf_.clear();
  buf_pos_ = 0;
  if (fd_ < 0)
    return;
  const std::string mine = at_.file_id;
  if (!mine.empty() && p.file_id == mine) {
    at_ = p;
    return;
  }
  at_ = Position{};
  at_.file_id = mine;
}

bool LineFollower::next(std::string &line, size_t max_line)
{
  if (fd_ < 0 || !ensure_identity())
    return false;
  for (;;) {
    // The buffer counts only while its read point is the current position; otherwise it is
    // refilled.
    if (buf_pos_ < buf_.size() && buf_offset_ + buf_pos_ == at_.offset) {
      const char *start = buf_.data() + buf_pos_;
      const void *nl = std::memchr(start, '\n', buf_.size() - buf_pos_);
      if (nl) {
        const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - start);
        buf_pos_ += len + 1;
        // The newline is counted too: a line of 3 bytes at offset 100 moves the position to 104.
        at_.offset += len + 1;
        ++at_.line;
        if (len > max_line)
          continue;
        line.assign(start, len);
        return true;
      }
    }
    // Refill from the position: what is left of a partial line and the rest.
    std::string chunk;
    size_t want = kChunk;
    for (;;) {
      if (!pread_all(fd_, chunk, at_.offset, want))
        return false;
      if (chunk.size() < want || std::memchr(chunk.data(), '\n', chunk.size()))
        break;
      if (want > max_line) {
        // A line without end beyond the cap: skipped once its end is there.
        return false;
      }
      want *= 2;
    }
    if (!std::memchr(chunk.data(), '\n', chunk.size())) {
      // Only part of a line is there. The position stays at its start, so a later call reads it
      // again from the beginning.
      buf_.clear();
      buf_pos_ = 0;
      return false;
    }
    buf_ = std::move(chunk);
    buf_offset_ = at_.offset;
    buf_pos_ = 0;
  }
}

LineFollower::Change LineFollower::check_change()
{
  if (fd_ < 0) {
    if (open())
      return Change::replaced;
    return Change::none;
  }
  if (steady_ms() - last_check_ms_ < 1000)
    return Change::none;
  last_check_ms_ = steady_ms();
  struct stat mine, at_path;
  // The size alone misses a file that was cut and has grown past the offset again; the first line
  // then differs.
  if ((::fstat(fd_, &mine) == 0 && static_cast<uint64_t>(mine.st_size) < at_.offset) || !identity_matches()) {
    at_ = Position{};
    buf_.clear();
    buf_pos_ = 0;
    ensure_identity();
    return Change::shrank;
  }
  // During a rotation the path may be missing for a moment; the old file is then kept.
  if (::stat(path_.c_str(), &at_path) != 0 || (at_path.st_dev == dev_ && at_path.st_ino == ino_))
    return Change::none;
  int f = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0)
    return Change::none;
  char head[4096];
  ssize_t n = ::pread(f, head, sizeof(head), 0);
  ::close(f);
  if (n <= 0 || !std::memchr(head, '\n', static_cast<size_t>(n)))
    return Change::none;
  // The writer's last write to the old file may have ended after the end
  // was last found: one more turn of reading it before moving on.
  if (!switch_pending_) {
    switch_pending_ = true;
    // Lets the next call pass the one-second limit, so the switch waits for just one more round of
    // reading.
    last_check_ms_ = 0;
    return Change::none;
  }
  // Cleared before opening: if that fails, the old file stays in use and both turns start over.
  switch_pending_ = false;
  if (!open())
    return Change::none;
  return Change::replaced;
}

} // namespace quar_audit
