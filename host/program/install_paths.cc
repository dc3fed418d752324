// Where an installed quar finds its modules, devices file and audit log.
#include "program/install_paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quar_program {

InstallPaths install_paths_of_this_program()
{
  InstallPaths paths;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    return paths;
  std::string program(self, static_cast<size_t>(n));
  size_t slash = program.rfind('/');
  if (slash == std::string::npos)
    return paths;
  std::string modules = program.substr(0, slash) + "/" QUAR_INSTALLED_MODULE_DIR_FROM_BIN;
  char resolved[PATH_MAX];
  struct stat st;
  if (!::realpath(modules.c_str(), resolved) || ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
    return paths;
  paths.installed = true;
  paths.module_dir = resolved;
  paths.devices_file = QUAR_INSTALLED_DEVICES_FILE;
  paths.audit = QUAR_INSTALLED_AUDIT_FILE;
  return paths;
}

} // namespace quar_program
