#include "log_capture.h"

#include <thread>

#include "quar/logger.h"

namespace quartest {

namespace {
LogCapture *g_current = nullptr; // the innermost capture; changed on the creating thread only
}

std::ostream &operator<<(std::ostream &os, const LogLine &line)
{
  return os << "level " << line.level << " " << line.file << ":" << line.line << " " << line.function << ": "
            << line.message;
}

LogCapture::LogCapture(bool quiet) : previous_(g_current), quiet_(quiet)
{
  g_current = this;
  quar_log_set_sink(&LogCapture::sink, this, quiet ? 1 : 0);
}

LogCapture::~LogCapture()
{
  g_current = previous_;
  if (previous_)
    quar_log_set_sink(&LogCapture::sink, previous_, previous_->quiet_ ? 1 : 0);
  else
    quar_log_set_sink(nullptr, nullptr, 0);
}

void LogCapture::sink(void *data, int level, const char *file, int line, const char *function, const char *message)
{
  auto *self = static_cast<LogCapture *>(data);
  LogLine entry;
  entry.level = level;
  entry.file = file ? file : "";
  entry.line = line;
  entry.function = function ? function : "";
  entry.message = message ? message : "";
  std::lock_guard lock(self->mutex_);
  self->lines_.push_back(std::move(entry));
}

std::vector<LogLine> LogCapture::lines() const
{
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<LogLine> LogCapture::matching(std::string_view text) const
{
  std::vector<LogLine> found;
  std::lock_guard lock(mutex_);
  for (const auto &line : lines_)
    if (line.message.find(text) != std::string::npos)
      found.push_back(line);
  return found;
}

size_t LogCapture::count(std::string_view text) const
{
  size_t n = 0;
  std::lock_guard lock(mutex_);
  for (const auto &line : lines_)
    if (line.message.find(text) != std::string::npos)
      ++n;
  return n;
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (contains(text))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string LogCapture::dump() const
{
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto &line : lines_) {
    out += line.file + ":" + std::to_string(line.line) + " " + line.function + ": " + line.message;
    if (out.empty() || out.back() != '\n')
      out += '\n';
  }
  return out;
}

void LogCapture::clear()
{
  std::lock_guard lock(mutex_);
  lines_.clear();
}

} // namespace quartest
