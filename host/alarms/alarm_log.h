/*
 * The alarm log file (alarms.jsonl): lines appended whole or not at all. A
 * write that fails inside a line (a full disk) is cut back to where the
 * line began, and the line waits in memory to be written again, so the file
 * is valid JSON Lines whenever nothing is being written. A file that an
 * earlier run left inside a line is settled at open: a fragment is cut off,
 * a whole last line without its line feed gets one. Reopened by its path
 * for rotation. Used by one thread.
 */
#ifndef QUAR_HOST_ALARMS_ALARM_LOG_H
#define QUAR_HOST_ALARMS_ALARM_LOG_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_alarms {

class QUAR_API AlarmLog {
 public:
  AlarmLog() = default;
  ~AlarmLog();
  AlarmLog(const AlarmLog &) = delete;
  AlarmLog &operator=(const AlarmLog &) = delete;

  // Opens path for appending (made 0640 when new); false with the reason.
  bool open(const std::string &path, std::string &why);
  // The file at the path again (after a rotation); false with the reason,
  // the old file kept.
  bool reopen(std::string &why);
  void close();

  // Appends a line (without its line feed); when it cannot be written now
  // it waits, in order, for the next append or flush.
  void append(std::string line);
  // Appends lines (each without its line feed) in one write when nothing
  // waits; when that write fails, all of them wait, in order, as above.
  void append(std::vector<std::string> lines);
  // Writes what waits; true when nothing waits any more.
  bool flush();

  size_t waiting() const { return waiting_.size(); }
  uint64_t written() const { return written_; }
  uint64_t failures() const { return failures_; }  // writes that failed (and were cut back)
  uint64_t lost() const { return lost_; }          // lines dropped: more waited than kMaxWaiting
  const std::string &last_error() const { return last_error_; }
  bool is_open() const { return fd_ >= 0; }

  static constexpr size_t kMaxWaiting = 100000;

  // The lines of the file at path ("" when it cannot be read).
  static std::vector<std::string> read_lines(const std::string &path);

 private:
  bool write_line(const std::string &line);
  // text: whole lines with their line feeds; lines: how many.
  bool write_text(const std::string &text, size_t lines);
  void wait(std::string line);

  int fd_ = -1;
  std::string path_;
  std::deque<std::string> waiting_;
  uint64_t written_ = 0, failures_ = 0, lost_ = 0;
  std::string last_error_;
};

} // namespace quar_alarms

#endif // QUAR_HOST_ALARMS_ALARM_LOG_H
