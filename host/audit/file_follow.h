// Following an append-only JSON Lines file from a position of its own: the
// file's identity (its first line), whole lines after an offset, and the
// moves of a log rotation (a new file at the path, a file cut to nothing).
// Shared by the sinks that copy the audit file elsewhere.
#ifndef QUAR_HOST_AUDIT_FILE_FOLLOW_H
#define QUAR_HOST_AUDIT_FILE_FOLLOW_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_audit {

// The identity of a file: a hash of its first line (which holds a time in
// milliseconds and a time-based UUID, so no two files share it).
QUAR_API std::string file_identity(const char *line, size_t len);

// Reads up to want bytes at offset (fewer at the end of the file); false on
// a read error.
QUAR_API bool pread_all(int fd, std::string &buf, uint64_t offset, size_t want);

// Opens path for reading and gives its device and inode (what tells a file
// replaced at its path); -1 when it cannot be opened.
QUAR_API int open_for_reading(const std::string &path, dev_t &dev, ino_t &ino);

// Reads whole lines of one file from a position; the caller keeps the
// position that its peer has confirmed and rewinds to it after a failure.
class QUAR_API LineFollower {
public:
  struct Position {
    std::string file_id;  // empty: the file has no whole line yet
    uint64_t offset = 0;  // just after the last line taken
    uint64_t line = 0;    // the number of that line's successor in the file (0: the first)
  };
  enum class Change { none, replaced, shrank };

  explicit LineFollower(std::string path) : path_(std::move(path)) {}
  ~LineFollower();
  LineFollower(const LineFollower &) = delete;
  LineFollower &operator=(const LineFollower &) = delete;

  const std::string &path() const { return path_; }
  bool open();  // false when the file cannot be read
  // Sets where reading goes on; a position of another file than the one at
  // the path is ignored (reading starts at that file's start).
  void seek(const Position &p);
  const Position &at() const { return at_; }

  // The next whole line (without its newline); false when there is none
  // yet. Lines longer than max_line are skipped.
  bool next(std::string &line, size_t max_line = 64u << 20);

  // At the end of the file: whether the file moved under the follower; on a
  // change the follower is on the file now at the path, at its start.
  // Checked at most once a second.
  Change check_change();

private:
  bool ensure_identity();
  bool identity_matches();

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Position at_;
  std::string buf_;
  uint64_t buf_offset_ = 0;  // the file offset of buf_[0]
  size_t buf_pos_ = 0;
  long long last_check_ms_ = 0;
  bool switch_pending_ = false;
};

} // namespace quar_audit

#endif // QUAR_HOST_AUDIT_FILE_FOLLOW_H
