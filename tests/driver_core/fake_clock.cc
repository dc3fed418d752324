// The test program's own gettimeofday: the driver's static objects are linked
// into the program, so their calls bind here instead of to the C library.
#include "fake_clock.h"

#include <atomic>
#include <ctime>
#include <sys/time.h>

namespace {
std::atomic<bool> g_enabled{false};
std::atomic<int64_t> g_sec{0};
std::atomic<int64_t> g_usec{0};
std::atomic<long> g_reads{0};
} // namespace

namespace pftest {

void fake_clock_set(int64_t sec, int64_t usec)
{
  g_sec.store(sec);
  g_usec.store(usec);
  g_reads.store(0);
  g_enabled.store(true);
}

void fake_clock_advance(int64_t delta_sec) { g_sec.fetch_add(delta_sec); }

void fake_clock_off() { g_enabled.store(false); }

long fake_clock_reads() { return g_reads.load(); }

} // namespace pftest

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
  if (g_enabled.load()) {
    g_reads.fetch_add(1);
    tv->tv_sec = static_cast<time_t>(g_sec.load());
    tv->tv_usec = static_cast<suseconds_t>(g_usec.load());
    return 0;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  return 0;
}
