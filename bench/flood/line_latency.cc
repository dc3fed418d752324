// Report-to-line latency of JSON Lines files, seen from outside: follows
// each file named (inotify), notes the wall time each line appears in it,
// and compares that with the time the line itself carries ("time": the
// audit entry's time, taken when the module read the report, or for an
// alarm log line that opened an alarm or recorded a crossing, the time of
// the report that did). At SIGINT or SIGTERM (or after the seconds given)
// it prints, per file, how many lines were timed and their latency
// percentiles; the times in the lines have milliseconds, the arrival has
// microseconds, so a figure is at most 1 ms too large, never too small.
// Of the alarm log only the lines a report made are timed (opened alarms
// and crossings), not the clearings and acknowledgements, whose time is
// the tick's or the operator's. Beside all the lines, the figures of the
// lines after the first two seconds are given ("later"): without the
// start, when every track of a radar that connects opens its alarms at once.
//
//   line-latency [--seconds S] FILE...
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

long long now_us()
{
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// "time":"2026-12-25T00:15:03.250Z" of the line, as epoch milliseconds; -1 without one.
long long line_time_ms(const std::string &line)
{
  const size_t at = line.find("\"time\":\"");
  if (at == std::string::npos)
    return -1;
  int y, mo, d, h, mi, s, ms;
  if (std::sscanf(line.c_str() + at + 8, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
    return -1;
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

struct Followed {
  std::string path;
  int fd = -1;
  int watch = -1;
  std::string partial;
  std::vector<long long> latencies_us;
  std::vector<long long> later_us;  // lines 2 s or more after the first timed one
  long long first_ms = -1;
  size_t lines = 0;
};

void read_new(Followed &f)
{
  if (f.fd < 0) {
    f.fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
      return;
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n <= 0)
      break;
    const long long arrival = now_us();
    f.partial.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = f.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = f.partial.substr(start, nl - start);
      ++f.lines;
      const bool report_made = line.find("\"change\":\"") == std::string::npos ||
                               line.find("\"change\":\"opened\"") != std::string::npos;
      if (!report_made || line.find("\"armed\":") != std::string::npos)
        continue;
      const long long t = line_time_ms(line);
      if (t < 0)
        continue;
      if (f.first_ms < 0)
        f.first_ms = t;
      f.latencies_us.push_back(arrival - t * 1000);
      if (t >= f.first_ms + 2000)
        f.later_us.push_back(arrival - t * 1000);
    }
    f.partial.erase(0, start);
  }
}

double percentile_ms(std::vector<long long> &v, double p)
{
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
  double seconds = 0;
  std::vector<Followed> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else {
      Followed f;
      f.path = arg;
      files.push_back(std::move(f));
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: line-latency [--seconds S] FILE...\n");
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) {
    std::perror("inotify_init1");
    return 1;
  }
  // The folders are watched, so that files made after the start are followed too.
  for (Followed &f : files) {
    const size_t slash = f.path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : f.path.substr(0, slash + 1);
    f.watch = inotify_add_watch(in, folder.c_str(), IN_MODIFY | IN_CREATE);
    if (f.watch < 0) {
      std::perror(folder.c_str());
      return 1;
    }
    read_new(f);
  }
  std::printf("following\n");
  std::fflush(stdout);
  const long long until = seconds > 0 ? now_us() + static_cast<long long>(seconds * 1e6) : 0;
  while (!g_stop && (until == 0 || now_us() < until)) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char events[4096];
      while (::read(in, events, sizeof events) > 0) {
      }
    }
    for (Followed &f : files)
      read_new(f);
  }
  for (Followed &f : files) {
    read_new(f);
    std::vector<long long> &v = f.latencies_us;
    std::sort(v.begin(), v.end());
    if (v.empty()) {
      std::printf("%s: %zu lines, none timed\n", f.path.c_str(), f.lines);
      continue;
    }
    std::printf("%s: %zu lines, %zu timed: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms", f.path.c_str(),
                f.lines, v.size(), percentile_ms(v, 0.50), percentile_ms(v, 0.90), percentile_ms(v, 0.99),
                static_cast<double>(v.back()) / 1000.0);
    std::vector<long long> &w = f.later_us;
    std::sort(w.begin(), w.end());
    if (!w.empty())
      std::printf("; later, %zu: p50 %.2f ms, p99 %.2f ms, max %.2f ms", w.size(), percentile_ms(w, 0.50),
                  percentile_ms(w, 0.99), static_cast<double>(w.back()) / 1000.0);
    std::printf("\n");
  }
  return 0;
}
