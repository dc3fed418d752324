// Lines that higher layers add to the console's status: see status_lines.h.
#include "runtime/status_lines.h"

#include <map>
#include <mutex>

namespace quar_runtime {

namespace {
// Keeps one function pointer per name in a map guarded by a mutex; a status request copies the
// pointers out in name order, then calls them and joins their non-empty lines.
std::mutex sources_mutex;
std::map<std::string, StatusLineSource> &sources()
{
  static std::map<std::string, StatusLineSource> all;
  return all;
}
} // namespace

void status_line_source_set(const std::string &name, StatusLineSource source)
{
  std::lock_guard lock(sources_mutex);
  if (source)
    sources()[name] = source;
  else
    sources().erase(name);
}

std::vector<std::string> status_lines()
{
  std::vector<StatusLineSource> each;
  {
    std::lock_guard lock(sources_mutex);
    for (const auto &[name, source] : sources())
      each.push_back(source);
  }
  std::vector<std::string> out;
  // The lock is released by now, so a source may itself set or withdraw sources without deadlock.
  for (StatusLineSource source : each)
    for (std::string &line : source())
      if (!line.empty())
        out.push_back(std::move(line));
  return out;
}

} // namespace quar_runtime
