// The audit log's free-space floor: statvfs of the audit file (or of its
// folder before it exists), compared with --audit-min-free.
#include "runtime/audit_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/host_log.h"

namespace quar_runtime {

namespace {

// While below the floor the error is logged again this often.
constexpr int64_t kRepeatMs = 60000;

struct Watch {
  std::mutex mutex;
  std::string path;
  AuditSpace space;
  int64_t logged_ms = 0; // the last below-the-floor line
};

Watch &watch()
{
  static Watch *instance = new Watch;
  return *instance;
}

// Free bytes of the file system holding path, else of its nearest existing
// parent; -1 when none can be read.
int64_t free_bytes_at(std::string path)
{
  struct statvfs st {};
  while (::statvfs(path.c_str(), &st) != 0) {
    if (errno != ENOENT || path.empty() || path == "/" || path == ".")
      return -1;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

} // namespace

std::string byte_size_text(int64_t bytes)
{
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

void audit_space_watch(const std::string &path, int64_t floor_bytes)
{
  Watch &w = watch();
  std::lock_guard lock(w.mutex);
  // A device or a pipe as the audit log (/dev/null, a FIFO) fills no disk.
  struct stat st {};
  const bool other = !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  w.path = path == "-" || other ? "" : path;
  w.space = AuditSpace{};
  w.space.watched = !w.path.empty();
  w.space.floor_bytes = floor_bytes < 0 ? 0 : floor_bytes;
  w.logged_ms = 0;
}

void audit_space_check(int64_t now_ms)
{
  Watch &w = watch();
  std::string path;
  {
    std::lock_guard lock(w.mutex);
    if (!w.space.watched)
      return;
    path = w.path;
  }
  const int64_t free = free_bytes_at(path); // outside the lock: statvfs may wait on a slow file system
  std::lock_guard lock(w.mutex);
  if (!w.space.watched || w.path != path)
    return;
  w.space.free_bytes = free;
  const bool was_below = w.space.below;
  w.space.below = free >= 0 && w.space.floor_bytes > 0 && free < w.space.floor_bytes;
  if (w.space.below && (!was_below || now_ms - w.logged_ms >= kRepeatMs)) {
    w.logged_ms = now_ms;
    HOST_LOG(QUAR_LOG_ERROR,
             "AUDIT LOG DISK LOW: %s free on the file system of '%s', below the floor of %s (--audit-min-free); "
             "audit entries will be lost when it fills: free space or move the audit log\n",
             byte_size_text(free).c_str(), path.c_str(), byte_size_text(w.space.floor_bytes).c_str());
  } else if (!w.space.below && was_below) {
    HOST_LOG(QUAR_LOG_NOTICE, "Audit log disk: %s free on the file system of '%s', above the floor of %s again\n",
             byte_size_text(free).c_str(), path.c_str(), byte_size_text(w.space.floor_bytes).c_str());
  }
}

AuditSpace audit_space()
{
  Watch &w = watch();
  std::lock_guard lock(w.mutex);
  return w.space;
}

} // namespace quar_runtime
