// Host log rate limit: per call site and thread (a device runs on a thread
// of its own), at most N messages in a one-second window; the others of the
// window are counted and reported once it has ended. INFO and NOTICE lines
// are not limited.
#include "core/log_rate.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/host_log.h"

namespace quar_core {

namespace {

constexpr int64_t kWindowNs = 1000000000;
// Above this many sites, quiet ones are forgotten.
constexpr size_t kMaxSites = 4096;

struct SiteKey {
  const char *file;
  const char *function;
  int line;
  long tid;
  bool operator==(const SiteKey &o) const
  {
    return file == o.file && function == o.function && line == o.line && tid == o.tid;
  }
};

struct SiteKeyHash {
  size_t operator()(const SiteKey &k) const noexcept
  {
    uint64_t h = reinterpret_cast<uintptr_t>(k.file) * 0x9e3779b97f4a7c15ull;
    h ^= reinterpret_cast<uintptr_t>(k.function) + 0x7f4a7c15ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(k.line) * 0xff51afd7ed558ccdull;
    h ^= static_cast<uint64_t>(k.tid) * 0xc4ceb9fe1a85ec53ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

struct Site {
  int64_t window_start = 0;
  unsigned long in_window = 0;  // messages seen in the window
  unsigned long suppressed = 0; // of them, not written
  int level = 0;                // of the last one suppressed
  std::string file, function;   // copies, taken at the first one suppressed
};

std::atomic<unsigned> g_per_second{0};
std::mutex g_lock; // guards g_sites and g_next_due
// Never destroyed: threads may log while the process exits.
auto &g_sites = *new std::unordered_map<SiteKey, Site, SiteKeyHash>;
// The earliest end of a window holding suppressed messages; INT64_MAX: none.
std::atomic<int64_t> g_next_due{INT64_MAX};

int64_t now_ns()
{
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void report(const SiteKey &key, Site &site, std::vector<SuppressedReport> &due)
{
  due.push_back({site.level, site.file, key.line, site.function, site.suppressed});
  site.suppressed = 0;
}

// Reports every ended window with suppressed messages; sets g_next_due.
void collect_due(int64_t now, std::vector<SuppressedReport> &due)
{
  int64_t next = INT64_MAX;
  for (auto &[key, site] : g_sites) {
    if (site.suppressed == 0)
      continue;
    if (now - site.window_start >= kWindowNs)
      report(key, site, due);
    else if (site.window_start + kWindowNs < next)
      next = site.window_start + kWindowNs;
  }
  g_next_due.store(next, std::memory_order_relaxed);
}

void forget_quiet_sites(int64_t now)
{
  for (auto it = g_sites.begin(); it != g_sites.end();) {
    if (it->second.suppressed == 0 && now - it->second.window_start >= 2 * kWindowNs)
      it = g_sites.erase(it);
    else
      ++it;
  }
}

} // namespace

void log_rate_set(unsigned per_second) { g_per_second.store(per_second, std::memory_order_relaxed); }

unsigned log_rate_get() { return g_per_second.load(std::memory_order_relaxed); }

bool log_rate_admit(int level, const char *file, int line, const char *function, std::vector<SuppressedReport> &due)
try {
  const unsigned limit = g_per_second.load(std::memory_order_relaxed);
  if (limit == 0 && g_next_due.load(std::memory_order_relaxed) == INT64_MAX)
    return true;
  // INFO and NOTICE report the host's own steps (a module loaded, a device
  // started, a signal): bounded by the configuration, never by what a peer
  // sends, and each one matters. They pass, and still flush due counts.
  const bool limited = level != QUAR_LOG_INFO && level != QUAR_LOG_NOTICE;
  const int64_t now = now_ns();
  std::lock_guard lock(g_lock);
  if (now >= g_next_due.load(std::memory_order_relaxed))
    collect_due(now, due);
  if (limit == 0 || !limited)
    return true;
  if (g_sites.size() >= kMaxSites)
    forget_quiet_sites(now);
  Site &site = g_sites[SiteKey{file, function, line, thread_id()}];
  if (site.in_window == 0 || now - site.window_start >= kWindowNs) {
    site.window_start = now;
    site.in_window = 0;
  }
  if (++site.in_window <= limit)
    return true;
  site.level = level;
  if (site.suppressed++ == 0) {
    if (site.file.empty()) {
      site.file = file ? file : "?";
      site.function = function ? function : "?";
    }
    if (site.window_start + kWindowNs < g_next_due.load(std::memory_order_relaxed))
      g_next_due.store(site.window_start + kWindowNs, std::memory_order_relaxed);
  }
  return false;
} catch (...) {
  return true; // no room to keep count: the message is written
}

void log_rate_take_all(std::vector<SuppressedReport> &due)
{
  std::lock_guard lock(g_lock);
  for (auto &[key, site] : g_sites)
    if (site.suppressed > 0)
      report(key, site, due);
  g_next_due.store(INT64_MAX, std::memory_order_relaxed);
}

} // namespace quar_core
