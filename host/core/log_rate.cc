// Host log rate limit: per call site and thread (a device runs on a thread
// of its own), at most N messages in a one-second window; the others of the
// window are counted and reported once it has ended. INFO and NOTICE lines
// are not limited.
#include "core/log_rate.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/host_log.h"

namespace quar_core {

namespace {

constexpr int64_t kWindowNs = 1000000000;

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

// The lists point at the map's elements, which stay where they are when
// the map grows (its iterators would not).
struct Site;
using Sites = std::unordered_map<SiteKey, Site, SiteKeyHash>;
using Known = std::pair<const SiteKey, Site>;
using Recency = std::list<Known *>;           // least recently logged first
using Pending = std::multimap<int64_t, Known *>; // by the end of the window

struct Site {
  int64_t window_start = 0;
  unsigned long in_window = 0;  // messages seen in the window
  unsigned long suppressed = 0; // of them, not written
  int level = 0;                // of the last one suppressed
  std::string file, function;   // copies, taken at the first one suppressed
  Recency::iterator recency;
  Pending::iterator pending;    // valid while suppressed > 0
};

std::atomic<unsigned> g_per_second{0};
std::mutex g_lock; // guards g_sites, g_recency, g_pending and g_next_due
// Never destroyed: threads may log while the process exits.
auto &g_sites = *new Sites;
auto &g_recency = *new Recency;
auto &g_pending = *new Pending;
// The earliest end of a window holding suppressed messages; INT64_MAX: none.
std::atomic<int64_t> g_next_due{INT64_MAX};

int64_t now_ns()
{
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_next_due()
{
  g_next_due.store(g_pending.empty() ? INT64_MAX : g_pending.begin()->first, std::memory_order_relaxed);
}

// Moves the site's count into due and off the pending list.
void report(Known *known, std::vector<SuppressedReport> &due)
{
  Site &site = known->second;
  due.push_back({site.level, site.file, known->first.line, site.function, site.suppressed});
  site.suppressed = 0;
  g_pending.erase(site.pending);
}

// Reports every ended window with suppressed messages; sets g_next_due.
void collect_due(int64_t now, std::vector<SuppressedReport> &due)
{
  while (!g_pending.empty() && g_pending.begin()->first <= now)
    report(g_pending.begin()->second, due);
  set_next_due();
}

// Makes room for one more site: the one that logged least recently goes,
// its pending count (if any) reported first.
void forget_one(std::vector<SuppressedReport> &due)
{
  Known *oldest = g_recency.front();
  if (oldest->second.suppressed > 0) {
    report(oldest, due);
    set_next_due();
  }
  g_recency.pop_front();
  g_sites.erase(oldest->first);
}

} // namespace

void log_rate_set(unsigned per_second) { g_per_second.store(per_second, std::memory_order_relaxed); }

unsigned log_rate_get() { return g_per_second.load(std::memory_order_relaxed); }

size_t log_rate_sites()
{
  std::lock_guard lock(g_lock);
  return g_sites.size();
}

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
  const SiteKey key{file, function, line, thread_id()};
  auto it = g_sites.find(key);
  Known *known;
  if (it == g_sites.end()) {
    if (g_sites.size() >= kLogRateMaxSites)
      forget_one(due);
    g_recency.emplace_back(nullptr);
    try {
      known = &*g_sites.try_emplace(key).first;
    } catch (...) {
      g_recency.pop_back();
      throw;
    }
    known->second.recency = std::prev(g_recency.end());
    g_recency.back() = known;
  } else {
    known = &*it;
    g_recency.splice(g_recency.end(), g_recency, known->second.recency);
  }
  Site &site = known->second;
  if (site.in_window == 0 || now - site.window_start >= kWindowNs) {
    site.window_start = now;
    site.in_window = 0;
  }
  if (++site.in_window <= limit)
    return true;
  if (site.suppressed == 0) {
    if (site.file.empty()) {
      site.file = file ? file : "?";
      site.function = function ? function : "?";
    }
    site.pending = g_pending.emplace(site.window_start + kWindowNs, known);
    set_next_due();
  }
  site.level = level;
  ++site.suppressed;
  return false;
} catch (...) {
  return true; // no room to keep count: the message is written
}

void log_rate_take_all(std::vector<SuppressedReport> &due)
{
  std::lock_guard lock(g_lock);
  while (!g_pending.empty())
    report(g_pending.begin()->second, due);
  set_next_due();
}

} // namespace quar_core
