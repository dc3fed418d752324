// What the process uses: /proc/self/stat (times and sizes), /proc/stat (the
// boot time the start is counted from), /proc/self/fd and the open-file limit.
#include "runtime/process_usage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/descriptor_budget.h"

namespace quar_runtime {

namespace {

// The boot time from /proc/stat ("btime SECONDS"); 0 when unknown.
long long boot_time_seconds()
{
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0)
      return std::atoll(line.c_str() + 6);
  return 0;
}

} // namespace

ProcessUsage process_usage()
{
  ProcessUsage u;
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces: the
  // fields after it start past the last ')'.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f; // f[0] is field 3 (the state)
    for (std::string word; fields >> word;)
      f.push_back(word);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Fields 14 utime, 15 stime, 22 starttime, 23 vsize, 24 rss.
    if (f.size() >= 22 && ticks > 0 && page > 0) {
      u.cpu_seconds = static_cast<double>(std::strtoull(f[11].c_str(), nullptr, 10) +
                                          std::strtoull(f[12].c_str(), nullptr, 10)) / static_cast<double>(ticks);
      const long long boot = boot_time_seconds();
      if (boot > 0)
        u.start_time_seconds = static_cast<double>(boot) +
                               static_cast<double>(std::strtoull(f[19].c_str(), nullptr, 10)) / static_cast<double>(ticks);
      u.virtual_bytes = std::strtoll(f[20].c_str(), nullptr, 10);
      u.resident_bytes = std::strtoll(f[21].c_str(), nullptr, 10) * page;
    }
  }
  u.open_fds = static_cast<int64_t>(open_descriptor_count());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    u.max_fds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
  return u;
}

} // namespace quar_runtime
