// Test helper: records every host log line while in scope.
#ifndef QUARTEST_LOG_CAPTURE_H
#define QUARTEST_LOG_CAPTURE_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quartest {

struct LogLine {
  int level = 0;
  std::string file;
  int line = 0;
  std::string function;
  std::string message; // as formatted, unescaped, with its final newline
};

std::ostream &operator<<(std::ostream &os, const LogLine &line);

// Installs itself as the host log sink for its lifetime (quiet by default:
// nothing reaches stderr) and records each line, from any thread. Captures
// nest: destruction gives the sink back to the enclosing capture, or to
// nobody. Create and destroy captures on one thread.
class LogCapture {
public:
  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Every line so far, in order.
  std::vector<LogLine> lines() const;
  // The lines whose message contains text.
  std::vector<LogLine> matching(std::string_view text) const;
  // The number of lines whose message contains text.
  size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Waits (up to timeout) until a line containing text arrives.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;
  // Every message joined, one per line: for assertion messages.
  std::string dump() const;
  void clear();

private:
  static void sink(void *data, int level, const char *file, int line, const char *function, const char *message);

  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  LogCapture *previous_ = nullptr;
  bool quiet_;
};

} // namespace quartest

#endif // QUARTEST_LOG_CAPTURE_H
