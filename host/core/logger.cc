// Host log: one escaped line per message, written with a single write() so
// that lines of concurrent threads never interleave; an optional sink sees
// every message first. Also the core and per-name debug levels.
#include "quar/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/device_context.h"
#include "core/log_format.h"
#include "core/log_rate.h"
#include "core/no_throw.h"
#include "core/host_log.h"
#include "core/write_all.h"

int option_debug = 0;
unsigned int quar_options = 0;

namespace quar_core {

long thread_id()
{
  thread_local long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

} // namespace quar_core

namespace {

// ---- destination and sink ----

std::shared_mutex g_out_lock; // guards g_fd, g_sink, g_sink_data, g_quiet
int g_fd = 2;
quar_log_sink_fn g_sink = nullptr;
void *g_sink_data = nullptr;
bool g_quiet = false;

// True when stderr is the journal's stream (JOURNAL_STREAM names its
// device and inode): lines to it then start with their syslog priority.
bool stderr_is_journal()
{
  const char *stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream)
    return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
    return false;
  struct stat st;
  if (::fstat(2, &st) != 0)
    return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// The syslog priority of a level (<7> debug ... <3> error).
int syslog_priority(int level)
{
  switch (level) {
  case QUAR_LOG_INFO:
    return 6;
  case QUAR_LOG_NOTICE:
    return 5;
  case QUAR_LOG_WARNING:
    return 4;
  case QUAR_LOG_ERROR:
    return 3;
  default:
    return level > QUAR_LOG_WARNING ? 4 : 7;
  }
}

// A warning or error written on a device thread counts for that device.
void count_device_warning(int level, const char *message, size_t length)
{
  quar_core::DeviceContext *device = quar_core::device_context();
  if (!device || device->host_speaking || (level != QUAR_LOG_WARNING && level != QUAR_LOG_ERROR))
    return;
  quar_core::count_up(device->counters.warnings);
  if (!message)
    return;
  if (length > 0 && message[length - 1] == '\n')
    --length;
  std::lock_guard guard(device->warning_mutex);
  device->last_warning.assign(message, length);
}

// ---- per-name debug levels ----

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using LevelMap = std::unordered_map<std::string, int, NameHash, std::equal_to<>>;

std::shared_mutex g_debug_lock;
// Never destroyed: modules may ask for their level while the process exits.
LevelMap &g_debug_levels = *new LevelMap;
std::atomic<size_t> g_debug_count{0}; // lets lookups skip the lock when nothing is set

const char *level_name(int level, char *scratch, size_t size)
{
  switch (level) {
  case QUAR_LOG_VERBOSE:
    return "VERBOSE";
  case QUAR_LOG_DEBUG:
    return "DEBUG";
  case QUAR_LOG_INFO:
    return "INFO";
  case QUAR_LOG_NOTICE:
    return "NOTICE";
  case QUAR_LOG_ERROR:
    return "ERROR";
  case QUAR_LOG_WARNING:
    return "WARNING";
  default:
    std::snprintf(scratch, size, "LEVEL%d", level);
    return scratch;
  }
}

// The length of the valid UTF-8 sequence at s (at most n bytes), or 0 when
// the bytes there are not one (a stray continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF, a cut sequence).
size_t utf8_sequence(const unsigned char *s, size_t n)
{
  unsigned char c = s[0];
  size_t need;
  unsigned char low = 0x80, high = 0xbf; // range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    if (c == 0xe0)
      low = 0xa0;
    else if (c == 0xed)
      high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    if (c == 0xf0)
      low = 0x90;
    else if (c == 0xf4)
      high = 0x8f;
  } else {
    return 0;
  }
  if (n < need || s[1] < low || s[1] > high)
    return 0;
  for (size_t i = 2; i < need; ++i)
    if ((s[i] & 0xc0) != 0x80)
      return 0;
  return need;
}

// Appends message escaped as a log line shows it (see quar_log_escape).
void append_escaped(std::string &out, const char *message, size_t length)
{
  if (length > 0 && message[length - 1] == '\n')
    --length;
  static const char hex[] = "0123456789abcdef";
  const auto *bytes = reinterpret_cast<const unsigned char *>(message);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = bytes[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x80) {
      size_t n = utf8_sequence(bytes + i, length - i);
      if (n == 0) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
      } else {
        out.append(message + i, n);
        i += n - 1;
      }
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A log line that cannot be written at once is lost rather than holding
// the thread that logs it.
constexpr quar_core::WritePolicy kLogWrite{.full_wait_ms = 0, .wait_until_room = false, .take_pending_sigpipe = false};

void emit(int level, const char *file, int line, const char *function, const char *message, size_t length)
{
  if (!file)
    file = "?";
  if (!function)
    function = "?";
  std::shared_lock lock(g_out_lock);
  if (g_sink)
    g_sink(g_sink_data, level, file, line, function, message);
  count_device_warning(level, message, length);
  if (g_sink && g_quiet)
    return;

  // UTC with Z, as the audit log's times.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[80];
  int at = 0;
  static const bool journal = stderr_is_journal();
  if (journal && g_fd == 2)
    at = std::snprintf(stamp, sizeof stamp, "<%d>", syslog_priority(level));
  std::snprintf(stamp + at, sizeof stamp - at, "[%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ] ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  char scratch[24];
  char head[96];
  std::snprintf(head, sizeof head, "%s[%ld] ", level_name(level, scratch, sizeof scratch), quar_core::thread_id());
  const quar_core::DeviceContext *device = quar_core::device_context();

  std::string out;
  out.reserve(std::strlen(stamp) + std::strlen(head) + std::strlen(file) + std::strlen(function) + length + 32 +
              (device ? device->tag.size() * 4 + 3 : 0));
  out += stamp;
  out += head;
  if (device) {
    out += '[';
    append_escaped(out, device->tag.data(), device->tag.size());
    out += "] ";
  }
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ' ';
  out += function;
  out += ": ";
  append_escaped(out, message, length);
  out += '\n';
  quar_core::write_all(g_fd, out.data(), out.size(), kLogWrite);
}

void write_suppressed(const std::vector<quar_core::SuppressedReport> &due)
{
  quar_core::HostSpeaking host; // a count, not a warning of the device's own
  for (const auto &r : due) {
    char text[96];
    int n = std::snprintf(text, sizeof text, "%lu similar messages suppressed\n", r.count);
    emit(r.level, r.file.c_str(), r.line, r.function.c_str(), text, static_cast<size_t>(n));
  }
}

void log_va(int level, const char *file, int line, const char *function, const char *format, va_list ap)
{
  if (!format)
    format = "";
  std::vector<quar_core::SuppressedReport> due;
  bool admitted = quar_core::log_rate_admit(level, file, line, function, due);
  if (!due.empty())
    write_suppressed(due);
  if (!admitted) {
    count_device_warning(level, nullptr, 0); // counted, though not written
    return;
  }
  std::string message;
  if (!quar_core::format_message(message, format, ap)) {
    static const char bad[] = "(unformattable log message)\n";
    emit(level, file, line, function, bad, sizeof bad - 1);
    return;
  }
  emit(level, file, line, function, message.c_str(), message.size());
}

} // namespace

// A line that cannot be made (no memory for it) is lost, and nothing else.
void quar_log_va(int level, const char *file, int line, const char *function, const char *format, va_list ap)
{
  quar_core::guarded_void(nullptr, [&] { log_va(level, file, line, function, format, ap); });
}

void quar_log(int level, const char *file, int line, const char *function, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  quar_core::guarded_void(nullptr, [&] { log_va(level, file, line, function, format, ap); });
  va_end(ap);
}

void __quar_verbose(const char *file, int line, const char *function, int level, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  quar_core::guarded_void(nullptr, [&] { log_va(level, file, line, function, format, ap); });
  va_end(ap);
}

int quar_debug_get_by_module(const char *name)
{
  if (!name || g_debug_count.load(std::memory_order_acquire) == 0)
    return 0;
  std::shared_lock lock(g_debug_lock);
  auto it = g_debug_levels.find(std::string_view(name));
  return it == g_debug_levels.end() ? 0 : it->second;
}

namespace {
void set_by_module(const char *name, int level);
unsigned long log_escape(const char *message, unsigned long length, char *out, unsigned long size);
} // namespace

void quar_debug_set_by_module(const char *name, int level)
{
  if (!name)
    return;
  quar_core::guarded_void(__func__, [&] { set_by_module(name, level); });
}

namespace {

void set_by_module(const char *name, int level)
{
  std::unique_lock lock(g_debug_lock);
  if (level > 0) {
    auto it = g_debug_levels.find(std::string_view(name));
    if (it != g_debug_levels.end())
      it->second = level;
    else
      g_debug_levels.emplace(name, level);
  } else {
    auto it = g_debug_levels.find(std::string_view(name));
    if (it != g_debug_levels.end())
      g_debug_levels.erase(it);
  }
  g_debug_count.store(g_debug_levels.size(), std::memory_order_release);
}

} // namespace

void quar_debug_clear_modules(void)
{
  std::unique_lock lock(g_debug_lock);
  g_debug_levels.clear();
  g_debug_count.store(0, std::memory_order_release);
}

int quar_log_open(const char *path)
{
  int fd = 2;
  if (path && *path && std::strcmp(path, "-") != 0) {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno;
      HOST_LOG(QUAR_LOG_WARNING, "Cannot open log file '%s': %s\n", path, std::strerror(err));
      return -1;
    }
  }
  int old;
  {
    std::unique_lock lock(g_out_lock);
    old = g_fd;
    g_fd = fd;
  }
  if (old != 2 && old != fd)
    ::close(old);
  return 0;
}

void quar_log_set_sink(quar_log_sink_fn sink, void *data, int quiet)
{
  // Taking the lock exclusively also waits for any call into the old sink.
  std::unique_lock lock(g_out_lock);
  g_sink = sink;
  g_sink_data = sink ? data : nullptr;
  g_quiet = sink && quiet != 0;
}

unsigned long quar_log_escape(const char *message, unsigned long length, char *out, unsigned long size)
{
  if (out && size > 0)
    out[0] = '\0';
  return quar_core::guarded(nullptr, 0UL, [&] { return log_escape(message, length, out, size); });
}

namespace {

unsigned long log_escape(const char *message, unsigned long length, char *out, unsigned long size)
{
  std::string escaped;
  if (message)
    append_escaped(escaped, message, length);
  if (out && size > 0) {
    // Copy whole escape sequences only, so a cut never leaves half of one.
    size_t limit = size - 1;
    size_t keep = escaped.size() <= limit ? escaped.size() : limit;
    if (keep < escaped.size()) {
      // Step back over a partly copied escape: find the start of the unit holding position keep.
      size_t i = 0, last_whole = 0;
      while (i < escaped.size()) {
        size_t unit = 1;
        const unsigned char lead = static_cast<unsigned char>(escaped[i]);
        if (lead == '\\')
          unit = escaped[i + 1] == 'x' ? 4 : 2;
        else if (lead >= 0xf0)
          unit = 4; // a whole UTF-8 sequence: never cut inside one
        else if (lead >= 0xe0)
          unit = 3;
        else if (lead >= 0xc0)
          unit = 2;
        if (i + unit > keep)
          break;
        i += unit;
        last_whole = i;
      }
      keep = last_whole;
    }
    std::memcpy(out, escaped.data(), keep);
    out[keep] = '\0';
  }
  return escaped.size();
}

} // namespace

void quar_log_set_rate_limit(unsigned per_second)
{
  quar_core::log_rate_set(per_second);
  if (per_second == 0)
    quar_log_flush_suppressed();
}

unsigned quar_log_get_rate_limit(void) { return quar_core::log_rate_get(); }

void quar_log_flush_suppressed(void)
{
  quar_core::guarded_void(nullptr, [] {
    std::vector<quar_core::SuppressedReport> due;
    quar_core::log_rate_take_all(due);
    write_suppressed(due);
  });
}
