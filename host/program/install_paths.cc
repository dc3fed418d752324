// Where an installed quar finds its modules, devices file and audit log.
#include "program/install_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quar_program {

InstallPaths install_paths_at(const std::string &prefix)
{
  InstallPaths paths;
  paths.installed = true;
  paths.prefix = prefix;
  // An empty root for "/" keeps the joined paths at one leading slash: /lib/quar/modules, not
  // //lib/quar/modules.
  const std::string root = prefix == "/" ? "" : prefix;
  const std::string etc = prefix == "/usr" ? "/etc" : root + "/etc";
  const std::string var = prefix == "/usr" ? "/var" : root + "/var";
  paths.module_dir = root + "/lib/quar/modules";
  paths.devices_file = etc + "/quar/devices.ini";
  paths.settings_file = etc + "/quar/quar.conf";
  paths.zones_file = etc + "/quar/zones.geojson";
  paths.audit = var + "/lib/quar/audit.jsonl";
  return paths;
}

InstallPaths install_paths_of_this_program()
{
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  // readlink writes no terminating zero, so the string below is built from the length n.
  if (n <= 0)
    return {};
  std::string program(self, static_cast<size_t>(n));
  size_t slash = program.rfind('/');
  if (slash == std::string::npos)
    return {};
  char prefix[PATH_MAX];
  // realpath resolves the ".." and needs the folder to exist: /opt/q/bin/quar gives /opt/q/bin/..
  // and so /opt/q.
  if (!::realpath((program.substr(0, slash) + "/..").c_str(), prefix))
    return {};
  InstallPaths paths = install_paths_at(prefix);
  struct stat st;
  // The module folder alone decides; a missing devices or settings file still counts as installed.
  if (::stat(paths.module_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {};
  return paths;
}

} // namespace quar_program
