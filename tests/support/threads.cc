// The threads of the test process, as /proc/self/task shows them.
#include "threads.h"

#include <dirent.h>

#include <fstream>

namespace quartest {

namespace {

std::vector<std::string> task_ids()
{
  std::vector<std::string> ids;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *d = readdir(dir))
      if (d->d_name[0] != '.')
        ids.emplace_back(d->d_name);
    closedir(dir);
  }
  return ids;
}

} // namespace

size_t thread_count() { return task_ids().size(); }

std::vector<std::string> thread_names()
{
  std::vector<std::string> names;
  for (const std::string &id : task_ids()) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string name;
    if (std::getline(comm, name)) // a thread that ended meanwhile has none
      names.push_back(name);
  }
  return names;
}

} // namespace quartest
